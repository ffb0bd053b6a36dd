// The EFI_UDP4_PROTOCOL members of a child.
#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "lib/uefi/Protocol/Ip4Config2.h"
#include "platform/drivers/udp4/Udp4Driver.h"

namespace {

// Finds the child's record from the protocol pointer a caller passes in, and gives NULL for a NULL
// pointer, a wrong signature or a child being destroyed. The protocol members start with this
// check, so calls made from notifications during Udp4DestroyChild end with EFI_INVALID_PARAMETER.
UDP4_INSTANCE *InstanceOf(EFI_UDP4_PROTOCOL *This) {
  if (This == NULL) {
    return NULL;
  }
  UDP4_INSTANCE *Instance = RecordFromMember(This, &UDP4_INSTANCE::Udp4);
  return Instance->Signature == UDP4_INSTANCE_SIGNATURE && !Instance->Destroyed ? Instance : NULL;
}

// A remote end the child may be tied to: a unicast address of classes A to
// C that is neither 0.x.x.x nor all ones.
BOOLEAN IsUnicastRemote(UINT32 Address) { return (Address >> 24) != 0 && (Address >> 24) < 224; }

// Two children's addresses overlap when either is unknown yet or any, or
// both are the same.
BOOLEAN AddressesOverlap(const UDP4_INSTANCE *A, const UDP4_INSTANCE *B) {
  return A->StationAddress == 0 || B->StationAddress == 0 || A->StationAddress == B->StationAddress;
}

// Another configured child on Port: on an overlapping address (any
// address for AnyAddress), and not one both sides agreed to share.
BOOLEAN PortInUse(UDP4_SERVICE *Service, const UDP4_INSTANCE *Self, UINT16 Port, BOOLEAN Sharing, BOOLEAN AnyAddress) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Children) {
    const UDP4_INSTANCE *Other = RecordFromMember(Entry, &UDP4_INSTANCE::Link);
    // Self is skipped so that a child never conflicts with itself, and unconfigured children are
    // skipped because the StationPort left in their Config is no longer claimed.
    if (Other == Self || !Other->Configured || Other->Config.StationPort != Port) {
      continue;
    }
    if (!AnyAddress && !AddressesOverlap(Self, Other)) {
      continue;
    }
    // Sharing is the asking child's own AllowDuplicatePort. Two children on port 5000 of one
    // address can coexist only if both set it; if either did not, the port counts as in use.
    if (Sharing && Other->Config.AllowDuplicatePort) {
      continue;
    }
    return TRUE;
  }
  return FALSE;
}

// An ephemeral port no configured child uses, on any address; 0 when the
// range is exhausted.
UINT16 PickEphemeralPort(UDP4_SERVICE *Service, const UDP4_INSTANCE *Self) {
  constexpr UINT32 Range = UINT32(PcdUdp4EphemeralLast) - PcdUdp4EphemeralFirst + 1;
  // 65535 - 49152 + 1 = 16384 tries look at each port of the range once, wherever NextEphemeral
  // starts.
  for (UINT32 Tried = 0; Tried < Range; Tried++) {
    UINT16 Port = Service->NextEphemeral;
    // The position moves on whether or not the port is free, so a port just released is not handed
    // out again at once. The wrap is tested before adding, because 65535 + 1 would become 0 in 16
    // bits; after 65535 comes 49152.
    Service->NextEphemeral = Port == PcdUdp4EphemeralLast ? PcdUdp4EphemeralFirst : UINT16(Port + 1);
    // The strictest form of the check: no sharing, and a user on any address counts. The port
    // picked is therefore free even if the child's address is not known yet.
    if (!PortInUse(Service, Self, Port, FALSE, TRUE)) {
      return Port;
    }
  }
  return 0;
}

