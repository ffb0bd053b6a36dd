// The ARP protocol members and the address resolution engine: cache,
// requests with retries on the service clock, answers for the children's
// station addresses, and checks of every received frame.
#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/Memory.h"
#include "platform/drivers/arp/ArpDriver.h"

namespace {

constexpr UINTN kArpHeaderSize = 8;  // hardware type .. operation

// Everything MNP needs to send one packet, in a single allocation. It must outlive ArpSend,
// because the token, the address and the body are in use until the transmit completes and
// ArpTxDone frees them.
struct ARP_TX {
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA TxData;
  EFI_MAC_ADDRESS Destination;
  // Room for the largest addresses: 8 + 2 * 32 + 2 * 16 = 104 bytes. IPv4 over Ethernet uses 8 + 2
  // * 6 + 2 * 4 = 28 of them.
  UINT8 Body[kArpHeaderSize + 2 * ARP_MAX_HW_ADDRESS + 2 * ARP_MAX_SW_ADDRESS];
};

// Finds the child record around its Arp member. ArpDestroyChild zeroes the signature, and a record
// without it gives NULL. This must not be NULL.
ARP_INSTANCE *InstanceOf(EFI_ARP_PROTOCOL *This) {
  ARP_INSTANCE *Instance = RecordFromMember(This, &ARP_INSTANCE::Arp);
  return Instance->Signature == ARP_INSTANCE_SIGNATURE ? Instance : NULL;
}

// The child behind This; EFI_NOT_STARTED until it is configured.
EFI_STATUS ConfiguredInstance(EFI_ARP_PROTOCOL *This, ARP_INSTANCE **Instance) {
  *Instance = This == NULL ? NULL : InstanceOf(This);
  if (*Instance == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  return (*Instance)->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

// The result is always 1 to 32, so it can bound copies into ARP_MAX_HW_ADDRESS arrays. A reported
// size of 0 or 40, for example, gives 6, the Ethernet length.
UINT8 HwLength(ARP_SERVICE *Service) {
  UINT32 Size = Service->SnpMode.HwAddressSize;
  return UINT8(Size == 0 || Size > ARP_MAX_HW_ADDRESS ? 6 : Size);
}

// ---- Transmission ----------------------------------------------------------

VOID EFIAPI ArpTxDone(EFI_EVENT Event, VOID *Context) {
  // Context is the ARP_TX that holds this event's token. The outcome of the transmit is not looked
  // at: a lost request is repeated by the timer, and a lost reply is left for the other side to
  // ask again.
  gBS->CloseEvent(Event);
  FreePool(Context);
}

// Sends one packet on a best effort basis and reports no failure to the caller. DestinationHw goes
// into the media header, TargetHw into the packet; they differ for a request, which is broadcast
// with no target address known.
VOID ArpSend(ARP_SERVICE *Service, UINT16 Operation, const UINT8 *DestinationHw, const UINT8 *TargetHw, UINT16 SwType,
             UINT8 SwLength, const UINT8 *SenderSw, const UINT8 *TargetSw) {
  UINT8 Hw = HwLength(Service);
  ARP_TX *Tx = AllocateZeroRecord<ARP_TX>();
  if (Tx == NULL) {
    return;
  }
  // The record is the notify context, so the completion can free it without any list of transmits
  // under way.
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ArpTxDone, Tx, &Tx->Token.Event))) {
    FreePool(Tx);
    return;
  }
  UINT8 *P = Tx->Body;
  // An interface type of 0 is sent as hardware type 1, Ethernet. ArpProcessPacket applies the same
  // rule to what it receives, and the two must agree.
  UINT16 HwType = Service->SnpMode.IfType == 0 ? 1 : Service->SnpMode.IfType;
  // The 16-bit fields go out high byte first: protocol type 0x0800 becomes the bytes 08 00.
  P[0] = UINT8(HwType >> 8);
  P[1] = UINT8(HwType);
  P[2] = UINT8(SwType >> 8);
  P[3] = UINT8(SwType);
  P[4] = Hw;
  P[5] = SwLength;
  P[6] = UINT8(Operation >> 8);
  P[7] = UINT8(Operation);
  P += kArpHeaderSize;
  CopyMem(P, Service->SnpMode.CurrentAddress.Addr, Hw);
  P += Hw;
  CopyMem(P, SenderSw, SwLength);
  P += SwLength;
  // The body was allocated zeroed, so a request without TargetHw carries zeros there. The field
  // still takes up its Hw bytes, hence the step below is unconditional.
  if (TargetHw != NULL) {
    CopyMem(P, TargetHw, Hw);
  }
  P += Hw;
  CopyMem(P, TargetSw, SwLength);
  P += SwLength;
  CopyMem(Tx->Destination.Addr, DestinationHw, Hw);
  Tx->TxData.DestinationAddress = &Tx->Destination;
  // With HeaderLength 0 MNP builds the media header itself, and a NULL source address makes it use
  // the station address of the interface.
  Tx->TxData.SourceAddress = NULL;
  Tx->TxData.ProtocolType = ARP_ETHER_TYPE;
  Tx->TxData.DataLength = UINT32(P - Tx->Body);
  Tx->TxData.HeaderLength = 0;
  Tx->TxData.FragmentCount = 1;
  Tx->TxData.FragmentTable[0].FragmentLength = Tx->TxData.DataLength;
  Tx->TxData.FragmentTable[0].FragmentBuffer = Tx->Body;
  Tx->Token.Packet.TxData = &Tx->TxData;
  Tx->Token.Status = EFI_NOT_READY;
  EFI_EVENT Event = Tx->Token.Event;
  // After a successful Transmit the record belongs to ArpTxDone and must not be touched here
  // again.
  if (EFI_ERROR(Service->Mnp->Transmit(Service->Mnp, &Tx->Token))) {
    // Never signalled: free here. (On success the completion frees it,
    // possibly before Transmit returned.)
    gBS->CloseEvent(Event);
    FreePool(Tx);
  }
}

