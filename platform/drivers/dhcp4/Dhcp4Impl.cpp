// The EFI_DHCP4_PROTOCOL members: mode data, configuration (a deep copy
// with defaults filled in), start, renew/rebind, release and stop, each in
// its blocking form when no completion event is given.
#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/Memory.h"
#include "platform/drivers/dhcp4/Dhcp4Driver.h"

namespace {

// Turns calls on a child's protocol into changes of the shared service, with the level raised to
// TPL_CALLBACK while service state is touched. Configure comes first: it stores a private copy of
// the settings and makes the child the active one, which Start, RenewRebind and Release require.
// Start and RenewRebind set Operation, have the client send its first message, then either arm the
// completion event or poll in WaitForOperation until Operation is cleared. Stop, or Configure with
// NULL, drops process, lease and settings, so that another child can take over.
DHCP4_INSTANCE *InstanceOf(EFI_DHCP4_PROTOCOL *This) {
  if (This == NULL) {
    return NULL;
  }
  DHCP4_INSTANCE *Instance = RecordFromMember(This, &DHCP4_INSTANCE::Dhcp4);
  return Instance->Signature == DHCP4_INSTANCE_SIGNATURE && !Instance->Destroyed ? Instance : NULL;
}

BOOLEAN UnicastAddress(const EFI_IPv4_ADDRESS &A) {
  return A.Addr[0] != 0 && A.Addr[0] != 127 && A.Addr[0] < 224;
}

// Worst case of the options the driver adds itself: message type,
// requested address, server identifier, maximum size and the end.
constexpr UINT32 kOwnOptionBytes = 3 + 6 + 6 + 4 + 1;

// Copies a configuration into one pool buffer, with the default tries and
// time-outs where the caller gave none. The source may point into the
// service's current copy, which is left alone.
EFI_STATUS CopyConfig(const EFI_DHCP4_CONFIG_DATA *In, EFI_DHCP4_CONFIG_DATA *Out, VOID **Buffer) {
  // The counts are limited before any sum uses them: 255 options of at most 257 bytes each make
  // 65535, so OptionBytes below cannot wrap.
  if ((In->DiscoverTryCount != 0 && In->DiscoverTimeout == NULL) || (In->RequestTryCount != 0 && In->RequestTimeout == NULL) ||
      (In->OptionCount != 0 && In->OptionList == NULL) || In->DiscoverTryCount > PcdDhcp4MaxTryCount ||
      In->RequestTryCount > PcdDhcp4MaxTryCount || In->OptionCount > 255) {
    return EFI_INVALID_PARAMETER;
  }
  // All zeros means that no particular address is wanted, which later selects Init instead of
  // InitReboot.
  if (!IsZeroBuffer(In->ClientAddress.Addr, 4) && !UnicastAddress(In->ClientAddress)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 DiscoverCount = In->DiscoverTryCount != 0 ? In->DiscoverTryCount : UINT32(ArrayCount(PcdDhcp4DefaultDiscoverTimeouts));
  UINT32 RequestCount = In->RequestTryCount != 0 ? In->RequestTryCount : UINT32(ArrayCount(PcdDhcp4DefaultRequestTimeouts));
  const UINT32 *Discover = In->DiscoverTryCount != 0 ? In->DiscoverTimeout : PcdDhcp4DefaultDiscoverTimeouts;
  const UINT32 *Request = In->RequestTryCount != 0 ? In->RequestTimeout : PcdDhcp4DefaultRequestTimeouts;
  for (UINT32 Index = 0; Index < DiscoverCount; Index++) {
    if (Discover[Index] == 0 || Discover[Index] > PcdDhcp4MaxTimeoutSeconds) {
      return EFI_INVALID_PARAMETER;
    }
  }
  for (UINT32 Index = 0; Index < RequestCount; Index++) {
    if (Request[Index] == 0 || Request[Index] > PcdDhcp4MaxTimeoutSeconds) {
      return EFI_INVALID_PARAMETER;
    }
  }
  UINT32 OptionBytes = 0;
  for (UINT32 Index = 0; Index < In->OptionCount; Index++) {
    const EFI_DHCP4_PACKET_OPTION *Option = In->OptionList[Index];
    // Pad and end are single bytes on the wire, without a length; an end among the options would
    // hide whatever follows it.
    if (Option == NULL || Option->OpCode == DHCP4_TAG_PAD || Option->OpCode == DHCP4_TAG_END) {
      return EFI_INVALID_PARAMETER;
    }
    // Code and length bytes plus the data. Options that BuildMessage later skips are counted too,
    // so this is an upper bound. With 240 fixed bytes and 20 of the driver's own, 1212 bytes are
    // left for the caller.
    OptionBytes += 2u + Option->Length;
  }
  // Every message must still fit in one frame.
  if (DHCP4_FIXED_SIZE + kOwnOptionBytes + OptionBytes > PcdDhcp4MaxMessageSize) {
    return EFI_INVALID_PARAMETER;
  }
  // One allocation holds both time-out arrays, the pointer table and the option bytes, so a single
  // free releases them all. The table is aligned: one discover and four request time-outs take 20
  // bytes, so with 8-byte pointers it starts at 24, and three options put the data at 48.
  UINTN TimeoutBytes = UINTN(DiscoverCount + RequestCount) * sizeof(UINT32);
  UINTN ListOffset = AlignValue(TimeoutBytes, sizeof(VOID *));
  UINTN DataOffset = ListOffset + UINTN(In->OptionCount) * sizeof(VOID *);
  UINT8 *Storage = static_cast<UINT8 *>(AllocateZeroPool(DataOffset + OptionBytes + 1));
  if (Storage == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Out = *In;
  // The assignment above copied the caller's array and list pointers as well; they are replaced
  // from here on so that nothing of the caller's arrays is used after the call.
  Out->DiscoverTryCount = DiscoverCount;
  Out->DiscoverTimeout = reinterpret_cast<UINT32 *>(Storage);
  CopyMem(Out->DiscoverTimeout, Discover, DiscoverCount * sizeof(UINT32));
  Out->RequestTryCount = RequestCount;
  Out->RequestTimeout = Out->DiscoverTimeout + DiscoverCount;
  CopyMem(Out->RequestTimeout, Request, RequestCount * sizeof(UINT32));
  Out->OptionList = In->OptionCount != 0 ? reinterpret_cast<EFI_DHCP4_PACKET_OPTION **>(Storage + ListOffset) : NULL;
  UINT8 *Data = Storage + DataOffset;
  for (UINT32 Index = 0; Index < In->OptionCount; Index++) {
    UINT32 Size = 2u + In->OptionList[Index]->Length;
    CopyMem(Data, In->OptionList[Index], Size);
    Out->OptionList[Index] = reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Data);
    Data += Size;
  }
  *Buffer = Storage;
  return EFI_SUCCESS;
}

// Runs the client until the operation started by the caller ends, polling
// the link: the blocking form of Start and RenewRebind. Entered at
// TPL_CALLBACK; between polls the caller's level comes back for the stall,
// so the rest of the firmware (and the driver's own notifications) run
// while the exchange waits. The timer's notification (TPL_NOTIFY) keeps
// counting ticks even for a caller at TPL_CALLBACK.
EFI_STATUS WaitForOperation(DHCP4_SERVICE *S, EFI_TPL CallerTpl) {
  S->BlockingDepth++;
  for (;;) {
    S->Mnp->Poll(S->Mnp);
    // Called directly because a caller already at TPL_CALLBACK keeps the WorkEvent notification
    // from running; without it neither frames nor time-outs would be handled.
    Dhcp4DoWork(S);
    if (S->Operation == Dhcp4OpNone || S->Stopping) {
      break;
    }
    gBS->RestoreTPL(CallerTpl);
    gBS->Stall(PcdDhcp4BlockingPollUs);
    gBS->RaiseTPL(TPL_CALLBACK);
    // WorkEvent may have run during the stall and ended the operation, so this is checked before
    // the link is polled again.
    if (S->Operation == Dhcp4OpNone) {
      break;
    }
  }
  S->BlockingDepth--;
  // The loop also ends when the service is stopping. The operation may then still be marked as
  // running and OperationStatus holds no result for it.
  return S->Operation == Dhcp4OpNone ? S->OperationStatus : EFI_ABORTED;
}

BOOLEAN MediaAbsent(DHCP4_SERVICE *S) {
  EFI_SIMPLE_NETWORK_MODE Mode;
  EFI_STATUS Status = S->Mnp->GetModeData(S->Mnp, NULL, &Mode);
  // EFI_NOT_STARTED only says that the MNP child is not configured, and the mode is still used.
  // After other errors the media counts as present, so a failed query does not refuse the
  // operation.
  if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) {
    return FALSE;
  }
  return Mode.MediaPresentSupported && !Mode.MediaPresent;
}

EFI_STATUS EFIAPI Dhcp4GetModeData(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_MODE_DATA *Mode) {
  DHCP4_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL || Mode == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  DHCP4_SERVICE *S = Instance->Service;
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  ZeroMem(Mode, sizeof(*Mode));
  Mode->State = S->State;
  // Other children see zeros here but get the same state and lease. The pointers in this copy,
  // like ReplyPacket, refer to the service's own storage and go stale once that is replaced or
  // freed.
  if (S->ActiveChild == Instance) {
    Mode->ConfigData = S->Config;
  }
  CopyMem(&Mode->ClientMacAddress, &S->SnpMode.CurrentAddress, sizeof(Mode->ClientMacAddress));
  if (S->Reply != NULL) {
    Mode->ClientAddress = S->ClientAddress;
    Mode->ServerAddress = S->ServerAddress;
    Mode->RouterAddress = S->RouterAddress;
    Mode->SubnetMask = S->SubnetMask;
    Mode->LeaseTime = S->LeaseTime;
    Mode->ReplyPacket = S->Reply;
  }
  gBS->RestoreTPL(OldTpl);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4Configure(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_CONFIG_DATA *ConfigData) {
  DHCP4_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  DHCP4_SERVICE *S = Instance->Service;
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_DHCP4_STATE State = S->State;
  // In the other states an exchange is using the configured time-outs and options, so they must
  // not change.
  BOOLEAN Settled = State == Dhcp4Stopped || State == Dhcp4Init || State == Dhcp4InitReboot || State == Dhcp4Bound;
  if (ConfigData == NULL) {
    // Giving up a configuration when no child is active succeeds and changes nothing; while
    // another child is active it is refused.
    if (S->ActiveChild == Instance) {
      if (!Settled) {
        Status = EFI_ACCESS_DENIED;
      } else {
        Dhcp4StopProcess(S);
        Dhcp4FreeConfig(S);
        S->ActiveChild = NULL;
      }
    } else if (S->ActiveChild != NULL) {
      Status = EFI_ACCESS_DENIED;
    }
  } else if ((S->ActiveChild != NULL && S->ActiveChild != Instance) || !Settled) {
    Status = EFI_ACCESS_DENIED;
  } else {
    EFI_DHCP4_CONFIG_DATA Copy;
    VOID *Buffer = NULL;
    Status = CopyConfig(ConfigData, &Copy, &Buffer);
    if (!EFI_ERROR(Status)) {
      // The old copy is freed only after the new one is complete. A failed copy thus leaves the
      // old settings in force, and ConfigData may itself come from GetModeData and point into the
      // old copy.
      Dhcp4FreeConfig(S);
      S->Config = Copy;
      S->ConfigBuffer = Buffer;
      S->ActiveChild = Instance;
      // A bound client keeps its lease and uses the new settings from then on.
      if (S->State != Dhcp4Bound) {
        S->State = IsZeroBuffer(S->Config.ClientAddress.Addr, 4) ? Dhcp4Init : Dhcp4InitReboot;
      }
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

EFI_STATUS EFIAPI Dhcp4Start(EFI_DHCP4_PROTOCOL *This, EFI_EVENT CompletionEvent) {
  DHCP4_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  DHCP4_SERVICE *S = Instance->Service;
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status;
  if (S->ActiveChild != Instance) {
    // A child that is not active gets EFI_ALREADY_STARTED while another child's process is past
    // its initial state, for example Bound, and EFI_NOT_STARTED otherwise.
    BOOLEAN Busy = S->ActiveChild != NULL && S->State != Dhcp4Init && S->State != Dhcp4InitReboot && S->State != Dhcp4Stopped;
    Status = Busy ? EFI_ALREADY_STARTED : EFI_NOT_STARTED;
  } else if (S->State == Dhcp4Stopped) {
    Status = EFI_NOT_STARTED;
  } else if (S->State != Dhcp4Init && S->State != Dhcp4InitReboot) {
    Status = EFI_ALREADY_STARTED;
  } else if (MediaAbsent(S)) {
    Status = EFI_NO_MEDIA;
  } else {
    // The completion event is armed only once the first message is out:
    // a failed Start signals nothing.
    S->Operation = Dhcp4OpStart;
    S->DoneEvent = NULL;
    // Operation is set before this call because a callback run inside it may end the operation;
    // finding Dhcp4OpNone afterwards reveals that.
    Status = Dhcp4BeginProcess(S);
    if (EFI_ERROR(Status)) {
      S->Operation = Dhcp4OpNone;
      // The callback may have given up the configuration, so the child is checked again.
      // StopProcess leaves the state Stopped, from which Start is refused, so the initial state is
      // restored to allow another try.
      if (S->ActiveChild == Instance) {
        Dhcp4StopProcess(S);  // frees what the first message left
        S->State = IsZeroBuffer(S->Config.ClientAddress.Addr, 4) ? Dhcp4Init : Dhcp4InitReboot;
      }
    } else if (S->Operation == Dhcp4OpNone) {
      Status = EFI_ABORTED;  // the callback ended it at once
    } else if (CompletionEvent != NULL) {
      S->DoneEvent = CompletionEvent;
    } else {
      Status = WaitForOperation(S, OldTpl);
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

EFI_STATUS EFIAPI Dhcp4RenewRebind(EFI_DHCP4_PROTOCOL *This, BOOLEAN RebindRequest, EFI_EVENT CompletionEvent) {
  DHCP4_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  DHCP4_SERVICE *S = Instance->Service;
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status;
  if (S->State == Dhcp4Stopped) {
    Status = EFI_NOT_STARTED;
  } else if (S->ActiveChild != Instance || S->State != Dhcp4Bound) {
    Status = EFI_ACCESS_DENIED;
  } else if (MediaAbsent(S)) {
    Status = EFI_NO_MEDIA;
  } else {
    S->Operation = Dhcp4OpRenew;
    S->DoneEvent = NULL;
    Status = Dhcp4BeginRenew(S, RebindRequest);
    if (EFI_ERROR(Status)) {
      // No completion event has been stored yet, so the returned status is the caller's only
      // report.
      S->Operation = Dhcp4OpNone;
    } else if (S->Operation == Dhcp4OpNone) {
      Status = EFI_ABORTED;
    } else if (CompletionEvent != NULL) {
      S->DoneEvent = CompletionEvent;
    } else {
      Status = WaitForOperation(S, OldTpl);
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

EFI_STATUS EFIAPI Dhcp4Release(EFI_DHCP4_PROTOCOL *This) {
  DHCP4_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  DHCP4_SERVICE *S = Instance->Service;
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_DHCP4_STATE State = S->State;
  // InitReboot is accepted although there is no lease: the next Start then discovers an address
  // instead of asking for the configured one.
  if (S->ActiveChild != Instance ||
      (State != Dhcp4InitReboot && State != Dhcp4Bound && State != Dhcp4Renewing && State != Dhcp4Rebinding)) {
    Status = EFI_ACCESS_DENIED;
  } else {
    // Tells code further up the stack, which may be waiting for a callback to return, that its
    // process is over.
    S->Serial++;
    Dhcp4EndOperation(S, EFI_ABORTED);  // a renewal in progress ends
    // State was saved at entry, so this still tells whether a lease was held; from InitReboot no
    // release is sent.
    Dhcp4ReleaseLease(S, State != Dhcp4InitReboot);
    S->State = Dhcp4Init;
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// Succeeds in any state; a child that is not the active one leaves the service as it is.
EFI_STATUS EFIAPI Dhcp4Stop(EFI_DHCP4_PROTOCOL *This) {
  DHCP4_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  DHCP4_SERVICE *S = Instance->Service;
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  if (S->ActiveChild == Instance) {
    Dhcp4StopProcess(S);
    Dhcp4FreeConfig(S);
    S->ActiveChild = NULL;
  }
  gBS->RestoreTPL(OldTpl);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4TransmitReceive(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token) {
  if (InstanceOf(This) == NULL || Token == NULL || Token->Packet == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // Relay-style exchanges outside the client's own process are not offered.
  return EFI_UNSUPPORTED;
}

}  // namespace

// Link, Handle and Destroyed are not set here. Destroyed must already be FALSE, or InstanceOf
// refuses the child.
VOID Dhcp4InitializeInstance(DHCP4_SERVICE *Service, DHCP4_INSTANCE *Instance) {
  Instance->Signature = DHCP4_INSTANCE_SIGNATURE;
  Instance->Service = Service;
  Instance->Dhcp4.GetModeData = Dhcp4GetModeData;
  Instance->Dhcp4.Configure = Dhcp4Configure;
  Instance->Dhcp4.Start = Dhcp4Start;
  Instance->Dhcp4.RenewRebind = Dhcp4RenewRebind;
  Instance->Dhcp4.Release = Dhcp4Release;
  Instance->Dhcp4.Stop = Dhcp4Stop;
  Instance->Dhcp4.Build = Dhcp4Build;
  Instance->Dhcp4.TransmitReceive = Dhcp4TransmitReceive;
  Instance->Dhcp4.Parse = Dhcp4Parse;
}
