// The EFI_MTFTP4_PROTOCOL members: mode data, configuration (the child's
// UDP child configured to match), option query, option parsing, read,
// write and directory read (blocking without a token event), and poll.
#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "lib/uefi/Protocol/Ip4.h"
#include "network/lib/NetUtil.h"
#include "platform/drivers/mtftp4/Mtftp4Driver.h"

namespace {

// The options GetModeData reports as supported.
UINT8 mBlksize[] = "blksize";
// Named arrays, because the mode data takes plain UINT8 pointers, which a string literal cannot
// initialise.
UINT8 mTimeout[] = "timeout";
UINT8 mTsize[] = "tsize";
UINT8 mWindowsize[] = "windowsize";
UINT8 *mSupportedOptions[] = {mBlksize, mTimeout, mTsize, mWindowsize};

// Steps back from the protocol member to the child that contains it. A wrong signature or a
// destroyed child gives NULL, which the members below turn into EFI_INVALID_PARAMETER.
MTFTP4_INSTANCE *InstanceOf(EFI_MTFTP4_PROTOCOL *This) {
  if (This == NULL) {
    return NULL;
  }
  MTFTP4_INSTANCE *Instance = RecordFromMember(This, &MTFTP4_INSTANCE::Mtftp4);
  return Instance->Signature == MTFTP4_INSTANCE_SIGNATURE && !Instance->Destroyed ? Instance : NULL;
}

BOOLEAN IsZero(const EFI_IPv4_ADDRESS &A) { return IsZeroBuffer(A.Addr, 4); }

// A server address must name one host.
BOOLEAN ServerAddressValid(const EFI_IPv4_ADDRESS &A) { return NetIsUnicastAddress(Ip4ToHost(A), 0); }

// The server address is checked in either mode. With UseDefaultSetting the station, mask and
// gateway are not looked at, since ConfigureUdp does not use them then.
EFI_STATUS CheckConfig(const EFI_MTFTP4_CONFIG_DATA *C) {
  if (!ServerAddressValid(C->ServerIp)) {
    return EFI_INVALID_PARAMETER;
  }
  if (C->UseDefaultSetting) {
    return EFI_SUCCESS;
  }
  IP4_ADDR Mask = Ip4ToHost(C->SubnetMask);
  IP4_ADDR Station = Ip4ToHost(C->StationIp);
  if (NetMaskLength(Mask) > 32 || !NetIsUnicastAddress(Station, Mask)) {
    return EFI_INVALID_PARAMETER;
  }
  // A zero gateway means none. Otherwise it must be a host on the station's subnet: with a 24-bit
  // mask, its first three bytes must equal the station's. A zero mask is refused by itself,
  // because masking with it would make every gateway match.
  if (!IsZero(C->GatewayIp)) {
    IP4_ADDR Gateway = Ip4ToHost(C->GatewayIp);
    if (Mask == 0 || (Gateway & Mask) != (Station & Mask) || !NetIsUnicastAddress(Gateway, Mask)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

// Configures the child's UDP child from the MTFTPv4 configuration.
EFI_STATUS ConfigureUdp(MTFTP4_INSTANCE *Instance) {
  const EFI_MTFTP4_CONFIG_DATA &C = Instance->Config;
  EFI_UDP4_CONFIG_DATA Udp;
  // The remote address and port stay zero, so the UDP child is not tied to one peer. A TFTP server
  // answers from a port of its own choosing, which HandleDatagram learns from the first reply.
  ZeroMem(&Udp, sizeof(Udp));
  Udp.TimeToLive = 64;
  Udp.UseDefaultAddress = C.UseDefaultSetting;
  if (!C.UseDefaultSetting) {
    Udp.StationAddress = C.StationIp;
    Udp.SubnetMask = C.SubnetMask;
  }
  // A zero LocalPort leaves the choice of port to the UDP driver.
  Udp.StationPort = C.LocalPort;
  EFI_STATUS Status = Instance->Udp->Configure(Instance->Udp, &Udp);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (!C.UseDefaultSetting && !IsZero(C.GatewayIp)) {
    // Zero subnet with zero mask is the default route; FALSE in the Routes call adds it rather
    // than deletes it.
    EFI_IPv4_ADDRESS Any = {{0, 0, 0, 0}};
    EFI_IPv4_ADDRESS Gateway = C.GatewayIp;
    Status = Instance->Udp->Routes(Instance->Udp, FALSE, &Any, &Any, &Gateway);
    if (EFI_ERROR(Status)) {
      // UdpConfigured is not set yet, so the UDP child is unconfigured here to match the flag.
      Instance->Udp->Configure(Instance->Udp, NULL);
      return Status;
    }
  }
  // Must come before the receive is posted: Mtftp4PostReceive returns success without posting
  // anything while this flag is FALSE.
  Instance->UdpConfigured = TRUE;
  return Mtftp4PostReceive(Instance);
}

// The checks every request makes of its override and options: a server
// address that names one host, options the client knows with sound
// values (EFI_INVALID_PARAMETER), none it cannot honour (EFI_UNSUPPORTED).
EFI_STATUS CheckRequest(const EFI_MTFTP4_OVERRIDE_DATA *Override, const EFI_MTFTP4_OPTION *List, UINT32 Count) {
  if (Override != NULL && !IsZero(Override->ServerIp) && !ServerAddressValid(Override->ServerIp)) {
    return EFI_INVALID_PARAMETER;
  }
  MTFTP4_OPTION_VALUES Values;
  UINT32 Unknown;
  // Only the status counts here. Mtftp4StartTransfer parses the options again and keeps the
  // values.
  return Mtftp4ReadRequestOptions(List, Count, &Values, &Unknown);
}

// The common checks of ReadFile, WriteFile and ReadDirectory, then the
// operation: started, and waited for when the token has no event.
EFI_STATUS RunTokenOperation(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token, MTFTP4_OPERATION Op) {
  MTFTP4_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL || Token == NULL || Token->Filename == NULL || (Token->OptionCount != 0 && Token->OptionList == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  // A write needs a source of data, either the buffer or PacketNeeded. A read may pass BufferSize
  // 0 with no buffer: HandleData then stores nothing, still shows each block to CheckPacket, and
  // reports the byte count in BufferSize at the end.
  if (Op == Mtftp4OpWrite ? (Token->Buffer == NULL && Token->PacketNeeded == NULL) : (Token->BufferSize != 0 && Token->Buffer == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = CheckRequest(Token->OverrideData, Token->OptionList, Token->OptionCount);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Raised before the state is looked at, so that the time-out work, which runs at TPL_CALLBACK,
  // cannot come between the idle check and the start.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  if (!Instance->Configured) {
    Status = EFI_NOT_STARTED;
  } else if (Instance->Transfer.Op != Mtftp4OpNone) {
    // The token already running is told apart from a second one that finds the child busy.
    Status = Instance->Transfer.Token == Token ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
  } else {
    Status = Mtftp4StartTransfer(Instance, Op, Token);
    // With an event, success means only that the operation has started; its result comes later in
    // Token->Status. Without one, OldTpl lets the wait drop to the caller's level between polls.
    if (!EFI_ERROR(Status) && Token->Event == NULL) {
      Status = Mtftp4WaitTransfer(Instance, OldTpl);
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

EFI_STATUS EFIAPI Mtftp4GetModeData(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_MODE_DATA *ModeData) {
  MTFTP4_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL || ModeData == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  ZeroMem(ModeData, sizeof(*ModeData));
  // Shows the configuration in effect: a TryCount or TimeoutValue given as 0 reads back as its
  // default, and after a reset all fields are zero.
  ModeData->ConfigData = Instance->Config;
  ModeData->SupportedOptionCount = UINT8(ArrayCount(mSupportedOptions));
  // The table belongs to the driver; the caller must not free or change it.
  ModeData->SupportedOptoins = mSupportedOptions;
  ModeData->UnsupportedOptionCount = 0;
  ModeData->UnsupportedOptoins = NULL;
  gBS->RestoreTPL(OldTpl);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Mtftp4Configure(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_CONFIG_DATA *ConfigData) {
  MTFTP4_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (ConfigData != NULL && EFI_ERROR(CheckConfig(ConfigData))) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = EFI_SUCCESS;
  if (ConfigData == NULL) {
    Mtftp4ResetInstance(Instance);
  } else if (Instance->Transfer.Op != Mtftp4OpNone) {
    Status = EFI_ACCESS_DENIED;
  } else {
    // Reset first, then copy: the reset zeroes Config.
    Mtftp4ResetInstance(Instance);
    Instance->Config = *ConfigData;
    // Zero selects the default. With 3 tries and 3 seconds, a time-out is 3 * 20 = 60 ticks. The
    // request goes out at the start and after the first and second time-outs; the third ends the
    // transfer with EFI_TIMEOUT, about 9 seconds in.
    if (Instance->Config.TryCount == 0) {
      Instance->Config.TryCount = PcdMtftp4DefaultTryCount;
    }
    if (Instance->Config.TimeoutValue == 0) {
      Instance->Config.TimeoutValue = PcdMtftp4DefaultTimeout;
    }
    Status = ConfigureUdp(Instance);
    // The caller still gets EFI_NO_MAPPING, although the child now counts as configured.
    if (Status == EFI_NO_MAPPING) {
      // The default address is not there yet: the configuration stays and
      // the UDP child is configured again when an operation starts.
      Instance->Configured = TRUE;
    } else if (EFI_ERROR(Status)) {
      // Also undoes a UDP child that was configured but whose receive could not be posted.
      Mtftp4ResetInstance(Instance);
    } else {
      Instance->Configured = TRUE;
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// Runs as a blocking operation on a private token. The outputs are cleared first, so a failure
// without a reply leaves 0 and NULL. An ERROR from the server returns EFI_TFTP_ERROR together with
// the packet.
EFI_STATUS EFIAPI Mtftp4GetInfo(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_OVERRIDE_DATA *OverrideData, UINT8 *Filename, UINT8 *ModeStr,
                                UINT8 OptionCount, EFI_MTFTP4_OPTION *OptionList, UINT32 *PacketLength, EFI_MTFTP4_PACKET **Packet) {
  if (PacketLength == NULL || Packet == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *PacketLength = 0;
  *Packet = NULL;
  MTFTP4_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL || Filename == NULL || (OptionCount != 0 && OptionList == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = CheckRequest(OverrideData, OptionList, OptionCount);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_MTFTP4_TOKEN Token;
  // Event and the callbacks stay NULL. The token may live on the stack because the wait below does
  // not return while the transfer still uses it.
  ZeroMem(&Token, sizeof(Token));
  Token.OverrideData = OverrideData;
  Token.Filename = Filename;
  Token.ModeStr = ModeStr;
  Token.OptionCount = OptionCount;
  Token.OptionList = OptionList;
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  if (!Instance->Configured) {
    Status = EFI_NOT_STARTED;
  } else if (Instance->Transfer.Op != Mtftp4OpNone) {
    Status = EFI_ACCESS_DENIED;
  } else {
    Status = Mtftp4StartTransfer(Instance, Mtftp4OpInfo, &Token);
    if (!EFI_ERROR(Status)) {
      Status = Mtftp4WaitTransfer(Instance, OldTpl);
      // The first reply (an option acknowledgement, or the server's error)
      // goes to the caller.
      if (Instance->Transfer.Reply != NULL) {
        *Packet = Instance->Transfer.Reply;
        *PacketLength = Instance->Transfer.ReplyLength;
        // The caller owns the reply from here; left in place, the next reset would free it.
        Instance->Transfer.Reply = NULL;
      }
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// List is NULL during the counting pass; Count is both the total and the next index to fill.
struct PARSE_STATE {
  EFI_MTFTP4_OPTION *List;
  UINT32 Count;
};

// Stores the pointers as they come, without copying the strings.
BOOLEAN CollectOption(UINT8 *Name, UINT8 *Value, VOID *Context) {
  auto *S = static_cast<PARSE_STATE *>(Context);
  if (S->List != NULL) {
    S->List[S->Count].OptionStr = Name;
    S->List[S->Count].ValueStr = Value;
  }
  S->Count++;
  return TRUE;
}

// Walks the packet twice, first to count and then to fill a list of exactly that size. With two
// options, Count reaches 2, two entries are allocated, Count returns to 0, and entries 0 and 1 are
// filled. A NULL OptionList asks for the count alone. The caller frees the list. The child's state
// plays no part, so it need not be configured.
EFI_STATUS EFIAPI Mtftp4ParseOptions(EFI_MTFTP4_PROTOCOL *This, UINT32 PacketLen, EFI_MTFTP4_PACKET *Packet, UINT32 *OptionCount,
                                     EFI_MTFTP4_OPTION **OptionList) {
  if (OptionList != NULL) {
    *OptionList = NULL;
  }
  // Two bytes are the least that hold the opcode read below.
  if (This == NULL || PacketLen < 2 || Packet == NULL || OptionCount == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *OptionCount = 0;
  UINT8 *Bytes = reinterpret_cast<UINT8 *>(Packet);
  if (Mtftp4Read16(Bytes) != EFI_MTFTP4_OPCODE_OACK) {
    return EFI_INVALID_PARAMETER;
  }
  PARSE_STATE State = {NULL, 0};
  EFI_STATUS Status = Mtftp4WalkOptions(Bytes + 2, PacketLen - 2, CollectOption, &State);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (State.Count == 0) {
    return EFI_NOT_FOUND;
  }
  if (OptionList != NULL) {
    State.List = static_cast<EFI_MTFTP4_OPTION *>(AllocatePool(State.Count * sizeof(EFI_MTFTP4_OPTION)));
    if (State.List == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }
    // CollectOption writes at index Count, so the second pass must start from 0 again.
    State.Count = 0;
    Mtftp4WalkOptions(Bytes + 2, PacketLen - 2, CollectOption, &State);
    *OptionList = State.List;
  }
  *OptionCount = State.Count;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Mtftp4ReadFile(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  return RunTokenOperation(This, Token, Mtftp4OpRead);
}

EFI_STATUS EFIAPI Mtftp4WriteFile(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  return RunTokenOperation(This, Token, Mtftp4OpWrite);
}

EFI_STATUS EFIAPI Mtftp4ReadDirectory(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  return RunTokenOperation(This, Token, Mtftp4OpDirectory);
}

EFI_STATUS EFIAPI Mtftp4Poll(EFI_MTFTP4_PROTOCOL *This) {
  MTFTP4_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  // Configured, but the default address was missing. Polling does not try again; starting an
  // operation does, through Mtftp4EnsureUdp.
  if (!Instance->UdpConfigured) {
    return EFI_NO_MAPPING;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = Instance->Udp->Poll(Instance->Udp);
  // Runs whatever the poll returned: a receive may have completed earlier, or a time-out may be
  // due.
  Mtftp4DoWork(Instance);
  gBS->RestoreTPL(OldTpl);
  // Finding nothing to receive is no failure of a poll.
  return Status == EFI_NOT_READY || Status == EFI_TIMEOUT ? EFI_SUCCESS : Status;
}

}  // namespace

// Sets the signature InstanceOf looks for and the protocol's function table. The UDP child, the
// events and the transmit slots are not set up here.
VOID Mtftp4InitializeInstance(MTFTP4_SERVICE *Service, MTFTP4_INSTANCE *Instance) {
  Instance->Signature = MTFTP4_INSTANCE_SIGNATURE;
  Instance->Service = Service;
  Instance->Mtftp4.GetModeData = Mtftp4GetModeData;
  Instance->Mtftp4.Configure = Mtftp4Configure;
  Instance->Mtftp4.GetInfo = Mtftp4GetInfo;
  Instance->Mtftp4.ParseOptions = Mtftp4ParseOptions;
  Instance->Mtftp4.ReadFile = Mtftp4ReadFile;
  Instance->Mtftp4.WriteFile = Mtftp4WriteFile;
  Instance->Mtftp4.ReadDirectory = Mtftp4ReadDirectory;
  Instance->Mtftp4.Poll = Mtftp4Poll;
}

// The order matters: the transfer ends while its token is still known, then a waiting datagram is
// returned, then the UDP child is reset, and only then are the flags and Config cleared.
VOID Mtftp4ResetInstance(MTFTP4_INSTANCE *Instance) {
  if (Instance->Transfer.Op != Mtftp4OpNone) {
    Mtftp4EndTransfer(Instance, EFI_ABORTED);
  }
  // Mtftp4EndTransfer keeps an option query's reply, so it is freed separately.
  if (Instance->Transfer.Reply != NULL) {
    FreePool(Instance->Transfer.Reply);
    Instance->Transfer.Reply = NULL;
  }
  // A datagram received but not handled yet goes back first.
  if (Instance->RxPosted && Instance->RxToken.Status == EFI_SUCCESS && Instance->RxToken.Packet.RxData != NULL) {
    gBS->SignalEvent(Instance->RxToken.Packet.RxData->RecycleSignal);
    Instance->RxPosted = FALSE;
  }
  // Either flag will do: UdpConfigured alone is set when posting the receive failed in Configure,
  // and Configured alone while the default address is missing.
  if (Instance->Udp != NULL && (Instance->UdpConfigured || Instance->Configured)) {
    // Every token of the UDP child (the receive, transmissions in flight)
    // ends here.
    Instance->Udp->Configure(Instance->Udp, NULL);
  }
  Instance->RxPosted = FALSE;
  // The slots become free but keep their buffers for reuse; Mtftp4FreeTxSlots releases those.
  for (UINT32 Index = 0; Index < PcdMtftp4TxSlots; Index++) {
    Instance->Tx[Index].Busy = FALSE;
  }
  Instance->UdpConfigured = FALSE;
  Instance->Configured = FALSE;
  ZeroMem(&Instance->Config, sizeof(Instance->Config));
}

// The UDP child configured again for an operation when the default
// address was missing at Configure.
EFI_STATUS Mtftp4EnsureUdp(MTFTP4_INSTANCE *Instance) {
  // Works from the Config that Mtftp4Configure kept. While the address is still missing, the error
  // goes back through Mtftp4StartTransfer and no operation begins.
  return Instance->UdpConfigured ? EFI_SUCCESS : ConfigureUdp(Instance);
}