// The sender address in the packet is the asker's station address. ArpResetInstance may leave no
// asker, and then there is no address to ask from and nothing is sent.
VOID ArpSendRequest(ARP_SERVICE *Service, ARP_PENDING *Pending) {
  if (Pending->Asker == NULL) {
    return;
  }
  Service->Stats.RequestsSent++;
  ArpSend(Service, ARP_OPCODE_REQUEST, Service->SnpMode.BroadcastAddress.Addr, NULL, Pending->SwType, Pending->SwLength,
          Pending->Asker->Station, Pending->SwAddress);
}

// ---- Cache and pending requests ----------------------------------------

// The bucket of a protocol address (FNV-1a over its bytes and type).
LIST_ENTRY *CacheBucket(ARP_SERVICE *Service, UINT16 SwType, UINT8 SwLength, const UINT8 *Sw) {
  UINT32 Hash = 2166136261u ^ SwType;
  for (UINT8 Index = 0; Index < SwLength; Index++) {
    Hash = (Hash ^ Sw[Index]) * 16777619u;
  }
  // Folds the upper half of the hash into the lower one before masking, so that all 32 bits have a
  // say in the bucket. The mask gives 0 to 255, which works only while the bucket count is a power
  // of two.
  return &Service->CacheBuckets[(Hash ^ (Hash >> 16)) & (PcdArpCacheBuckets - 1)];
}

// Deny chooses which kind of entry to find: a resolved one (FALSE) or a refusal of the address
// (TRUE). The hash ignores that flag, so both kinds share a bucket and the comparison tells them
// apart.
ARP_CACHE_ENTRY *FindBySw(ARP_SERVICE *Service, UINT16 SwType, UINT8 SwLength, const UINT8 *Sw, BOOLEAN Deny) {
  if (SwLength == 0) {
    return NULL;
  }
  LIST_ENTRY *Bucket = CacheBucket(Service, SwType, SwLength, Sw);
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, Bucket) {
    ARP_CACHE_ENTRY *E = RecordFromMember(Entry, &ARP_CACHE_ENTRY::HashLink);
    if (E->Deny == Deny && E->SwLength == SwLength && E->SwType == SwType && CompareMem(E->SwAddress, Sw, SwLength) == 0) {
      return E;
    }
  }
  return NULL;
}

// Puts an entry whose protocol address is set into the lookup.
VOID HashEntry(ARP_SERVICE *Service, ARP_CACHE_ENTRY *E) {
  // Call this only after type, length and address are filled in, and don't change them while the
  // entry is linked: lookups go straight to the bucket those values select.
  if (E->SwLength != 0) {
    InsertTailList(CacheBucket(Service, E->SwType, E->SwLength, E->SwAddress), &E->HashLink);
  }
}

// Deny entries by hardware address have no protocol address and are in no bucket, so the whole
// cache list is searched. SwLength 0 is what marks such an entry.
ARP_CACHE_ENTRY *FindDenyByHw(ARP_SERVICE *Service, const UINT8 *Hw) {
  UINT8 Length = HwLength(Service);
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Cache) {
    ARP_CACHE_ENTRY *E = RecordFromMember(Entry, &ARP_CACHE_ENTRY::Link);
    if (E->Deny && E->SwLength == 0 && E->HwLength == Length && CompareMem(E->HwAddress, Hw, Length) == 0) {
      return E;
    }
  }
  return NULL;
}

// Works for entries in a bucket and for those outside one, whose HashLink points at itself. The
// flags must still be as they were counted, because they decide whether DynamicCount goes down.
VOID RemoveEntry(ARP_SERVICE *Service, ARP_CACHE_ENTRY *E) {
  RemoveEntryList(&E->Link);
  RemoveEntryList(&E->HashLink);
  if (!E->Static && !E->Deny) {
    Service->DynamicCount--;
  }
  FreePool(E);
}

// Returns a zeroed entry that is on the cache list but not yet in a bucket; the caller fills it
// and calls HashEntry. When Dynamic is FALSE the caller must set Static or Deny, or RemoveEntry
// would take one off a count that was never raised.
ARP_CACHE_ENTRY *NewEntry(ARP_SERVICE *Service, BOOLEAN Dynamic) {
  if (Dynamic && Service->DynamicCount >= PcdArpMaxDynamicEntries) {
    // Full: the oldest dynamic entry makes room.
    LIST_ENTRY *Entry;
    LIST_FOR_EACH(Entry, &Service->Cache) {
      ARP_CACHE_ENTRY *E = RecordFromMember(Entry, &ARP_CACHE_ENTRY::Link);
      // Static and deny entries never make room. The list is in order of creation and a refresh
      // does not move an entry, so oldest means first created, not least recently used. With 256
      // dynamic entries one goes, leaving 255 before the new one.
      if (!E->Static && !E->Deny) {
        RemoveEntry(Service, E);
        break;
      }
    }
  }
  ARP_CACHE_ENTRY *E = AllocateZeroRecord<ARP_CACHE_ENTRY>();
  if (E == NULL) {
    Service->Stats.Drops[ArpDropNoMemory]++;
    return NULL;
  }
  InsertTailList(&Service->Cache, &E->Link);
  // A self-linked HashLink lets RemoveEntry unlink it without asking whether the entry was ever
  // hashed.
  InitializeListHead(&E->HashLink);
  if (Dynamic) {
    Service->DynamicCount++;
  }
  return E;
}

// The buffer is filled before the event is signalled, so the address is there when the notify
// looks. The waiter is unlinked and freed first too, because the notify may run at once and call
// back into this protocol.
VOID SignalWaiter(ARP_WAITER *Waiter, const UINT8 *Hw, UINT8 Length) {
  if (Hw != NULL && Waiter->HwBuffer != NULL) {
    CopyMem(Waiter->HwBuffer, Hw, Length);
  }
  RemoveEntryList(&Waiter->Link);
  EFI_EVENT Event = Waiter->Event;
  FreePool(Waiter);
  gBS->SignalEvent(Event);
}

// Ends a pending request: every waiter is signalled, with the address when
// Hw is given, with its buffer left zero otherwise.
VOID EndPending(ARP_SERVICE *Service, ARP_PENDING *Pending, const UINT8 *Hw) {
  // Off the list before any waiter is signalled, so a notify that asks for the same address again
  // starts a new resolution instead of joining this one as it ends.
  RemoveEntryList(&Pending->Link);
  Service->PendingCount--;
  while (!IsListEmpty(&Pending->Waiters)) {
    SignalWaiter(RecordFromMember(GetFirstNode(&Pending->Waiters), &ARP_WAITER::Link), Hw, HwLength(Service));
  }
  FreePool(Pending);
}

