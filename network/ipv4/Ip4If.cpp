// Link interfaces over the service's MNP child and an ARP child each.
#include "network/ipv4/Ip4If.h"

#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/List.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "network/ipv4/Ip4Impl.h"
#include "network/lib/NetFreeList.h"

// ---------------------------------------------------------------------------
// Tokens

static VOID EFIAPI Ip4OnFrameSent(EFI_EVENT Event, VOID *Context) {
  // Runs at TPL_NOTIFY when MNP signals the token's event, so it does no more than queue the real
  // work for TPL_CALLBACK, where completions may run client code. Context is the token itself,
  // fixed when the event was created.
  DpcQueue(TPL_CALLBACK, Ip4FrameSentHandler, Context);
}

static VOID EFIAPI Ip4OnArpResolved(EFI_EVENT Event, VOID *Context) {
  DpcQueue(TPL_CALLBACK, Ip4ArpResolvedHandler, Context);
}

static VOID EFIAPI Ip4OnFrameReceived(EFI_EVENT Event, VOID *Context) {
  DpcQueue(TPL_CALLBACK, Ip4FrameReceivedHandler, Context);
}

// Send tokens with room for up to this many fragments are kept for reuse
// (a datagram's header block and a client's fragments, or a fragment of a
// larger one); larger ones are allocated for their frame and freed after.
constexpr UINT32 IP4_CACHED_TX_FRAGMENTS = 4;
// Frames one service holds at once in steady state: the receive tokens of
// the fragments of the largest datagram (45 over Ethernet) stay with their
// frames until it is reassembled and delivered.
constexpr UINTN IP4_CACHED_LINK_TOKENS = 64;

// Clean-up function for the send token list. A kept token carries its event from one use to the
// next, so the event is closed when the record itself is given up, not after each frame.
static VOID Ip4CloseTxTokenEvent(VOID *Record) {
  gBS->CloseEvent(static_cast<IP4_LINK_SEND_TOKEN *>(Record)->LinkToken.Event);
}

static VOID Ip4CloseRxTokenEvent(VOID *Record) {
  gBS->CloseEvent(static_cast<IP4_LINK_RECV_TOKEN *>(Record)->LinkToken.Event);
}

static NET_FREE_LIST mIp4SendTokens = {nullptr, 0, IP4_CACHED_LINK_TOKENS, 0, Ip4CloseTxTokenEvent};
static NET_FREE_LIST mIp4RecvTokens = {nullptr, 0, IP4_CACHED_LINK_TOKENS, 0, Ip4CloseRxTokenEvent};

VOID Ip4FreeListsStart() {
  NetBufferCacheStart();
  NetFreeListStart(&mIp4SendTokens);
  NetFreeListStart(&mIp4RecvTokens);
  Ip4WrapListsStart();
}

// Takes the lists down in the reverse order of Ip4FreeListsStart; a list added to one belongs at
// the mirrored place in the other.
VOID Ip4FreeListsStop() {
  Ip4WrapListsStop();
  NetFreeListStop(&mIp4RecvTokens);
  NetFreeListStop(&mIp4SendTokens);
  NetBufferCacheStop();
}

VOID Ip4FreeListsFlush() {
  Ip4WrapListsFlush();
  NetFreeListFlush(&mIp4RecvTokens);
  NetFreeListFlush(&mIp4SendTokens);
  NetBufferCacheFlush();
}

// A send token with its event and room for Count fragments: a kept one,
// or a new one.
static IP4_LINK_SEND_TOKEN *Ip4NewLinkTxToken(UINT32 Count) {
  // Every small token is allocated with the same room, so whichever one the list hands back fits
  // any small frame.
  BOOLEAN Small = Count <= IP4_CACHED_TX_FRAGMENTS;
  IP4_LINK_SEND_TOKEN *Token = Small ? static_cast<IP4_LINK_SEND_TOKEN *>(NetFreeListTake(&mIp4SendTokens)) : nullptr;
  if (Token != nullptr) {
    return Token;
  }
  UINT32 Room = Small ? IP4_CACHED_TX_FRAGMENTS : Count;
  // The record already holds one fragment entry, hence Room - 1. A frame of 2 fragments gets room
  // for 4 (3 extra entries) and can be kept later; one of 6 gets exactly 6 (5 extra).
  UINTN Size = sizeof(IP4_LINK_SEND_TOKEN) + sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA) * (Room - 1);
  Token = static_cast<IP4_LINK_SEND_TOKEN *>(AllocatePool(Size));
  if (Token == nullptr) {
    return nullptr;
  }
  // Set at allocation and left alone afterwards: Ip4FreeLinkTxToken decides by it whether the
  // token goes back to the list.
  Token->FragmentRoom = Room;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Ip4OnFrameSent, Token, &Token->LinkToken.Event))) {
    FreePool(Token);
    return nullptr;
  }
  return Token;
}