// Translates a child's UDP settings into those of its IPv4 child. The structure is zeroed first,
// so whatever is not set here stays off or 0. ICMP errors are asked for because the child reports
// them to its receive tokens.
VOID IpConfigFrom(const EFI_UDP4_CONFIG_DATA *Config, EFI_IP4_CONFIG_DATA *Ip) {
  ZeroMem(Ip, sizeof(*Ip));
  Ip->DefaultProtocol = UDP4_PROTOCOL;
  Ip->AcceptIcmpErrors = TRUE;
  Ip->AcceptBroadcast = Config->AcceptBroadcast;
  Ip->AcceptPromiscuous = Config->AcceptPromiscuous;
  Ip->UseDefaultAddress = Config->UseDefaultAddress;
  // For the default address both fields stay zero and the IPv4 layer supplies the values.
  if (!Config->UseDefaultAddress) {
    Ip->StationAddress = Config->StationAddress;
    Ip->SubnetMask = Config->SubnetMask;
  }
  Ip->TypeOfService = Config->TypeOfService;
  Ip->TimeToLive = Config->TimeToLive;
  Ip->DoNotFragment = Config->DoNotFragment;
  Ip->ReceiveTimeout = 0;  // the child always has a token posted; its own queue ages
  Ip->TransmitTimeout = Config->TransmitTimeout;
}

// A configured child takes new settings in place when its access point
// and receive filter stay as they are: type of service, time to live,
// fragmentation, time-outs and the remote end may change.
BOOLEAN Reconfigurable(const EFI_UDP4_CONFIG_DATA *Old, const EFI_UDP4_CONFIG_DATA *New) {
  // These flags decide which datagrams the child receives and whom it may share a port with. When
  // one changes, ConfigureInstance answers EFI_ALREADY_STARTED, and the caller has to unconfigure
  // the child first.
  if (Old->AcceptBroadcast != New->AcceptBroadcast || Old->AcceptPromiscuous != New->AcceptPromiscuous ||
      Old->AcceptAnyPort != New->AcceptAnyPort || Old->AllowDuplicatePort != New->AllowDuplicatePort ||
      Old->UseDefaultAddress != New->UseDefaultAddress) {
    return FALSE;
  }
  // Port 0 asks for any port, which the one in use already satisfies.
  if (New->StationPort != 0 && New->StationPort != Old->StationPort) {
    return FALSE;
  }
  // With the default address the caller's address fields have no meaning, so they are not
  // compared.
  if (!New->UseDefaultAddress && (CompareMem(&Old->StationAddress, &New->StationAddress, sizeof(EFI_IPv4_ADDRESS)) != 0 ||
                                  CompareMem(&Old->SubnetMask, &New->SubnetMask, sizeof(EFI_IPv4_ADDRESS)) != 0)) {
    return FALSE;
  }
  return TRUE;
}

// Covers the changeable settings that the IPv4 child holds too, so a difference means configuring
// it again. A new remote end or receive time-out concerns this driver alone and gives FALSE.
BOOLEAN IpSettingsDiffer(const EFI_UDP4_CONFIG_DATA *Old, const EFI_UDP4_CONFIG_DATA *New) {
  return Old->TypeOfService != New->TypeOfService || Old->TimeToLive != New->TimeToLive ||
         Old->DoNotFragment != New->DoNotFragment || Old->TransmitTimeout != New->TransmitTimeout;
}

// The controller's default address is there already (its IPv4
// configuration reports a station address), so a listener on it starts no
// address configuration of its own.
BOOLEAN DefaultAddressPresent(UDP4_SERVICE *Service) {
  EFI_IP4_CONFIG2_PROTOCOL *Config2;
  if (EFI_ERROR(gBS->HandleProtocol(Service->ControllerHandle, &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&Config2)))) {
    return FALSE;
  }
  UINTN Size = 0;
  // A call with size 0 asks for the size needed. Any other answer than EFI_BUFFER_TOO_SMALL, or a
  // size too small for the structure read below, counts as no address.
  if (Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, NULL) != EFI_BUFFER_TOO_SMALL ||
      Size < sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO)) {
    return FALSE;
  }
  EFI_IP4_CONFIG2_INTERFACE_INFO *Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(AllocatePool(Size));
  if (Info == NULL) {
    return FALSE;
  }
  // If the data grew between the two calls, the second one fails and the answer is FALSE, which
  // only puts the listener off.
  BOOLEAN Present = !EFI_ERROR(Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Info)) &&
                    Ip4ToHost(Info->StationAddress) != 0;
  FreePool(Info);
  return Present;
}

}  // namespace