// ArpRequest looks here before it makes a record, so there is at most one resolution for an
// address, shared by all children that wait for it.
ARP_PENDING *FindPending(ARP_SERVICE *Service, UINT16 SwType, UINT8 SwLength, const UINT8 *Sw) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Pending) {
    ARP_PENDING *Pending = RecordFromMember(Entry, &ARP_PENDING::Link);
    if (Pending->SwType == SwType && Pending->SwLength == SwLength && CompareMem(Pending->SwAddress, Sw, SwLength) == 0) {
      return Pending;
    }
  }
  return NULL;
}

// Finds the configured child that has this station address. The receive path uses it twice: for
// the target, to know whether to answer, and for the sender, to notice another host using the
// address.
ARP_INSTANCE *FindStation(ARP_SERVICE *Service, UINT16 SwType, UINT8 SwLength, const UINT8 *Sw) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Instances) {
    ARP_INSTANCE *Instance = RecordFromMember(Entry, &ARP_INSTANCE::Link);
    if (Instance->Configured && Instance->Config.SwAddressType == SwType && Instance->Config.SwAddressLength == SwLength &&
        CompareMem(Instance->Station, Sw, SwLength) == 0) {
      return Instance;
    }
  }
  return NULL;
}

// Looks for a child that can take over the requests of one being reset. Its address must have the
// same type and length, as it goes into the sender field of the same packet. Not is still marked
// configured at this point, hence the explicit exclusion.
ARP_INSTANCE *AnotherAsker(ARP_SERVICE *Service, ARP_INSTANCE *Not, UINT16 SwType, UINT8 SwLength) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Instances) {
    ARP_INSTANCE *Instance = RecordFromMember(Entry, &ARP_INSTANCE::Link);
    if (Instance != Not && Instance->Configured && Instance->Config.SwAddressType == SwType &&
        Instance->Config.SwAddressLength == SwLength) {
      return Instance;
    }
  }
  return NULL;
}

// Records a binding learnt from the wire and completes requests for it.
VOID Learn(ARP_SERVICE *Service, UINT16 SwType, UINT8 SwLength, const UINT8 *Sw, const UINT8 *Hw, BOOLEAN Create,
           UINT64 TimeOut) {
  UINT8 Hw_ = HwLength(Service);
  ARP_CACHE_ENTRY *E = FindBySw(Service, SwType, SwLength, Sw, FALSE);
  if (E != NULL) {
    // A static entry keeps the address it was given, whatever the wire says. A dynamic one takes
    // the new address and starts its own lifetime again; the TimeOut passed in counts only for a
    // new entry.
    if (!E->Static) {
      CopyMem(E->HwAddress, Hw, Hw_);
      E->Expires = Service->Clock + E->TimeOut;
    }
  } else if (Create && FindBySw(Service, SwType, SwLength, Sw, TRUE) == NULL) {
    E = NewEntry(Service, TRUE);
    if (E != NULL) {
      E->SwType = SwType;
      E->SwLength = SwLength;
      E->HwLength = Hw_;
      CopyMem(E->SwAddress, Sw, SwLength);
      CopyMem(E->HwAddress, Hw, Hw_);
      E->TimeOut = TimeOut;
      // Expiry is a point on the service clock: with Clock at 5000000 and a time-out of 1200000000
      // the entry lasts until 1205000000.
      E->Expires = Service->Clock + TimeOut;
      HashEntry(Service, E);
    }
  }
  ARP_PENDING *Pending = FindPending(Service, SwType, SwLength, Sw);
  if (Pending != NULL) {
    Service->Stats.Resolved++;
    // When no entry could be allocated, the waiters still get the address straight from the
    // packet.
    EndPending(Service, Pending, E != NULL ? E->HwAddress : Hw);
  }
}