// Gives back the token but not its packet, which the token merely borrows. The cleared signature
// lets the ASSERT in Ip4FrameSentHandler catch a token that is handled after its release.
static VOID Ip4FreeLinkTxToken(IP4_LINK_SEND_TOKEN *Token) {
  Token->Signature = 0;
  if (Token->FragmentRoom <= IP4_CACHED_TX_FRAGMENTS) {
    NetFreeListPut(&mIp4SendTokens, Token);
  } else {
    NetFreeListDrop(&mIp4SendTokens, Token);
  }
}

// Builds the MNP transmit request for Packet without sending it; the destination MAC stays zero
// until the caller or ARP fills it in. Null means nothing was kept and Completion will not run. No
// reference is taken on Packet, so it must stay alive until Completion is called.
static IP4_LINK_SEND_TOKEN *Ip4WrapLinkTxToken(IP4_LINK_INTERFACE *Interface, IP4_INSTANCE *IpInstance,
                                               NET_BUFFER *Packet, IP4_FRAME_DONE Completion, VOID *Context) {
  UINT32 Count = Packet->BlockOpNum;
  // MNP's FragmentCount is 16 bits wide, so a larger count would be cut off below; a packet with
  // no blocks has nothing to send.
  if (Count == 0 || Count > 0xFFFF) {
    return nullptr;
  }
  IP4_LINK_SEND_TOKEN *Token = Ip4NewLinkTxToken(Count);
  if (Token == nullptr) {
    return nullptr;
  }
  Token->Signature = IP4_FRAME_TX_SIGNATURE;
  InitializeListHead(&Token->Link);
  Token->Interface = Interface;
  Token->IpInstance = IpInstance;
  Token->Completion = Completion;
  Token->Packet = Packet;
  Token->Context = Context;
  ZeroMem(&Token->DstMac, sizeof(Token->DstMac));
  CopyMem(&Token->SrcMac, &Interface->StationMac, sizeof(Token->SrcMac));

  EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData = &Token->LinkTxData;
  // These point into the token, so a MAC written into DstMac after an ARP wait is what MNP sees at
  // transmit time.
  TxData->DestinationAddress = &Token->DstMac;
  TxData->SourceAddress = &Token->SrcMac;
  TxData->ProtocolType = IP4_ETHER_PROTO;
  TxData->DataLength = Packet->TotalSize;
  // A zero header length tells MNP that the data starts at the IP header and that it must build
  // the link header from the addresses and protocol type above.
  TxData->HeaderLength = 0;
  // Count goes in as the room in the table and comes back as the entries filled. The cast needs
  // NET_EXT_FRAGMENT and MNP's fragment entry to share one layout.
  EFI_STATUS Status = NetBufferToExternal(Packet, reinterpret_cast<NET_EXT_FRAGMENT *>(TxData->FragmentTable), &Count);
  if (EFI_ERROR(Status)) {
    Ip4FreeLinkTxToken(Token);
    return nullptr;
  }
  TxData->FragmentCount = UINT16(Count);

  Token->LinkToken.Status = EFI_NOT_READY;
  Token->LinkToken.Packet.TxData = TxData;
  return Token;
}

// An entry on no list points to itself, so unlinking twice is harmless. Release relies on this: it
// detaches frames whose sent handler will unlink them again later.
static VOID Ip4UnlinkToken(LIST_ENTRY *Link) {
  if (!IsListEmpty(Link)) {
    RemoveEntryList(Link);
    InitializeListHead(Link);
  }
}