// Configures the service's port unreachable listener on the default
// address: once a child uses that address, or once the address is there.
VOID Udp4ConfigureListener(UDP4_SERVICE *Service, BOOLEAN ForDefaultChild) {
  // Makes repeated calls harmless: once the listener is configured, or the service is stopping,
  // nothing happens.
  if (Service->ListenerConfigured || Service->Ip4 == NULL || Service->Stopping) {
    return;
  }
  if (!ForDefaultChild && !DefaultAddressPresent(Service)) {
    return;
  }
  EFI_IP4_CONFIG_DATA Ip = {};
  Ip.DefaultProtocol = UDP4_PROTOCOL;
  Ip.UseDefaultAddress = TRUE;
  Ip.TimeToLive = 64;
  EFI_STATUS Status = Service->Ip4->Configure(Service->Ip4, &Ip);
  // EFI_NO_MAPPING means that the settings were taken but the address is still to come, so it
  // counts as success. After any other error ListenerConfigured stays FALSE and a later call tries
  // again.
  if (Status == EFI_SUCCESS || Status == EFI_NO_MAPPING) {
    Service->ListenerConfigured = TRUE;
    Udp4ServicePostReceive(Service);
  }
}

namespace {

// Fills whichever of the four outputs the caller asked for. The UDP settings need a configured
// child; the other three come straight from the IPv4 child and are fetched even when the UDP part
// has failed.
EFI_STATUS EFIAPI Udp4GetModeData(EFI_UDP4_PROTOCOL *This, EFI_UDP4_CONFIG_DATA *Udp4ConfigData, EFI_IP4_MODE_DATA *Ip4ModeData,
                                  EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData, EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  UDP4_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = EFI_SUCCESS;
  if (Udp4ConfigData != NULL) {
    if (!Instance->Configured) {
      Status = EFI_NOT_STARTED;
    } else {
      // Reads the address again first, so that one assigned since the last refresh is reported.
      Udp4RefreshAddress(Instance);
      CopyMem(Udp4ConfigData, &Instance->Config, sizeof(*Udp4ConfigData));
      if (Instance->Config.UseDefaultAddress) {
        Udp4ConfigData->StationAddress = Ip4FromHost(Instance->StationAddress);
        Udp4ConfigData->SubnetMask = Ip4FromHost(Instance->SubnetMask);
      }
    }
  }
  if (Ip4ModeData != NULL || MnpConfigData != NULL || SnpModeData != NULL) {
    EFI_STATUS IpStatus = Instance->Ip4->GetModeData(Instance->Ip4, Ip4ModeData, MnpConfigData, SnpModeData);
    // EFI_NOT_STARTED from an unconfigured IPv4 child is not passed on, so a caller can read the
    // link's mode data before configuring. An error already in Status is kept.
    if (EFI_ERROR(IpStatus) && IpStatus != EFI_NOT_STARTED && Status == EFI_SUCCESS) {
      Status = IpStatus;
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// Handles a first configuration and a change to a configured child. EFI_NO_MAPPING is a success of
// a kind in both: the child is configured, but its default address has not come yet, and
// WaitsForAddress records that.
EFI_STATUS ConfigureInstance(UDP4_INSTANCE *Instance, EFI_UDP4_CONFIG_DATA *UdpConfigData) {
  UDP4_SERVICE *Service = Instance->Service;
  UINT32 Remote = Ip4ToHost(UdpConfigData->RemoteAddress);
  if (Remote != 0 && !IsUnicastRemote(Remote)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Instance->Configured) {
    if (!Reconfigurable(&Instance->Config, UdpConfigData)) {
      return EFI_ALREADY_STARTED;
    }
    EFI_UDP4_CONFIG_DATA New = *UdpConfigData;
    // The caller may have passed port 0, so the port in use is carried over before the settings
    // are stored.
    New.StationPort = Instance->Config.StationPort;
    if (IpSettingsDiffer(&Instance->Config, &New)) {
      // The IPv4 child ends its tokens when it takes new settings: the
      // receive token is taken back first and posted again afterwards.
      EFI_IP4_CONFIG_DATA Ip;
      // Works on the local copy, since Udp4ResetInstance below must still find the child as it was
      // configured before.
      IpConfigFrom(&New, &Ip);
      Udp4ResetInstance(Instance);
      Instance->Config = New;
      EFI_STATUS Status = Instance->Ip4->Configure(Instance->Ip4, &Ip);
      if (EFI_ERROR(Status) && Status != EFI_NO_MAPPING) {
        return Status;  // the child is unconfigured now
      }
      // Udp4ResetInstance cleared this flag, and Udp4RefreshAddress does nothing while it is
      // FALSE.
      Instance->Configured = TRUE;
      Instance->WaitsForAddress = Status == EFI_NO_MAPPING;
      Udp4RefreshAddress(Instance);
      Udp4PostReceive(Instance);
      return Status;
    }
    // The IPv4 child has nothing to learn from this change, so waiting tokens and queued datagrams
    // stay as they are.
    Instance->Config = New;
    Udp4RefreshAddress(Instance);
    return Instance->WaitsForAddress ? EFI_NO_MAPPING : EFI_SUCCESS;
  }

  // A copy, so that the chosen port and the cleared addresses are not written into the caller's
  // structure.
  EFI_UDP4_CONFIG_DATA New = *UdpConfigData;
  if (New.UseDefaultAddress) {
    ZeroMem(&New.StationAddress, sizeof(New.StationAddress));
    ZeroMem(&New.SubnetMask, sizeof(New.SubnetMask));
    Instance->StationAddress = 0;
    Instance->SubnetMask = 0;
  } else {
    // Set before the port check, because AddressesOverlap reads this field; 0 would overlap with
    // every other child. If the configuration then fails the value does no harm, since PortInUse
    // skips children that are not configured.
    Instance->StationAddress = Ip4ToHost(New.StationAddress);
    Instance->SubnetMask = Ip4ToHost(New.SubnetMask);
  }
  if (New.StationPort == 0) {
    New.StationPort = PickEphemeralPort(Service, Instance);
    // 0 is not in the ephemeral range, so it can only mean that the whole range is taken.
    if (New.StationPort == 0) {
      return EFI_ACCESS_DENIED;
    }
  } else if (PortInUse(Service, Instance, New.StationPort, New.AllowDuplicatePort, FALSE)) {
    return EFI_ACCESS_DENIED;
  }
  EFI_IP4_CONFIG_DATA Ip;
  IpConfigFrom(&New, &Ip);
  EFI_STATUS Status = Instance->Ip4->Configure(Instance->Ip4, &Ip);
  // Config and Configured are not touched yet, so after a refusal here the child holds no port and
  // the caller can try again.
  if (EFI_ERROR(Status) && Status != EFI_NO_MAPPING) {
    return Status;
  }
  Instance->Config = New;
  Instance->Configured = TRUE;
  Instance->WaitsForAddress = Status == EFI_NO_MAPPING;
  // An ICMP error kept from earlier use must not end the first receive of the new configuration.
  Instance->IcmpError = EFI_SUCCESS;
  // Has to follow Configured = TRUE, without which it returns at once. For a default address
  // already present, it fills in the address before the first datagram is checked.
  Udp4RefreshAddress(Instance);
  Udp4PostReceive(Instance);
  // With a default-address child the listener is configured straight away; for any other child,
  // only if the controller already has its address.
  Udp4ConfigureListener(Service, New.UseDefaultAddress);
  return Status;
}

// NULL settings unconfigure the child and succeed even when it was not configured. All of it runs
// at TPL_CALLBACK, so notifications at that level see the child either before or after the change.
EFI_STATUS EFIAPI Udp4Configure(EFI_UDP4_PROTOCOL *This, EFI_UDP4_CONFIG_DATA *UdpConfigData) {
  UDP4_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = EFI_SUCCESS;
  if (UdpConfigData == NULL) {
    Udp4ResetInstance(Instance);
  } else {
    Status = ConfigureInstance(Instance, UdpConfigData);
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// The state checks of the members that need a configured child.
EFI_STATUS CheckConfigured(UDP4_INSTANCE *Instance) {
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  if (Instance->WaitsForAddress) {
    // The address may have come since the last timer refresh, so it is read once more before the
    // call is turned away with EFI_NO_MAPPING.
    Udp4RefreshAddress(Instance);
    if (Instance->WaitsForAddress) {
      return EFI_NO_MAPPING;
    }
  }
  return EFI_SUCCESS;
}

// The IPv4 child keeps the membership; this member only checks the arguments and the state.
// Leaving with a NULL address is allowed and means all groups, while joining needs an address.
EFI_STATUS EFIAPI Udp4Groups(EFI_UDP4_PROTOCOL *This, BOOLEAN JoinFlag, EFI_IPv4_ADDRESS *MulticastAddress) {
  UDP4_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL || (JoinFlag && MulticastAddress == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  if (MulticastAddress != NULL && (Ip4ToHost(*MulticastAddress) >> 28) != 0xE) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = CheckConfigured(Instance);
  if (!EFI_ERROR(Status)) {
    Status = Instance->Ip4->Groups(Instance->Ip4, JoinFlag, MulticastAddress);
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// Routes belong to the child's own IPv4 child, so a route added here does not affect the other
// children.
EFI_STATUS EFIAPI Udp4Routes(EFI_UDP4_PROTOCOL *This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS *SubnetAddress,
                             EFI_IPv4_ADDRESS *SubnetMask, EFI_IPv4_ADDRESS *GatewayAddress) {
  UDP4_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL || SubnetAddress == NULL || SubnetMask == NULL || GatewayAddress == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = CheckConfigured(Instance);
  if (!EFI_ERROR(Status)) {
    Status = Instance->Ip4->Routes(Instance->Ip4, DeleteRoute, SubnetAddress, SubnetMask, GatewayAddress);
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// Looks for the token among both waiting receives and running transmits, since one token can serve
// only one operation at a time: a second would overwrite its Status and Packet.
BOOLEAN TokenIsPending(UDP4_INSTANCE *Instance, EFI_UDP4_COMPLETION_TOKEN *Token) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Instance->RxTokens) {
    if (RecordFromMember(Entry, &UDP4_TOKEN_ENTRY::Link)->Token == Token) {
      return TRUE;
    }
  }
  LIST_FOR_EACH(Entry, &Instance->Transmitting) {
    if (RecordFromMember(Entry, &UDP4_TX_WRAP::Link)->Token == Token) {
      return TRUE;
    }
  }
  return FALSE;
}

// Checks the token's outer fields and the child's state, then leaves the packet itself to
// Udp4Transmit. A token still in use gives EFI_ACCESS_DENIED and is left untouched.
EFI_STATUS EFIAPI Udp4TransmitMember(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token) {
  UDP4_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL || Token == NULL || Token->Event == NULL || Token->Packet.TxData == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = CheckConfigured(Instance);
  if (!EFI_ERROR(Status)) {
    Status = TokenIsPending(Instance, Token) ? EFI_ACCESS_DENIED : Udp4Transmit(Instance, Token);
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// Queues the token and returns; the result comes through the token's event. EFI_SUCCESS therefore
// means only that the token was accepted.
EFI_STATUS EFIAPI Udp4Receive(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token) {
  UDP4_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL || Token == NULL || Token->Event == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = EFI_SUCCESS;
  if (!Instance->Configured) {
    Status = EFI_NOT_STARTED;
  } else if (TokenIsPending(Instance, Token)) {
    Status = EFI_ACCESS_DENIED;
  } else {
    UDP4_TOKEN_ENTRY *Entry = Udp4TakeTokenEntry(Instance);
    if (Entry == NULL) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      Entry->Token = Token;
      // The token gets its waiting state before it is queued, because Udp4DeliverQueued below may
      // complete it before this call returns.
      Token->Status = EFI_NOT_READY;
      Token->Packet.RxData = NULL;
      InsertTailList(&Instance->RxTokens, &Entry->Link);
      // Retries the IPv4 receive in case an earlier attempt failed, then hands over what is
      // already queued, so a datagram that arrived before the token completes it at once.
      Udp4PostReceive(Instance);
      Udp4DeliverQueued(Instance);
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// Ends the receive tokens that match Token (all for NULL) with EFI_ABORTED.
UINTN AbortReceives(UDP4_INSTANCE *Instance, EFI_UDP4_COMPLETION_TOKEN *Token) {
  UINTN Count = 0;
  LIST_ENTRY *Entry, *Next;
  LIST_FOR_EACH_SAFE(Entry, Next, &Instance->RxTokens) {
    UDP4_TOKEN_ENTRY *Waiting = RecordFromMember(Entry, &UDP4_TOKEN_ENTRY::Link);
    if (Token != NULL && Waiting->Token != Token) {
      continue;
    }
    // The entry is unlinked and given back before the signal, so the token no longer counts as
    // pending when the caller hears of it.
    RemoveEntryList(&Waiting->Link);
    EFI_UDP4_COMPLETION_TOKEN *Done = Waiting->Token;
    Udp4PutTokenEntry(Instance, Waiting);
    Done->Status = EFI_ABORTED;
    Done->Packet.RxData = NULL;
    // Comes after the token's fields are set, because a notification above TPL_CALLBACK runs
    // inside this call and may read them.
    gBS->SignalEvent(Done->Event);
    Count++;
  }
  return Count;
}

// Ends the transmits that match Token (all for NULL) with EFI_ABORTED: the
// IPv4 child gives the caller's buffers back first.
UINTN AbortTransmits(UDP4_INSTANCE *Instance, EFI_UDP4_COMPLETION_TOKEN *Token) {
  UINTN Count = 0;
  // The search starts from the head again after each wrap, since cancelling and finishing change
  // the list and a saved position could be stale. It relies on Udp4FinishTransmit taking the wrap
  // off the list.
  for (;;) {
    UDP4_TX_WRAP *Found = NULL;
    LIST_ENTRY *Entry;
    LIST_FOR_EACH(Entry, &Instance->Transmitting) {
      UDP4_TX_WRAP *Wrap = RecordFromMember(Entry, &UDP4_TX_WRAP::Link);
      if (Token == NULL || Wrap->Token == Token) {
        Found = Wrap;
        break;
      }
    }
    if (Found == NULL) {
      return Count;
    }
    Found->Ip4->Cancel(Found->Ip4, &Found->IpToken);
    // FromNotify stays FALSE: cancelling may have left a signal of the IPv4 token's event pending,
    // so the wrap must not be kept for reuse.
    Udp4FinishTransmit(Found, EFI_ABORTED);
    Count++;
  }
}

// Ends one token, or all of them for NULL. The caller need not say whether the token was a receive
// or a transmit, as both lists are searched.
EFI_STATUS EFIAPI Udp4Cancel(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token) {
  UDP4_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = EFI_SUCCESS;
  if (!Instance->Configured) {
    Status = EFI_NOT_STARTED;
  } else {
    UINTN Count = AbortReceives(Instance, Token);
    Count += AbortTransmits(Instance, Token);
    // A named token that is on neither list has already completed or was never queued. Cancelling
    // everything with nothing pending is a success.
    if (Token != NULL && Count == 0) {
      Status = EFI_NOT_FOUND;
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// Runs at the caller's level, unlike the other members, which raise to TPL_CALLBACK: the raise
// would hold back the notifications that deliver what the poll brings in.
EFI_STATUS EFIAPI Udp4Poll(EFI_UDP4_PROTOCOL *This) {
  UDP4_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  // The IPv4 child polls the link below; what arrives completes the
  // child's IPv4 token, whose notification runs as soon as the caller's
  // level allows.
  EFI_STATUS Status = Instance->Ip4->Poll(Instance->Ip4);
  // The child itself is configured, so a poll that the IPv4 child is not ready for is not reported
  // as an error of the caller's.
  return Status == EFI_NOT_STARTED ? EFI_SUCCESS : Status;
}

}  // namespace

VOID Udp4ResetInstance(UDP4_INSTANCE *Instance) {
  // Receives and transmits end while the IPv4 child is still configured, so its Cancel can give
  // the caller's buffers back.
  AbortReceives(Instance, NULL);
  AbortTransmits(Instance, NULL);
  // Taken back before the event is closed, since the IPv4 layer must not hold a token whose event
  // is gone.
  Udp4TakeBackReceive(Instance->Ip4, &Instance->IpRxToken, &Instance->IpRxPosted);
  if (Instance->IpRxToken.Event != NULL) {
    gBS->CloseEvent(Instance->IpRxToken.Event);  // a pending notification goes with it
    Instance->IpRxToken.Event = NULL;
  }
  // Nobody outside has seen these datagrams, so their buffers can go back to the IPv4 layer now.
  // The loop relies on Udp4DropQueued unlinking the wrap.
  while (!IsListEmpty(&Instance->Received)) {
    Udp4DropQueued(Instance, RecordFromMember(GetFirstNode(&Instance->Received), &UDP4_RX_WRAP::Link));
  }
  // Datagrams the caller still holds stay valid until it recycles them.
  while (!IsListEmpty(&Instance->Delivered)) {
    UDP4_RX_WRAP *Wrap = RecordFromMember(GetFirstNode(&Instance->Delivered), &UDP4_RX_WRAP::Link);
    RemoveEntryList(&Wrap->Link);
    // With its link pointing to itself, the wrap can be unlinked again on recycle without reaching
    // into this child's lists, and the NULL Instance shows that the child is gone.
    InitializeListHead(&Wrap->Link);
    Wrap->Instance = NULL;
  }
  // The IPv4 child is configured exactly when this child is, so a reset of an unconfigured child
  // skips the call.
  if (Instance->Configured) {
    Instance->Ip4->Configure(Instance->Ip4, NULL);  // leaves the groups too
  }
  Instance->Configured = FALSE;
  Instance->WaitsForAddress = FALSE;
  Instance->IcmpError = EFI_SUCCESS;
  // Comes last, because ending the tokens above may have put records on the lists of kept ones.
  Udp4ReleaseCached(Instance);
}

// Prepares a zeroed record. The lists must be valid even for a child never configured, since
// Udp4DestroyChild runs Udp4ResetInstance, which walks them.
VOID Udp4InitializeInstance(UDP4_SERVICE *Service, UDP4_INSTANCE *Instance) {
  Instance->Signature = UDP4_INSTANCE_SIGNATURE;
  Instance->Service = Service;
  InitializeListHead(&Instance->RxTokens);
  InitializeListHead(&Instance->Received);
  InitializeListHead(&Instance->Delivered);
  InitializeListHead(&Instance->Transmitting);
  InitializeListHead(&Instance->FreeRxWraps);
  InitializeListHead(&Instance->FreeTxWraps);
  InitializeListHead(&Instance->FreeTokenEntries);
  Instance->IcmpError = EFI_SUCCESS;
  Instance->Udp4.GetModeData = Udp4GetModeData;
  Instance->Udp4.Configure = Udp4Configure;
  Instance->Udp4.Groups = Udp4Groups;
  Instance->Udp4.Routes = Udp4Routes;
  Instance->Udp4.Transmit = Udp4TransmitMember;
  Instance->Udp4.Receive = Udp4Receive;
  Instance->Udp4.Cancel = Udp4Cancel;
  Instance->Udp4.Poll = Udp4Poll;
}

VOID Udp4RefreshAddress(UDP4_INSTANCE *Instance) {
  // A child with an address of its own keeps what ConfigureInstance stored. For an unconfigured
  // child the IPv4 child has no address to report.
  if (!Instance->Configured || !Instance->Config.UseDefaultAddress) {
    return;
  }
  EFI_IP4_MODE_DATA Mode;
  if (EFI_ERROR(Instance->Ip4->GetModeData(Instance->Ip4, &Mode, NULL, NULL))) {
    return;
  }
  // The flag follows the IPv4 child both ways: an address that is lost makes the child wait again,
  // and CheckConfigured then answers EFI_NO_MAPPING. While it waits the address is 0, which
  // AddressesOverlap treats as overlapping with every other.
  Instance->WaitsForAddress = !Mode.IsConfigured;
  Instance->StationAddress = Mode.IsConfigured ? Ip4ToHost(Mode.ConfigData.StationAddress) : 0;
  Instance->SubnetMask = Mode.IsConfigured ? Ip4ToHost(Mode.ConfigData.SubnetMask) : 0;
}