// Checks and handles one received ARP packet (outside input).
VOID ArpProcessPacket(ARP_SERVICE *Service, const UINT8 *P, UINT32 Length) {
  ARP_STATS *Stats = &Service->Stats;
  Stats->PacketsReceived++;
  if (P == NULL || Length < kArpHeaderSize) {
    Stats->Drops[ArpDropTooShort]++;
    return;
  }
  UINT16 HwType = UINT16((P[0] << 8) | P[1]);
  UINT16 SwType = UINT16((P[2] << 8) | P[3]);
  UINT8 Hw = P[4];
  UINT8 Sw = P[5];
  UINT16 Operation = UINT16((P[6] << 8) | P[7]);
  UINT16 OurHwType = Service->SnpMode.IfType == 0 ? 1 : Service->SnpMode.IfType;
  // The length in the packet must equal the link's, which also bounds Hw to 32 for the copies
  // further on.
  if (HwType != OurHwType || Hw != HwLength(Service)) {
    Stats->Drops[ArpDropBadHardware]++;
    return;
  }
  if (Sw == 0 || Sw > ARP_MAX_SW_ADDRESS) {
    Stats->Drops[ArpDropBadProtocol]++;
    return;
  }
  if (Operation != ARP_OPCODE_REQUEST && Operation != ARP_OPCODE_REPLY) {
    Stats->Drops[ArpDropBadOperation]++;
    return;
  }
  // Checked before any address is read. For Hw 6 and Sw 4 the packet needs 8 + 12 + 8 = 28 bytes;
  // anything longer passes, so the padding of a short Ethernet frame does no harm.
  if (kArpHeaderSize + 2 * UINTN(Hw) + 2 * UINTN(Sw) > Length) {
    Stats->Drops[ArpDropTooShort]++;
    return;
  }
  // For Hw 6 and Sw 4 the sender's hardware address is at offset 8, its protocol address at 14,
  // and the target's protocol address at 24. The target hardware address at 18 is skipped.
  const UINT8 *SenderHw = P + kArpHeaderSize;
  const UINT8 *SenderSw = SenderHw + Hw;
  const UINT8 *TargetSw = SenderSw + Sw + Hw;
  // Our own frames, and senders claiming a group address, are not learnt from.
  if ((SenderHw[0] & 1) != 0 || CompareMem(SenderHw, Service->SnpMode.CurrentAddress.Addr, Hw) == 0) {
    Stats->Drops[ArpDropOwnOrGroup]++;
    return;
  }
  // Comes before the lookups and Learn, so a denied sender neither changes the cache nor gets a
  // reply.
  if (FindDenyByHw(Service, SenderHw) != NULL) {
    Stats->Drops[ArpDropDenied]++;
    return;
  }
  // Someone else using one of our addresses: neither learnt nor answered.
  if (FindStation(Service, SwType, Sw, SenderSw) != NULL) {
    Stats->Drops[ArpDropAddressInUse]++;
    return;
  }
  // A sender protocol address of all zeros is a probe from a host that has no address yet. There
  // is no binding to learn from it, but a request for one of our addresses is still answered.
  BOOLEAN SenderKnown = !IsZeroBuffer(SenderSw, Sw);
  ARP_INSTANCE *Target = FindStation(Service, SwType, Sw, TargetSw);
  BOOLEAN Awaited = SenderKnown && FindPending(Service, SwType, Sw, SenderSw) != NULL;
  if (Target == NULL && !Awaited) {
    // Not for us and answering nothing we asked: only a binding we hold
    // already is refreshed (RFC 826, the merge step).
    Stats->Drops[ArpDropNotForUs]++;
  }
  if (SenderKnown) {
    // A binding learnt from a packet meant for a child lives as long as that child's configuration
    // says. One that only answers a pending request gets the default of 120 s.
    UINT64 TimeOut = Target != NULL ? Target->Config.EntryTimeOut : PcdArpDefaultEntryTimeOut;
    // A new entry is made only for a packet aimed at us or one we wait for. Other traffic can
    // refresh entries but not fill the cache.
    Learn(Service, SwType, Sw, SenderSw, SenderHw, Target != NULL || Awaited, TimeOut);
  }
  if (Target != NULL && Operation == ARP_OPCODE_REQUEST) {
    Stats->RequestsAnswered++;
    // The reply goes only to the host that asked: its hardware address is both the frame's
    // destination and the target in the packet. Our station address takes the sender's place.
    ArpSend(Service, ARP_OPCODE_REPLY, SenderHw, SenderHw, SwType, Sw, Target->Station, SenderSw);
  }
}

// Handles one completed receive and posts the next. Runs as a deferred call, or directly from
// ArpRxNotify when RxDirect is set.
VOID EFIAPI ArpRxDpc(VOID *Context) {
  ARP_SERVICE *Service = static_cast<ARP_SERVICE *>(Context);
  if (Service == NULL || Service->Signature != ARP_SERVICE_SIGNATURE) {
    return;
  }
  // The token is idle again. ArpStartReceiving does nothing while this flag is set, so leaving it
  // would end reception.
  Service->RxPosted = FALSE;
  EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = Service->RxToken.Packet.RxData;
  EFI_STATUS Status = Service->RxToken.Status;
  // The frame is taken out of the token because the same token is posted again below.
  Service->RxToken.Packet.RxData = NULL;
  if (!EFI_ERROR(Status) && RxData != NULL) {
    if (!Service->Stopping) {
      ArpProcessPacket(Service, static_cast<const UINT8 *>(RxData->PacketData), RxData->DataLength);
    }
    // Gives the buffer back to MNP, so RxData must not be used after this. It happens even for a
    // frame that is ignored because the service is stopping.
    gBS->SignalEvent(RxData->RecycleEvent);
  }
  // An aborted receive was cancelled or reset from below, so it is not posted again at once. While
  // the service runs, the next timer tick tries again.
  if (Service->Stopping || Status == EFI_ABORTED) {
    return;
  }
  ArpStartReceiving(Service);
}

// ---- Members --------------------------------------------------------------