// Ends an ARP queue: every frame still waiting completes with IoStatus.
static VOID Ip4FreeArpQue(IP4_ARP_QUEUE *ArpQue, EFI_STATUS IoStatus) {
  while (!IsListEmpty(&ArpQue->Frames)) {
    IP4_LINK_SEND_TOKEN *Token = RecordFromMember(ArpQue->Frames.ForwardLink, &IP4_LINK_SEND_TOKEN::Link);
    // Off the queue before the completion runs, so nothing the completion does can meet this token
    // on a list.
    Ip4UnlinkToken(&Token->Link);
    Token->Completion(Token->IpInstance, Token->Packet, IoStatus, 0, Token->Context);
    Ip4FreeLinkTxToken(Token);
  }
  gBS->CloseEvent(ArpQue->ResolvedEvent);
  FreePool(ArpQue);
}

// DestIp is in network byte order, because TargetAddress is passed to ARP by pointer as it stands.
// The caller puts the queue on the interface's list.
static IP4_ARP_QUEUE *Ip4CreateArpQue(IP4_LINK_INTERFACE *Interface, UINT32 DestIp) {
  IP4_ARP_QUEUE *ArpQue = static_cast<IP4_ARP_QUEUE *>(AllocatePool(sizeof(IP4_ARP_QUEUE)));
  if (ArpQue == nullptr) {
    return nullptr;
  }
  ArpQue->Signature = IP4_FRAME_ARP_SIGNATURE;
  InitializeListHead(&ArpQue->Link);
  InitializeListHead(&ArpQue->Frames);
  ArpQue->Interface = Interface;
  ArpQue->TargetAddress = DestIp;
  // Ip4ArpResolvedHandler takes a MAC that is still all zero as a failed or cancelled resolution,
  // so it has to start out that way.
  ZeroMem(&ArpQue->TargetMac, sizeof(ArpQue->TargetMac));
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Ip4OnArpResolved, ArpQue, &ArpQue->ResolvedEvent))) {
    FreePool(ArpQue);
    return nullptr;
  }
  return ArpQue;
}

// ---------------------------------------------------------------------------
// Interface life

IP4_LINK_INTERFACE *Ip4InterfaceCreate(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, EFI_HANDLE Controller, EFI_HANDLE Image) {
  if (Mnp == nullptr) {
    return nullptr;
  }
  IP4_LINK_INTERFACE *Interface = AllocateZeroRecord<IP4_LINK_INTERFACE>();
  if (Interface == nullptr) {
    return nullptr;
  }
  Interface->Signature = IP4_INTERFACE_SIGNATURE;
  InitializeListHead(&Interface->Link);
  Interface->RefCnt = 1;
  Interface->Configured = FALSE;
  Interface->Controller = Controller;
  Interface->Image = Image;
  Interface->Mnp = Mnp;
  InitializeListHead(&Interface->ArpQues);
  InitializeListHead(&Interface->SentFrames);
  InitializeListHead(&Interface->IpInstances);

  EFI_SIMPLE_NETWORK_MODE SnpMode;
  ZeroMem(&SnpMode, sizeof(SnpMode));
  // An MNP that is not started yet still reports the link mode.
  EFI_STATUS Status = Mnp->GetModeData(Mnp, nullptr, &SnpMode);
  if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) {
    FreePool(Interface);
    return nullptr;
  }
  CopyMem(&Interface->StationMac, &SnpMode.CurrentAddress, sizeof(EFI_MAC_ADDRESS));
  CopyMem(&Interface->BroadcastMac, &SnpMode.BroadcastAddress, sizeof(EFI_MAC_ADDRESS));
  // Bounds the loop over the MAC bytes in Ip4ArpResolvedHandler, so a size larger than the address
  // array is cut to it. Ethernet gives 6.
  Interface->MacLength = Min<UINT32>(SnpMode.HwAddressSize, sizeof(EFI_MAC_ADDRESS));
  return Interface;
}

// Copes with a half-built state: when opening the ARP protocol failed there is a handle but no
// Arp, and only the child is destroyed. The protocol is closed first, since it is held open on the
// child about to go. Does nothing without a child.
static VOID Ip4InterfaceDropArp(IP4_LINK_INTERFACE *Interface) {
  if (Interface->ArpHandle == nullptr) {
    return;
  }
  if (Interface->Arp != nullptr) {
    gBS->CloseProtocol(Interface->ArpHandle, &gEfiArpProtocolGuid, Interface->Image, Interface->Controller);
    Interface->Arp = nullptr;
  }
  NetServiceChildDestroy(Interface->Controller, Interface->Image, &gEfiArpServiceBindingProtocolGuid,
                         Interface->ArpHandle);
  Interface->ArpHandle = nullptr;
}

// Address and SubnetMask are in host byte order. Each call discards the previous ARP child and
// makes a new one, so queries to the old child must not be outstanding in a caller's hands.
EFI_STATUS Ip4InterfaceSetAddress(IP4_LINK_INTERFACE *Interface, UINT32 Address, UINT32 SubnetMask) {
  // The address may come from a server's reply: refuse what cannot be a
  // station address rather than compute broadcasts from it.
  UINTN Prefix = NetMaskLength(SubnetMask);
  UINTN Class = NetAddressClass(Address);
  if (Prefix > 32 || Class > 3) {
    return EFI_INVALID_PARAMETER;
  }

  Interface->Address = Address;
  Interface->SubnetMask = SubnetMask;
  Interface->SubnetBroadcast = Address | ~SubnetMask;
  UINT32 NetMask = NetPrefixMasks[Min<UINTN>(Prefix, 8 * Class)];
  Interface->NetBroadcast = Address | ~NetMask;

  Ip4InterfaceDropArp(Interface);

  // Without an address there is nothing for ARP to answer for. The interface still counts as
  // configured: broadcast and multicast can go out, while a unicast send gets EFI_NO_MAPPING from
  // Ip4InterfaceSend for want of Arp.
  if (Address == IP4_ALLZERO_ADDRESS) {
    Interface->Configured = TRUE;
    return EFI_SUCCESS;
  }

  EFI_STATUS Status = NetServiceChildCreate(Interface->Controller, Interface->Image, &gEfiArpServiceBindingProtocolGuid,
                                            &Interface->ArpHandle);
  if (EFI_ERROR(Status)) {
    Interface->ArpHandle = nullptr;
    return Status;
  }
  VOID *Arp = nullptr;
  Status = gBS->OpenProtocol(Interface->ArpHandle, &gEfiArpProtocolGuid, &Arp, Interface->Image, Interface->Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Ip4InterfaceDropArp(Interface);
    return Status;
  }
  Interface->Arp = static_cast<EFI_ARP_PROTOCOL *>(Arp);

  UINT32 StationAddress = HTONL(Address);
  EFI_ARP_CONFIG_DATA ArpConfig = {};
  ArpConfig.SwAddressType = IP4_ETHER_PROTO;
  ArpConfig.SwAddressLength = 4;
  ArpConfig.StationAddress = &StationAddress;
  // Zero leaves the timeouts and the retry count to the ARP driver's defaults.
  ArpConfig.EntryTimeOut = 0;
  ArpConfig.RetryCount = 0;
  ArpConfig.RetryTimeOut = 0;
  Status = Interface->Arp->Configure(Interface->Arp, &ArpConfig);
  if (EFI_ERROR(Status)) {
    Ip4InterfaceDropArp(Interface);
    return Status;
  }
  Interface->Configured = TRUE;
  return EFI_SUCCESS;
}

BOOLEAN Ip4IsInstanceFrame(IP4_LINK_SEND_TOKEN *Frame, VOID *Context) { return Frame->IpInstance == Context; }

// Frames the service sends for itself carry no instance.
static BOOLEAN Ip4IsServiceFrame(IP4_LINK_SEND_TOKEN *Frame, VOID *Context) { return Frame->IpInstance == nullptr; }