EFI_STATUS EFIAPI ArpConfigure(EFI_ARP_PROTOCOL *This, EFI_ARP_CONFIG_DATA *ConfigData) {
  if (This == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // Values below 0x0600 in the type field of an Ethernet frame are lengths, so they cannot name a
  // protocol. The length limit keeps the address within Station.
  if (ConfigData != NULL && (ConfigData->SwAddressLength == 0 || ConfigData->SwAddressLength > ARP_MAX_SW_ADDRESS ||
                             ConfigData->StationAddress == NULL || ConfigData->SwAddressType < 0x0600)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = EFI_SUCCESS;
  if (ConfigData == NULL) {
    if (Instance->Configured) {
      ArpResetInstance(Instance);
    }
  } else if (Instance->Configured && (Instance->Config.SwAddressType != ConfigData->SwAddressType ||
                                      Instance->Config.SwAddressLength != ConfigData->SwAddressLength ||
                                      CompareMem(Instance->Station, ConfigData->StationAddress, ConfigData->SwAddressLength) != 0)) {
    // A configured child keeps its address until it is reset.
    Status = EFI_ACCESS_DENIED;
  } else {
    Instance->Config.SwAddressType = ConfigData->SwAddressType;
    Instance->Config.SwAddressLength = ConfigData->SwAddressLength;
    CopyMem(Instance->Station, ConfigData->StationAddress, ConfigData->SwAddressLength);
    // Points at the child's own copy, since the caller's buffer need not outlive this call.
    Instance->Config.StationAddress = Instance->Station;
    // Zero asks for the default in each of these three settings: 120 s for an entry, 2 retries, 1
    // s between tries.
    Instance->Config.EntryTimeOut = ConfigData->EntryTimeOut != 0 ? ConfigData->EntryTimeOut : PcdArpDefaultEntryTimeOut;
    Instance->Config.RetryCount = ConfigData->RetryCount != 0 ? ConfigData->RetryCount : PcdArpDefaultRetryCount;
    Instance->Config.RetryTimeOut = ConfigData->RetryTimeOut != 0 ? ConfigData->RetryTimeOut : PcdArpDefaultRetryTimeOut;
    Instance->Configured = TRUE;
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

EFI_STATUS EFIAPI ArpAdd(EFI_ARP_PROTOCOL *This, BOOLEAN DenyFlag, VOID *TargetSwAddress, VOID *TargetHwAddress, UINT32 TimeoutValue,
                         BOOLEAN Overwrite) {
  // An ordinary entry needs both addresses. A deny entry needs at least one, and which one it has
  // decides how it matches.
  if (This == NULL || (TargetSwAddress == NULL && TargetHwAddress == NULL) ||
      (!DenyFlag && (TargetSwAddress == NULL || TargetHwAddress == NULL))) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_INSTANCE *Instance;
  EFI_STATUS Checked = ConfiguredInstance(This, &Instance);
  if (EFI_ERROR(Checked)) {
    return Checked;
  }
  ARP_SERVICE *Service = Instance->Service;
  UINT16 SwType = Instance->Config.SwAddressType;
  UINT8 SwLength = Instance->Config.SwAddressLength;
  UINT8 Hw = HwLength(Service);
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  const UINT8 *Sw = static_cast<const UINT8 *>(TargetSwAddress);
  ARP_CACHE_ENTRY *Existing = NULL;
  if (Sw != NULL) {
    // Either kind of entry for the address counts as existing, so overwriting can turn a resolved
    // entry into a deny entry and back.
    Existing = FindBySw(Service, SwType, SwLength, Sw, FALSE);
    if (Existing == NULL) {
      Existing = FindBySw(Service, SwType, SwLength, Sw, TRUE);
    }
  } else {
    Existing = FindDenyByHw(Service, static_cast<const UINT8 *>(TargetHwAddress));
  }
  if (Existing != NULL && !Overwrite) {
    gBS->RestoreTPL(OldTpl);
    return EFI_ACCESS_DENIED;
  }
  if (Existing != NULL) {
    RemoveEntry(Service, Existing);
  }
  // Deny entries count as static: they do not expire, are not refreshed and take no place among
  // the 256 dynamic ones.
  BOOLEAN Static = TimeoutValue == 0 || DenyFlag;
  ARP_CACHE_ENTRY *E = NewEntry(Service, !Static);
  if (E == NULL) {
    gBS->RestoreTPL(OldTpl);
    return EFI_OUT_OF_RESOURCES;
  }
  E->Deny = DenyFlag;
  E->Static = Static;
  E->SwType = SwType;
  if (Sw != NULL) {
    E->SwLength = SwLength;
    CopyMem(E->SwAddress, Sw, SwLength);
    HashEntry(Service, E);
  }
  // A deny entry given both addresses refuses by protocol address alone. Its HwLength stays 0, so
  // a search by hardware address does not find it.
  if (TargetHwAddress != NULL && !(DenyFlag && Sw != NULL)) {
    E->HwLength = Hw;
    CopyMem(E->HwAddress, TargetHwAddress, Hw);
  }
  E->TimeOut = TimeoutValue;
  E->Expires = Service->Clock + TimeoutValue;
  // Whoever was waiting for this address gets it now, without waiting for a reply from the wire.
  if (!DenyFlag) {
    ARP_PENDING *Pending = FindPending(Service, SwType, SwLength, Sw);
    if (Pending != NULL) {
      EndPending(Service, Pending, E->HwAddress);
    }
  }
  gBS->RestoreTPL(OldTpl);
  return EFI_SUCCESS;
}

// The selection shared by ArpFind and ArpDelete. A NULL address selects every entry in the cache,
// static and deny ones and those of other protocol types included.
BOOLEAN EntryMatches(ARP_INSTANCE *Instance, ARP_CACHE_ENTRY *E, BOOLEAN BySw, const UINT8 *Address) {
  if (Address == NULL) {
    return TRUE;
  }
  if (BySw) {
    return E->SwLength == Instance->Config.SwAddressLength && E->SwLength != 0 && E->SwType == Instance->Config.SwAddressType &&
           CompareMem(E->SwAddress, Address, E->SwLength) == 0;
  }
  // Entries without a hardware address never match here, so denials by protocol address are
  // skipped.
  return E->HwLength != 0 && E->HwLength == HwLength(Instance->Service) && CompareMem(E->HwAddress, Address, E->HwLength) == 0;
}

// Counts the matching entries first, refreshing them if asked, then copies them out in a second
// pass. TPL_CALLBACK is held throughout, so both passes see the same entries and the buffer sized
// by the first fits the second.
EFI_STATUS EFIAPI ArpFind(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, VOID *AddressBuffer, UINT32 *EntryLength, UINT32 *EntryCount,
                          EFI_ARP_FIND_DATA **Entries, BOOLEAN Refresh) {
  if (This == NULL || (!Refresh && EntryLength == NULL && EntryCount == NULL && Entries == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_INSTANCE *Instance;
  EFI_STATUS Checked = ConfiguredInstance(This, &Instance);
  if (EFI_ERROR(Checked)) {
    return Checked;
  }
  ARP_SERVICE *Service = Instance->Service;
  const UINT8 *Address = static_cast<const UINT8 *>(AddressBuffer);
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  UINT32 Count = 0;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Cache) {
    ARP_CACHE_ENTRY *E = RecordFromMember(Entry, &ARP_CACHE_ENTRY::Link);
    if (EntryMatches(Instance, E, BySwAddress, Address)) {
      Count++;
      // Only entries that can expire are refreshed, each for the lifetime it was created with.
      if (Refresh && !E->Static && !E->Deny) {
        E->Expires = Service->Clock + E->TimeOut;
      }
    }
  }
  if (Count == 0) {
    gBS->RestoreTPL(OldTpl);
    return EFI_NOT_FOUND;
  }
  UINT32 SwLength = Instance->Config.SwAddressLength;
  UINT32 Hw = HwLength(Service);
  // All records have one size, so a caller can step through them: for IPv4 over Ethernet the fixed
  // part plus 4 + 6 bytes.
  UINT32 Size = UINT32(sizeof(EFI_ARP_FIND_DATA)) + SwLength + Hw;
  if (EntryLength != NULL) {
    *EntryLength = Size;
  }
  if (EntryCount != NULL) {
    *EntryCount = Count;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (Entries != NULL) {
    // All records are in one allocation, which is the caller's to free.
    UINT8 *Buffer = static_cast<UINT8 *>(AllocateZeroPool(UINTN(Size) * Count));
    *Entries = reinterpret_cast<EFI_ARP_FIND_DATA *>(Buffer);
    if (Buffer == NULL) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      LIST_FOR_EACH(Entry, &Service->Cache) {
        ARP_CACHE_ENTRY *E = RecordFromMember(Entry, &ARP_CACHE_ENTRY::Link);
        if (!EntryMatches(Instance, E, BySwAddress, Address)) {
          continue;
        }
        EFI_ARP_FIND_DATA Data = {};
        Data.Size = Size;
        Data.DenyFlag = E->Deny;
        Data.StaticFlag = E->Static;
        Data.HwAddressType = Service->SnpMode.IfType == 0 ? 1 : Service->SnpMode.IfType;
        Data.SwAddressType = E->SwType;
        // The lengths are those of the calling child and the link, not of the entry. An address
        // the entry lacks, as in a deny entry, shows as zeros from the zeroed buffer.
        Data.SwAddressLength = UINT8(SwLength);
        Data.HwAddressLength = UINT8(Hw);
        CopyMem(Buffer, &Data, sizeof(Data));
        // The protocol address, then the hardware address, follow the record.
        CopyMem(Buffer + sizeof(Data), E->SwAddress, E->SwLength <= SwLength ? E->SwLength : SwLength);
        CopyMem(Buffer + sizeof(Data) + SwLength, E->HwAddress, E->HwLength <= Hw ? E->HwLength : Hw);
        Buffer += Size;
      }
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// Removes the cache entries Match selects; EFI_NOT_FOUND when none did.
template <typename MATCH>
EFI_STATUS RemoveWhere(ARP_SERVICE *Service, MATCH Match) {
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  UINTN Count = 0;
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  // RemoveEntry frees the current entry, so the next one must be fetched beforehand.
  LIST_FOR_EACH_SAFE(Entry, Next, &Service->Cache) {
    ARP_CACHE_ENTRY *E = RecordFromMember(Entry, &ARP_CACHE_ENTRY::Link);
    if (Match(E)) {
      RemoveEntry(Service, E);
      Count++;
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Count != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// The cache belongs to the service, so this removes entries for its other children too. A NULL
// address removes everything, static and deny entries included.
EFI_STATUS EFIAPI ArpDelete(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, VOID *AddressBuffer) {
  ARP_INSTANCE *Instance;
  EFI_STATUS Checked = ConfiguredInstance(This, &Instance);
  if (EFI_ERROR(Checked)) {
    return Checked;
  }
  const UINT8 *Address = static_cast<const UINT8 *>(AddressBuffer);
  return RemoveWhere(Instance->Service, [&](ARP_CACHE_ENTRY *E) { return EntryMatches(Instance, E, BySwAddress, Address); });
}

EFI_STATUS EFIAPI ArpFlush(EFI_ARP_PROTOCOL *This) {
  ARP_INSTANCE *Instance;
  EFI_STATUS Checked = ConfiguredInstance(This, &Instance);
  if (EFI_ERROR(Checked)) {
    return Checked;
  }
  // Only learnt and timed entries go; static and deny entries stay until ArpDelete removes them.
  return RemoveWhere(Instance->Service, [](ARP_CACHE_ENTRY *E) { return !E->Static && !E->Deny; });
}

// Answers at once from the broadcast and multicast rules, the child's own address or the cache.
// Otherwise it returns EFI_NOT_READY and starts or joins a resolution, whose end signals
// ResolvedEvent. TargetHwAddress must stay valid until then.
EFI_STATUS EFIAPI ArpRequest(EFI_ARP_PROTOCOL *This, VOID *TargetSwAddress, EFI_EVENT ResolvedEvent, VOID *TargetHwAddress) {
  if (This == NULL || TargetSwAddress == NULL || TargetHwAddress == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_INSTANCE *Instance;
  EFI_STATUS Checked = ConfiguredInstance(This, &Instance);
  if (EFI_ERROR(Checked)) {
    return Checked;
  }
  ARP_SERVICE *Service = Instance->Service;
  UINT16 SwType = Instance->Config.SwAddressType;
  UINT8 SwLength = Instance->Config.SwAddressLength;
  UINT8 Hw = HwLength(Service);
  const UINT8 *Sw = static_cast<const UINT8 *>(TargetSwAddress);
  UINT8 *HwOut = static_cast<UINT8 *>(TargetHwAddress);
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  // Also serves as the marker for "nothing decided yet": only if it is still EFI_NOT_READY further
  // down is a resolution started.
  EFI_STATUS Status = EFI_NOT_READY;
  const UINT8 *Known = NULL;
  EFI_MAC_ADDRESS Mapped = {};
  // IPv4 broadcast and multicast addresses have no single owner to answer a request, so their link
  // addresses are worked out instead.
  if (SwType == 0x0800 && SwLength == 4) {
    if (Sw[0] == 0xFF && Sw[1] == 0xFF && Sw[2] == 0xFF && Sw[3] == 0xFF) {
      Known = Service->SnpMode.BroadcastAddress.Addr;
    } else if ((Sw[0] & 0xF0) == 0xE0) {
      EFI_IP_ADDRESS Group = {};
      CopyMem(Group.v4.Addr, Sw, 4);
      if (!EFI_ERROR(Service->Mnp->McastIpToMac(Service->Mnp, FALSE, &Group, &Mapped))) {
        Known = Mapped.Addr;
      }
    }
  }
  // No one else would answer for the child's own address, so the interface's current address is
  // given.
  if (Known == NULL && CompareMem(Sw, Instance->Station, SwLength) == 0) {
    Known = Service->SnpMode.CurrentAddress.Addr;
  }
  ARP_CACHE_ENTRY *E = NULL;
  if (Known == NULL && FindBySw(Service, SwType, SwLength, Sw, TRUE) != NULL) {
    Status = EFI_ACCESS_DENIED;
  } else if (Known == NULL && (E = FindBySw(Service, SwType, SwLength, Sw, FALSE)) != NULL) {
    Known = E->HwAddress;
  }
  if (Known != NULL) {
    CopyMem(HwOut, Known, Hw);
    // The event is signalled for an immediate answer too, so a caller can rely on it alone. It
    // comes after the copy so that the notify finds the address in place.
    if (ResolvedEvent != NULL) {
      gBS->SignalEvent(ResolvedEvent);
    }
    Status = EFI_SUCCESS;
  } else if (Status == EFI_NOT_READY) {
    // Cleared now because SignalWaiter leaves the buffer alone on failure: zeros after the event
    // mean there was no answer.
    ZeroMem(HwOut, Hw);
    ARP_PENDING *Pending = FindPending(Service, SwType, SwLength, Sw);
    if (Pending == NULL) {
      if (Service->PendingCount >= PcdArpMaxPendingRequests) {
        Status = EFI_OUT_OF_RESOURCES;
      } else if ((Pending = AllocateZeroRecord<ARP_PENDING>()) == NULL) {
        Status = EFI_OUT_OF_RESOURCES;
      } else {
        Pending->SwType = SwType;
        Pending->SwLength = SwLength;
        CopyMem(Pending->SwAddress, Sw, SwLength);
        Pending->Asker = Instance;
        Pending->RetriesLeft = Instance->Config.RetryCount;
        Pending->RetryTimeOut = Instance->Config.RetryTimeOut;
        // The first request goes out right away, and this is when the timer sends the second. With
        // Clock at 3000000 and the default 10000000, that is at 13000000.
        Pending->NextTry = Service->Clock + Pending->RetryTimeOut;
        InitializeListHead(&Pending->Waiters);
        InsertTailList(&Service->Pending, &Pending->Link);
        Service->PendingCount++;
        // The record is on the Pending list before the request leaves, so the reply finds it.
        ArpSendRequest(Service, Pending);
      }
    }
    // Without an event there is no waiter. The resolution still runs and fills the cache, and the
    // caller can ask again later.
    if (Pending != NULL && ResolvedEvent != NULL) {
      BOOLEAN Already = FALSE;
      LIST_ENTRY *Entry;
      LIST_FOR_EACH(Entry, &Pending->Waiters) {
        ARP_WAITER *Waiter = RecordFromMember(Entry, &ARP_WAITER::Link);
        if (Waiter->Instance == Instance && Waiter->Event == ResolvedEvent) {
          // The same child asking again with the same event replaces its buffer instead of adding
          // a waiter, so one resolution signals that event once.
          Waiter->HwBuffer = HwOut;
          Already = TRUE;
        }
      }
      if (!Already) {
        ARP_WAITER *Waiter = AllocateZeroRecord<ARP_WAITER>();
        if (Waiter == NULL) {
          Status = EFI_OUT_OF_RESOURCES;
        } else {
          Waiter->Instance = Instance;
          Waiter->Event = ResolvedEvent;
          Waiter->HwBuffer = HwOut;
          InsertTailList(&Pending->Waiters, &Waiter->Link);
        }
      }
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// Ends this child's waits that match. A NULL address stands for all of them and a NULL event for
// any event; waits of other children for the same address go on.
EFI_STATUS EFIAPI ArpCancel(EFI_ARP_PROTOCOL *This, VOID *TargetSwAddress, EFI_EVENT ResolvedEvent) {
  ARP_INSTANCE *Instance;
  EFI_STATUS Checked = ConfiguredInstance(This, &Instance);
  if (EFI_ERROR(Checked)) {
    return Checked;
  }
  ARP_SERVICE *Service = Instance->Service;
  UINT8 SwLength = Instance->Config.SwAddressLength;
  const UINT8 *Sw = static_cast<const UINT8 *>(TargetSwAddress);
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  UINTN Count = 0;
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Entry, Next, &Service->Pending) {
    ARP_PENDING *Pending = RecordFromMember(Entry, &ARP_PENDING::Link);
    if (Pending->SwType != Instance->Config.SwAddressType || Pending->SwLength != SwLength ||
        (Sw != NULL && CompareMem(Pending->SwAddress, Sw, SwLength) != 0)) {
      continue;
    }
    LIST_ENTRY *W;
    LIST_ENTRY *WNext;
    LIST_FOR_EACH_SAFE(W, WNext, &Pending->Waiters) {
      ARP_WAITER *Waiter = RecordFromMember(W, &ARP_WAITER::Link);
      if (Waiter->Instance == Instance && (ResolvedEvent == NULL || Waiter->Event == ResolvedEvent)) {
        // The event is signalled but no address is copied, so the caller finds the zeros
        // ArpRequest put in its buffer.
        SignalWaiter(Waiter, NULL, 0);
        Count++;
      }
    }
    if (IsListEmpty(&Pending->Waiters) && (Count != 0 || (ResolvedEvent == NULL && Pending->Asker == Instance))) {
      // A resolution asked for without an event has no waiter to count. Counting it here lets the
      // call report success instead of EFI_NOT_FOUND.
      if (ResolvedEvent == NULL && Pending->Asker == Instance && Count == 0) {
        Count++;
      }
      EndPending(Service, Pending, NULL);
    }
  }
  gBS->RestoreTPL(OldTpl);
  // Runs deferred calls that the signalled events may have queued before returning to the caller.
  // This comes after the TPL is restored, since the calls are queued for TPL_CALLBACK.
  ArpDispatchDpc();
  return Count != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace

// Expects a zeroed record, as the child must start unconfigured. ArpCreateChild sets the handle
// and the link afterwards.
VOID ArpInitializeInstance(ARP_SERVICE *Service, ARP_INSTANCE *Instance) {
  Instance->Signature = ARP_INSTANCE_SIGNATURE;
  Instance->Service = Service;
  Instance->Arp.Configure = ArpConfigure;
  Instance->Arp.Add = ArpAdd;
  Instance->Arp.Find = ArpFind;
  Instance->Arp.Delete = ArpDelete;
  Instance->Arp.Flush = ArpFlush;
  Instance->Arp.Request = ArpRequest;
  Instance->Arp.Cancel = ArpCancel;
}

// Callers hold TPL_CALLBACK, since the pending list is changed here. The child's cache entries
// stay, as the cache is shared.
VOID ArpResetInstance(ARP_INSTANCE *Instance) {
  ARP_SERVICE *Service = Instance->Service;
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Entry, Next, &Service->Pending) {
    ARP_PENDING *Pending = RecordFromMember(Entry, &ARP_PENDING::Link);
    LIST_ENTRY *W;
    LIST_ENTRY *WNext;
    LIST_FOR_EACH_SAFE(W, WNext, &Pending->Waiters) {
      ARP_WAITER *Waiter = RecordFromMember(W, &ARP_WAITER::Link);
      if (Waiter->Instance == Instance) {
        SignalWaiter(Waiter, NULL, 0);
      }
    }
    // Other children may still wait for this address, so another child's station address takes
    // over the requests. AnotherAsker gives NULL when none fits.
    if (Pending->Asker == Instance) {
      Pending->Asker = AnotherAsker(Service, Instance, Pending->SwType, Pending->SwLength);
    }
    if (Pending->Asker == NULL || IsListEmpty(&Pending->Waiters)) {
      EndPending(Service, Pending, NULL);
    }
  }
  // Cleared only after the loop, so the child still has its configuration while its waiters are
  // signalled.
  Instance->Configured = FALSE;
  ZeroMem(&Instance->Config, sizeof(Instance->Config));
  ZeroMem(Instance->Station, sizeof(Instance->Station));
}

// Each step takes the first record until none is left, because EndPending and RemoveEntry unlink
// and free what they are given.
VOID ArpCleanService(ARP_SERVICE *Service) {
  while (!IsListEmpty(&Service->Pending)) {
    EndPending(Service, RecordFromMember(GetFirstNode(&Service->Pending), &ARP_PENDING::Link), NULL);
  }
  while (!IsListEmpty(&Service->Cache)) {
    RemoveEntry(Service, RecordFromMember(GetFirstNode(&Service->Cache), &ARP_CACHE_ENTRY::Link));
  }
}

EFI_STATUS ArpStartReceiving(ARP_SERVICE *Service) {
  if (Service->RxPosted || Service->Stopping) {
    return EFI_SUCCESS;
  }
  // Set before Receive is called, because the token may complete before Receive returns, and the
  // handler's clearing of the flag must not be overwritten afterwards.
  Service->RxPosted = TRUE;
  Service->RxToken.Status = EFI_NOT_READY;
  Service->RxToken.Packet.RxData = NULL;
  EFI_STATUS Status = Service->Mnp->Receive(Service->Mnp, &Service->RxToken);
  if (EFI_ERROR(Status)) {
    Service->RxPosted = FALSE;
  }
  return Status;
}

VOID EFIAPI ArpRxNotify(EFI_EVENT Event, VOID *Context) {
  ARP_SERVICE *Service = static_cast<ARP_SERVICE *>(Context);
  if (Service == NULL || Service->Stopping) {
    if (Service != NULL) {
      Service->RxPosted = FALSE;
    }
    return;
  }
  if (Service->RxDirect) {
    // No deferred calls on this platform: the event runs at TPL_CALLBACK
    // and the work is done here.
    ArpRxDpc(Service);
  } else if (EFI_ERROR(ArpQueueDpc(ArpRxDpc, Service))) {
    // No room to defer the work: the frame is dropped and the timer posts
    // the next receive.
    if (Service->RxToken.Status == EFI_SUCCESS && Service->RxToken.Packet.RxData != NULL) {
      gBS->SignalEvent(Service->RxToken.Packet.RxData->RecycleEvent);
    }
    Service->RxToken.Packet.RxData = NULL;
    Service->RxPosted = FALSE;
  }
}

// The service's only clock: each tick repeats or ends due requests, removes expired entries and
// makes sure a receive is posted.
VOID EFIAPI ArpTimerNotify(EFI_EVENT Event, VOID *Context) {
  ARP_SERVICE *Service = static_cast<ARP_SERVICE *>(Context);
  if (Service == NULL || Service->Signature != ARP_SERVICE_SIGNATURE || Service->Stopping) {
    return;
  }
  // Time advances in steps of 100 ms, so all deadlines are met to the tick: a retry time-out of
  // 10000000 is ten ticks.
  Service->Clock += PcdArpTimerPeriod;
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Entry, Next, &Service->Pending) {
    ARP_PENDING *Pending = RecordFromMember(Entry, &ARP_PENDING::Link);
    if (Service->Clock < Pending->NextTry) {
      continue;
    }
    // With the default 2 retries, requests go out at 0, 1 and 2 s. At 3 s none is left, and the
    // waiters are signalled with their buffers still zero.
    if (Pending->RetriesLeft == 0 || Pending->Asker == NULL) {
      Service->Stats.ResolutionsFailed++;
      EndPending(Service, Pending, NULL);
      continue;
    }
    Pending->RetriesLeft--;
    Pending->NextTry = Service->Clock + Pending->RetryTimeOut;
    ArpSendRequest(Service, Pending);
  }
  LIST_FOR_EACH_SAFE(Entry, Next, &Service->Cache) {
    ARP_CACHE_ENTRY *E = RecordFromMember(Entry, &ARP_CACHE_ENTRY::Link);
    // Static and deny entries also carry an Expires value, but it means nothing, so the flags must
    // be tested.
    if (!E->Static && !E->Deny && E->Expires <= Service->Clock) {
      RemoveEntry(Service, E);
    }
  }
  // Keep a receive posted even if an earlier post failed for lack of memory.
  ArpStartReceiving(Service);
}

// Finds the service from its embedded statistics member, as This is all the caller has. The
// signature test turns down a record that is not a live service; size handling is left to
// LinkStatsCopy.
EFI_STATUS EFIAPI ArpGetStats(ARP_STATS_PROTOCOL *This, UINTN *Size, ARP_STATS *Stats) {
  if (This == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_SERVICE *Service = RecordFromMember(This, &ARP_SERVICE::StatsProtocol);
  if (Service->Signature != ARP_SERVICE_SIGNATURE) {
    return EFI_INVALID_PARAMETER;
  }
  return LinkStatsCopy(&Service->Stats, sizeof(Service->Stats), Size, Stats);
}