// Ends the frames FrameToCancel picks, or all of them when it is null, in three passes: frames
// waiting for ARP, queues thereby left empty, then frames already with MNP. The first pass
// completes frames directly with IoStatus; in the last, the status comes from MNP.
VOID Ip4InterfaceCancel(IP4_LINK_INTERFACE *Interface, EFI_STATUS IoStatus, IP4_FRAME_TO_CANCEL FrameToCancel,
                        VOID *Context) {
  // Completions run user code and dispatch deferred calls, which may end
  // other frames and queues: work items are therefore moved to a local list
  // first and taken from its head one at a time.
  LIST_ENTRY Pending;
  InitializeListHead(&Pending);
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  LIST_FOR_EACH(Entry, &Interface->ArpQues) {
    IP4_ARP_QUEUE *ArpQue = RecordFromMember(Entry, &IP4_ARP_QUEUE::Link);
    LIST_FOR_EACH_SAFE(Entry, Next, &ArpQue->Frames) {
      IP4_LINK_SEND_TOKEN *Token = RecordFromMember(Entry, &IP4_LINK_SEND_TOKEN::Link);
      if (FrameToCancel == nullptr || FrameToCancel(Token, Context)) {
        RemoveEntryList(Entry);
        InsertTailList(&Pending, Entry);
      }
    }
    // The inner loop used Entry for the frames, so it is put back on the queue for the outer loop
    // to step on.
    Entry = &ArpQue->Link;
  }
  while (!IsListEmpty(&Pending)) {
    IP4_LINK_SEND_TOKEN *Token = RecordFromMember(Pending.ForwardLink, &IP4_LINK_SEND_TOKEN::Link);
    Ip4UnlinkToken(&Token->Link);
    Token->Completion(Token->IpInstance, Token->Packet, IoStatus, 0, Token->Context);
    Ip4FreeLinkTxToken(Token);
  }

  // Queues left without frames are cancelled; ARP signals their events and
  // the resolved handler releases them.
  LIST_FOR_EACH_SAFE(Entry, Next, &Interface->ArpQues) {
    IP4_ARP_QUEUE *ArpQue = RecordFromMember(Entry, &IP4_ARP_QUEUE::Link);
    if (IsListEmpty(&ArpQue->Frames)) {
      RemoveEntryList(Entry);
      InsertTailList(&Pending, Entry);
    }
  }
  while (!IsListEmpty(&Pending)) {
    IP4_ARP_QUEUE *ArpQue = RecordFromMember(Pending.ForwardLink, &IP4_ARP_QUEUE::Link);
    // Back on the interface's list before the cancel, because the resolved handler unlinks and
    // frees the queue. If ARP does not signal, the queue stays where Ip4InterfaceRelease will find
    // it, and this loop still ends.
    RemoveEntryList(&ArpQue->Link);
    InsertTailList(&Interface->ArpQues, &ArpQue->Link);
    if (Interface->Arp != nullptr) {
      Interface->Arp->Cancel(Interface->Arp, &ArpQue->TargetAddress, ArpQue->ResolvedEvent);
    }
    // Runs the resolved handler just queued by the event.
    DpcDispatch();
  }

  LIST_FOR_EACH_SAFE(Entry, Next, &Interface->SentFrames) {
    IP4_LINK_SEND_TOKEN *Token = RecordFromMember(Entry, &IP4_LINK_SEND_TOKEN::Link);
    if (FrameToCancel == nullptr || FrameToCancel(Token, Context)) {
      RemoveEntryList(Entry);
      InsertTailList(&Pending, Entry);
    }
  }
  while (!IsListEmpty(&Pending)) {
    IP4_LINK_SEND_TOKEN *Token = RecordFromMember(Pending.ForwardLink, &IP4_LINK_SEND_TOKEN::Link);
    // As with the queues: the token returns to SentFrames first, so the loop advances even when
    // MNP does not complete it.
    RemoveEntryList(&Token->Link);
    InsertTailList(&Interface->SentFrames, &Token->Link);
    // MNP completes the token before Cancel returns; the sent handler
    // reports the aborted status and frees it.
    Interface->Mnp->Cancel(Interface->Mnp, &Token->LinkToken);
  }
}

VOID Ip4InterfaceCancelReceive(IP4_LINK_INTERFACE *Interface) {
  IP4_LINK_RECV_TOKEN *Token = Interface->ReceiveToken;
  if (Token == nullptr) {
    return;
  }
  // Holds off other TPL_CALLBACK work between clearing the pointer and cancelling, so no new
  // receive is posted in the middle. The token is not freed here; its received handler does that
  // with the status MNP sets.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  Interface->ReceiveToken = nullptr;
  Interface->Mnp->Cancel(Interface->Mnp, &Token->LinkToken);
  gBS->RestoreTPL(OldTpl);
}

// Drops one reference. The instance's own frames are cancelled every time, but service frames only
// with the last reference, since until then the interface is still in use.
EFI_STATUS Ip4InterfaceRelease(IP4_LINK_INTERFACE *Interface, IP4_INSTANCE *IpInstance) {
  ASSERT(Interface->RefCnt > 0);
  Ip4InterfaceCancel(Interface, EFI_ABORTED, Ip4IsInstanceFrame, IpInstance);
  if (--Interface->RefCnt > 0) {
    return EFI_SUCCESS;
  }
  Ip4InterfaceCancel(Interface, EFI_ABORTED, Ip4IsServiceFrame, nullptr);
  Ip4InterfaceCancelReceive(Interface);
  // The cancelled receive's handler reads the interface, so it has to run before the memory is
  // freed.
  DpcDispatch();

  // A link that did not give back what was cancelled must not be left
  // pointing into a freed interface: queues still here are ended now and
  // frames still with MNP are detached (they free themselves when MNP
  // completes them).
  while (!IsListEmpty(&Interface->ArpQues)) {
    IP4_ARP_QUEUE *ArpQue = RecordFromMember(Interface->ArpQues.ForwardLink, &IP4_ARP_QUEUE::Link);
    RemoveEntryList(&ArpQue->Link);
    Ip4FreeArpQue(ArpQue, EFI_ABORTED);
  }
  while (!IsListEmpty(&Interface->SentFrames)) {
    // Ip4FrameSentHandler works from the token alone and does not touch the interface, which is
    // what allows a detached frame to finish later.
    Ip4UnlinkToken(Interface->SentFrames.ForwardLink);
  }

  Ip4InterfaceDropArp(Interface);
  Ip4UnlinkToken(&Interface->Link);
  FreePool(Interface);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Sending

// Hands a token to MNP; it is listed first because MNP may complete it
// before Transmit returns.
static EFI_STATUS Ip4TransmitToken(IP4_LINK_INTERFACE *Interface, IP4_LINK_SEND_TOKEN *Token) {
  InsertTailList(&Interface->SentFrames, &Token->Link);
  EFI_STATUS Status = Interface->Mnp->Transmit(Interface->Mnp, &Token->LinkToken);
  if (EFI_ERROR(Status)) {
    // The token remains the caller's on failure: it is off the list but neither completed nor
    // freed.
    Ip4UnlinkToken(&Token->Link);
  }
  return Status;
}

// On EFI_SUCCESS the outcome arrives through Completion, including a later ARP failure; on an
// error Completion is not called and the packet stays with the caller. NextHop is in host byte
// order.
EFI_STATUS Ip4InterfaceSend(IP4_LINK_INTERFACE *Interface, IP4_INSTANCE *IpInstance, NET_BUFFER *Packet, UINT32 NextHop,
                            IP4_FRAME_DONE Completion, VOID *Context) {
  if (!Interface->Configured) {
    return EFI_NO_MAPPING;
  }
  IP4_LINK_SEND_TOKEN *Token = Ip4WrapLinkTxToken(Interface, IpInstance, Packet, Completion, Context);
  if (Token == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_STATUS Status;
  if (NextHop == IP4_ALLONE_ADDRESS) {
    CopyMem(&Token->DstMac, &Interface->BroadcastMac, sizeof(Token->DstMac));
  } else if (Ip4IsMulticast(NextHop)) {
    Status = Ip4GroupToMac(Interface->Mnp, NextHop, &Token->DstMac);
    if (EFI_ERROR(Status)) {
      Ip4FreeLinkTxToken(Token);
      return Status;
    }
  } else {
    if (Interface->Arp == nullptr) {
      Ip4FreeLinkTxToken(Token);
      return EFI_NO_MAPPING;
    }
    UINT32 Target = HTONL(NextHop);
    Status = Interface->Arp->Request(Interface->Arp, &Target, nullptr, &Token->DstMac);
    // The MAC is not known yet. Frames for one address share one queue, and so one ARP request.
    if (Status == EFI_NOT_READY) {
      LIST_ENTRY *Entry;
      LIST_FOR_EACH(Entry, &Interface->ArpQues) {
        IP4_ARP_QUEUE *ArpQue = RecordFromMember(Entry, &IP4_ARP_QUEUE::Link);
        if (ArpQue->TargetAddress == Target) {
          InsertTailList(&ArpQue->Frames, &Token->Link);
          return EFI_SUCCESS;
        }
      }
      IP4_ARP_QUEUE *ArpQue = Ip4CreateArpQue(Interface, Target);
      if (ArpQue == nullptr) {
        Ip4FreeLinkTxToken(Token);
        return EFI_OUT_OF_RESOURCES;
      }
      // The frame joins the queue after ARP has accepted the request. On failure Ip4FreeArpQue
      // thus finds an empty queue, and the caller gets the error once, as the return value, and
      // not through Completion as well.
      Status = Interface->Arp->Request(Interface->Arp, &ArpQue->TargetAddress, ArpQue->ResolvedEvent, &ArpQue->TargetMac);
      if (EFI_ERROR(Status) && Status != EFI_NOT_READY) {
        Ip4FreeArpQue(ArpQue, EFI_NO_MAPPING);
        Ip4FreeLinkTxToken(Token);
        return Status;
      }
      InsertHeadList(&ArpQue->Frames, &Token->Link);
      InsertHeadList(&Interface->ArpQues, &ArpQue->Link);
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(Status)) {
      Ip4FreeLinkTxToken(Token);
      return Status;
    }
  }

  Status = Ip4TransmitToken(Interface, Token);
  if (EFI_ERROR(Status)) {
    Ip4FreeLinkTxToken(Token);
  }
  return Status;
}

VOID EFIAPI Ip4FrameSentHandler(VOID *Context) {
  IP4_LINK_SEND_TOKEN *Token = static_cast<IP4_LINK_SEND_TOKEN *>(Context);
  ASSERT(Token->Signature == IP4_FRAME_TX_SIGNATURE);
  Ip4UnlinkToken(&Token->Link);
  Token->Completion(Token->IpInstance, Token->Packet, Token->LinkToken.Status, 0, Token->Context);
  Ip4FreeLinkTxToken(Token);
}

VOID EFIAPI Ip4ArpResolvedHandler(VOID *Context) {
  IP4_ARP_QUEUE *ArpQue = static_cast<IP4_ARP_QUEUE *>(Context);
  ASSERT(ArpQue->Signature == IP4_FRAME_ARP_SIGNATURE);
  IP4_LINK_INTERFACE *Interface = ArpQue->Interface;
  // Unlinked first, so that a completion which sends to the same address starts a new queue
  // instead of joining one about to be freed.
  Ip4UnlinkToken(&ArpQue->Link);

  BOOLEAN Resolved = FALSE;
  for (UINT32 Index = 0; Index < Interface->MacLength; Index++) {
    Resolved |= ArpQue->TargetMac.Addr[Index] != 0;
  }
  if (!Resolved) {
    Ip4FreeArpQue(ArpQue, EFI_NO_MAPPING);
    return;
  }

  // The binding is not cached here: the ARP cache is asked on every send.
  while (!IsListEmpty(&ArpQue->Frames)) {
    IP4_LINK_SEND_TOKEN *Token = RecordFromMember(ArpQue->Frames.ForwardLink, &IP4_LINK_SEND_TOKEN::Link);
    Ip4UnlinkToken(&Token->Link);
    CopyMem(&Token->DstMac, &ArpQue->TargetMac, sizeof(Token->DstMac));
    EFI_STATUS Status = Ip4TransmitToken(Interface, Token);
    if (EFI_ERROR(Status)) {
      // The send already returned EFI_SUCCESS when the frame was queued, so Completion is the one
      // way left to report this error.
      Token->Completion(Token->IpInstance, Token->Packet, Status, 0, Token->Context);
      Ip4FreeLinkTxToken(Token);
    }
  }
  // The queue is empty by now, so no frame is completed with this status.
  Ip4FreeArpQue(ArpQue, EFI_SUCCESS);
}

// ---------------------------------------------------------------------------
// Receiving

static VOID Ip4FreeFrameRxToken(IP4_LINK_RECV_TOKEN *Token) {
  Token->Signature = 0;
  NetFreeListPut(&mIp4RecvTokens, Token);
}

// Posts the interface's single receive; a second call before the first completes gets
// EFI_ALREADY_STARTED. On any error Completion is not called. After each frame the receive must be
// posted again, usually from the completion.
EFI_STATUS Ip4InterfaceReceive(IP4_LINK_INTERFACE *Interface, IP4_INSTANCE *IpInstance, IP4_FRAME_DONE Completion,
                               VOID *Context) {
  if (Interface->ReceiveToken != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  IP4_LINK_RECV_TOKEN *Token = static_cast<IP4_LINK_RECV_TOKEN *>(NetFreeListTake(&mIp4RecvTokens));
  if (Token == nullptr) {
    Token = AllocateZeroRecord<IP4_LINK_RECV_TOKEN>();
    if (Token == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Ip4OnFrameReceived, Token, &Token->LinkToken.Event))) {
      FreePool(Token);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  Token->Signature = IP4_FRAME_RX_SIGNATURE;
  Token->Interface = Interface;
  Token->IpInstance = IpInstance;
  Token->Completion = Completion;
  Token->Context = Context;
  Token->LinkToken.Status = EFI_NOT_READY;
  Token->LinkToken.Packet.RxData = nullptr;

  // Recorded before the call, because MNP may complete the token before Receive returns.
  Interface->ReceiveToken = Token;
  EFI_STATUS Status = Interface->Mnp->Receive(Interface->Mnp, &Token->LinkToken);
  if (EFI_ERROR(Status)) {
    Interface->ReceiveToken = nullptr;
    Ip4FreeFrameRxToken(Token);
  }
  return Status;
}

// Release function of the packet wrapped around a received frame: once the packet is done with,
// MNP gets its buffer back and the token becomes reusable. It needs no interface, so a packet may
// outlive the one it came from.
VOID EFIAPI Ip4ReturnFrame(VOID *Context) {
  IP4_LINK_RECV_TOKEN *Token = static_cast<IP4_LINK_RECV_TOKEN *>(Context);
  gBS->SignalEvent(Token->LinkToken.Packet.RxData->RecycleEvent);
  Ip4FreeFrameRxToken(Token);
}

VOID EFIAPI Ip4FrameReceivedHandler(VOID *Context) {
  IP4_LINK_RECV_TOKEN *Token = static_cast<IP4_LINK_RECV_TOKEN *>(Context);
  ASSERT(Token->Signature == IP4_FRAME_RX_SIGNATURE);
  IP4_LINK_INTERFACE *Interface = Token->Interface;
  // Cleared first so that the completion may post the next receive.
  if (Interface->ReceiveToken == Token) {
    Interface->ReceiveToken = nullptr;
  }

  EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = Token->LinkToken.Packet.RxData;
  // Copied out because the error paths free the token before calling the completion, which lets a
  // receive posted from there take the same token again.
  IP4_FRAME_DONE Completion = Token->Completion;
  IP4_INSTANCE *IpInstance = Token->IpInstance;
  VOID *CompletionContext = Token->Context;
  if (EFI_ERROR(Token->LinkToken.Status) || RxData == nullptr) {
    EFI_STATUS Status = EFI_ERROR(Token->LinkToken.Status) ? Token->LinkToken.Status : EFI_DEVICE_ERROR;
    Ip4FreeFrameRxToken(Token);
    Completion(IpInstance, nullptr, Status, 0, CompletionContext);
    return;
  }

  NET_EXT_FRAGMENT Fragment;
  Fragment.Len = RxData->DataLength;
  Fragment.Data = static_cast<UINT8 *>(RxData->PacketData);
  NET_BUFFER *Packet = nullptr;
  if (Fragment.Len != 0 && Fragment.Data != nullptr) {
    // The packet uses MNP's buffer without copying the frame, and from here on owns the token
    // through Ip4ReturnFrame; the success path therefore does not free it.
    Packet = NetBufferFromExternal(&Fragment, 1, 0, IP4_MAX_HEADLEN, Ip4ReturnFrame, Token);
  }
  if (Packet == nullptr) {
    // An empty frame, or no memory to wrap it: the frame goes back at once.
    EFI_STATUS Status = Fragment.Len == 0 ? EFI_BAD_BUFFER_SIZE : EFI_OUT_OF_RESOURCES;
    gBS->SignalEvent(RxData->RecycleEvent);
    Ip4FreeFrameRxToken(Token);
    Completion(IpInstance, nullptr, Status, 0, CompletionContext);
    return;
  }

  UINT32 Flag = (RxData->BroadcastFlag ? LINK_FLAG_BROADCAST : 0) | (RxData->MulticastFlag ? LINK_FLAG_MULTICAST : 0) |
                (RxData->PromiscuousFlag ? LINK_FLAG_PROMISCUOUS : 0);
  // The completion takes over the packet and must see to its release, or MNP's buffer is not
  // recycled.
  Completion(IpInstance, Packet, EFI_SUCCESS, Flag, CompletionContext);
}
