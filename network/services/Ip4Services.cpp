// Station child, UDP echo and ICMP echo client over EFI_IP4_PROTOCOL.
// Everything runs in event notifications at TPL_CALLBACK: a receive token
// is always posted, each echo or request has a transmit token of its own,
// and received data goes back to the driver (its recycle event) once the
// datagram built over it has been sent.
#include "network/services/Ip4Services.h"

#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"

// ---------------------------------------------------------------------------
// Helpers

static VOID Ip4ServicesFail(const IP4_SERVICE_EVENTS *Events, const CHAR8 *What, EFI_STATUS Status) {
  // Both the event table and its Failed entry are optional; without them a failure is dropped
  // silently and the caller carries on.
  if (Events != nullptr && Events->Failed != nullptr) {
    Events->Failed(Events->Context, What, Status);
  }
}

// One's-complement sum of the first Limit bytes of a fragment table, not complemented. Senders
// store the complement, receivers sum over the stored checksum and expect 0xFFFF. Fragments of 20
// and 30 bytes with Limit 28 contribute 20 and 8 bytes.
UINT16 Ip4ServicesChecksum(const EFI_IP4_FRAGMENT_DATA *Fragments, UINT32 Count, UINT32 Limit) {
  UINT16 Sum = 0;
  UINT32 Offset = 0;
  for (UINT32 Index = 0; Index < Count && Offset < Limit; Index++) {
    UINT32 Length = Min(Fragments[Index].FragmentLength, Limit - Offset);
    UINT16 Block = NetChecksumBlock(static_cast<const UINT8 *>(Fragments[Index].FragmentBuffer), Length);
    // A block that starts at an odd offset of the message has its bytes
    // in the other halves of the 16-bit words.
    if ((Offset & 1) != 0) {
      // At an odd offset a block sum of 0x1234 counts as 0x3412.
      Block = UINT16((Block << 8) | (Block >> 8));
    }
    Sum = NetChecksumAdd(Sum, Block);
    Offset += Length;
  }
  return Sum;
}

// Copies Length bytes from Offset of a fragment table; FALSE when it holds fewer.
static BOOLEAN Ip4ServicesCopyOut(const EFI_IP4_FRAGMENT_DATA *Fragments, UINT32 Count, UINT32 Offset, UINT32 Length,
                                  UINT8 *Out) {
  for (UINT32 Index = 0; Index < Count && Length > 0; Index++) {
    UINT32 FragmentLength = Fragments[Index].FragmentLength;
    // Offset counts down over fragments that lie wholly before the wanted range, so afterwards it
    // is relative to the current fragment.
    if (Offset >= FragmentLength) {
      Offset -= FragmentLength;
      continue;
    }
    UINT32 Take = Min(FragmentLength - Offset, Length);
    CopyMem(Out, static_cast<const UINT8 *>(Fragments[Index].FragmentBuffer) + Offset, Take);
    Out += Take;
    Length -= Take;
    // Later fragments are read from their start. Eight bytes from offset 0 of fragments of 5 and
    // 20 bytes are copied as 5 and then 3.
    Offset = 0;
  }
  return Length == 0;
}

// Counts leading one bits and stops at the first zero: 0xFFFFFF00 gives 24, and a mask with a gap
// such as 0xFF00FF00 gives 8.
static UINT32 Ip4ServicesPrefix(UINT32 Mask) {
  UINT32 Prefix = 0;
  while (Prefix < 32 && (Mask & (0x80000000u >> Prefix)) != 0) {
    Prefix++;
  }
  return Prefix;
}

// ---------------------------------------------------------------------------
// Children

EFI_STATUS Ip4ChildOpen(EFI_HANDLE Controller, EFI_HANDLE Image, IP4_SERVICE_CHILD *Child) {
  // Zeroing makes the handle null, which asks for a new child handle, and lets Ip4ChildClose tell
  // which steps were completed.
  ZeroMem(Child, sizeof(*Child));
  Child->Controller = Controller;
  Child->Image = Image;
  EFI_STATUS Status = NetServiceChildCreate(Controller, Image, &gEfiIp4ServiceBindingProtocolGuid, &Child->Handle);
  if (EFI_ERROR(Status)) {
    Child->Handle = nullptr;
    return Status;
  }
  VOID *Interface = nullptr;
  Status = gBS->OpenProtocol(Child->Handle, &gEfiIp4ProtocolGuid, &Interface, Image, Controller,
                             EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    // Ip4 is still null here, so this only destroys the child. The handle becomes null as well,
    // and a second close by the caller does nothing.
    Ip4ChildClose(Child);
    return Status;
  }
  Child->Ip4 = static_cast<EFI_IP4_PROTOCOL *>(Interface);
  return EFI_SUCCESS;
}

// Needs a child opened by Ip4ChildOpen. An error from Configure, including EFI_NO_MAPPING, is
// returned as it is; callers that can wait for a default address turn that one into success.
EFI_STATUS Ip4ChildConfigure(IP4_SERVICE_CHILD *Child, const IP4_STATION *Station, UINT8 Protocol,
                             BOOLEAN AcceptBroadcast, UINT32 ReceiveTimeout) {
  EFI_IP4_CONFIG_DATA Config = {};
  Config.DefaultProtocol = Protocol;
  Config.AcceptIcmpErrors = TRUE;
  Config.AcceptBroadcast = AcceptBroadcast;
  // Address and mask must both be zero to select the default address; a station with only one of
  // them set is passed on as a static configuration.
  Config.UseDefaultAddress = Station->Address == 0 && Station->SubnetMask == 0;
  Config.StationAddress = Ip4FromHost(Station->Address);
  Config.SubnetMask = Ip4FromHost(Station->SubnetMask);
  Config.TimeToLive = 64;
  Config.ReceiveTimeout = ReceiveTimeout;
  Config.TransmitTimeout = 0;
  EFI_STATUS Status = Child->Ip4->Configure(Child->Ip4, &Config);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Stays zero for a default-address child. UdpEchoReply relies on that to decide where the source
  // address of a reply comes from.
  Child->StationAddress = Station->Address;
  if (Station->Gateway != 0) {
    EFI_IPv4_ADDRESS Zero = {};
    EFI_IPv4_ADDRESS Gateway;
    Gateway = Ip4FromHost(Station->Gateway);
    // A zero subnet with a zero mask is the default route. EFI_ACCESS_DENIED means the route is
    // already in the table, which is as good as having added it.
    Status = Child->Ip4->Routes(Child->Ip4, FALSE, &Zero, &Zero, &Gateway);
    if (EFI_ERROR(Status) && Status != EFI_ACCESS_DENIED) {
      // Resets the child so that a failed call does not leave it half configured.
      Child->Ip4->Configure(Child->Ip4, nullptr);
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// Works on a child in any state of opening and may be called twice, since each pointer is cleared
// once its step is undone. The reset has to come first: it ends the pending tokens while the
// protocol interface still exists.
VOID Ip4ChildClose(IP4_SERVICE_CHILD *Child) {
  if (Child->Ip4 != nullptr) {
    Child->Ip4->Configure(Child->Ip4, nullptr);
    gBS->CloseProtocol(Child->Handle, &gEfiIp4ProtocolGuid, Child->Image, Child->Controller);
    Child->Ip4 = nullptr;
  }
  if (Child->Handle != nullptr) {
    NetServiceChildDestroy(Child->Controller, Child->Image, &gEfiIp4ServiceBindingProtocolGuid, Child->Handle);
    Child->Handle = nullptr;
  }
}

// Recycles a completed receive token's data.
static VOID Ip4ServicesRecycle(EFI_IP4_COMPLETION_TOKEN *Token) {
  // Data attached to an aborted token is not signalled back; any other completion may carry data,
  // even with an error status.
  if (Token->Status != EFI_ABORTED && Token->Packet.RxData != nullptr) {
    gBS->SignalEvent(Token->Packet.RxData->RecycleSignal);
  }
  // Clearing the pointer keeps a second call, such as the one made while stopping, from signalling
  // the same data twice.
  Token->Packet.RxData = nullptr;
}

// ---------------------------------------------------------------------------
// Station

struct IP4_STATION_SERVICE {
  IP4_SERVICE_CHILD Child;
};

// Holds a configured child open so that the address stays in use; it posts no receive. On failure
// everything is undone and *Service stays null.
EFI_STATUS StationStart(EFI_HANDLE Controller, EFI_HANDLE Image, const IP4_STATION *Station,
                        const IP4_SERVICE_EVENTS *Events, IP4_STATION_SERVICE **Service) {
  *Service = nullptr;
  IP4_STATION_SERVICE *S = AllocateZeroRecord<IP4_STATION_SERVICE>();
  if (S == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = Ip4ChildOpen(Controller, Image, &S->Child);
  if (!EFI_ERROR(Status)) {
    Status = Ip4ChildConfigure(&S->Child, Station, IP4_SERVICES_PROTO_STATION, FALSE, IP4_STATION_RECEIVE_TIMEOUT);
    // A default-address child is configured before the address is there;
    // under the DHCP policy it is what starts the DHCP process.
    if (Status == EFI_NO_MAPPING) {
      Status = EFI_SUCCESS;
    }
  }
  if (EFI_ERROR(Status)) {
    Ip4ChildClose(&S->Child);
    FreePool(S);
    return Status;
  }
  EFI_IP4_MODE_DATA Mode;
  // An address that is already there is announced from inside this call, before *Service is set,
  // so the callback cannot use the service pointer yet. With DHCP still under way IsConfigured is
  // false and nothing is announced here.
  if (!EFI_ERROR(S->Child.Ip4->GetModeData(S->Child.Ip4, &Mode, nullptr, nullptr)) && Mode.IsConfigured &&
      Events != nullptr && Events->AddressReady != nullptr) {
    Events->AddressReady(Events->Context, Ip4ToHost(Mode.ConfigData.StationAddress),
                         Ip4ServicesPrefix(Ip4ToHost(Mode.ConfigData.SubnetMask)));
  }
  *Service = S;
  return EFI_SUCCESS;
}

EFI_STATUS StationJoin(IP4_STATION_SERVICE *Service, const EFI_IPv4_ADDRESS *Group) {
  // Groups takes a pointer to non-const data, so it gets a local copy of the caller's address.
  EFI_IPv4_ADDRESS Copy = *Group;
  return Service->Child.Ip4->Groups(Service->Child.Ip4, TRUE, &Copy);
}

// Accepts null. The child must be closed before the record that contains it is freed.
VOID StationStop(IP4_STATION_SERVICE *Service) {
  if (Service == nullptr) {
    return;
  }
  Ip4ChildClose(&Service->Child);
  FreePool(Service);
}

EFI_IP4_PROTOCOL *StationProtocol(const IP4_STATION_SERVICE *Service) {
  return Service != nullptr ? Service->Child.Ip4 : nullptr;
}

// ---------------------------------------------------------------------------
// UDP echo

#pragma pack(push, 1)
struct UDP_HEAD {
  // All four fields are in network byte order, as they lie on the wire.
  UINT16 SourcePort;
  UINT16 DestinationPort;
  UINT16 Length;
  UINT16 Checksum;
};
#pragma pack(pop)
static_assert(sizeof(UDP_HEAD) == UDP_HEADER_LENGTH);

struct UDP_ECHO_JOB;

struct UDP_ECHO_SERVICE {
  IP4_SERVICE_CHILD Child;
  UINT16 Port;
  // Kept by pointer, not copied, so the table must outlive the service.
  const IP4_SERVICE_EVENTS *Events;
  // The single receive token, posted again after each completion; no two receives are outstanding
  // at once.
  EFI_IP4_COMPLETION_TOKEN RxToken;
  // Replies handed to Transmit whose completion has not been handled yet.
  LIST_ENTRY Jobs;
  BOOLEAN Stopping;
  UINT64 Echoed;
  // Datagrams that UdpEchoReply turned down, whether malformed, for another port or short of
  // resources. Receive errors count neither here nor in Echoed.
  UINT64 Dropped;
};

// One datagram on its way back: the received data stays with us until
// the reply built over it has been sent.
struct UDP_ECHO_JOB {
  LIST_ENTRY Link;
  UDP_ECHO_SERVICE *Service;
  // Null until the job takes over the data; while it is null the caller of UdpEchoReply still has
  // to recycle it.
  EFI_IP4_RECEIVE_DATA *RxData;
  EFI_IP4_COMPLETION_TOKEN TxToken;
  // The reply's own header. The first transmit fragment points at it, so it has to live as long as
  // the transmit.
  UDP_HEAD Head;
  EFI_IP4_OVERRIDE_DATA Override;
  // Allocated separately because its fragment table grows with the number of received fragments.
  EFI_IP4_TRANSMIT_DATA *TxData;
};

static VOID UdpEchoPost(UDP_ECHO_SERVICE *S);

// Serves half-built jobs too: unset members are skipped, and a link that was only initialized can
// be removed without being on a list. Signalling the recycle event gives the received buffers
// back, so the transmit must be over by then.
static VOID UdpEchoJobFree(UDP_ECHO_JOB *Job) {
  RemoveEntryList(&Job->Link);
  if (Job->RxData != nullptr) {
    gBS->SignalEvent(Job->RxData->RecycleSignal);
  }
  if (Job->TxToken.Event != nullptr) {
    gBS->CloseEvent(Job->TxToken.Event);
  }
  if (Job->TxData != nullptr) {
    FreePool(Job->TxData);
  }
  FreePool(Job);
}

// Runs when a transmit completes, successfully or not, and ends the life of the job, its event and
// the received data.
static VOID EFIAPI UdpEchoSent(EFI_EVENT Event, VOID *Context) {
  UDP_ECHO_JOB *Job = static_cast<UDP_ECHO_JOB *>(Context);
  if (EFI_ERROR(Job->TxToken.Status)) {
    Ip4ServicesFail(Job->Service->Events, "udp echo delivery", Job->TxToken.Status);
  } else {
    Job->Service->Echoed++;
  }
  UdpEchoJobFree(Job);
}

// Builds and sends the reply to one received datagram; FALSE when it is
// not one to answer (the caller recycles it then).
static BOOLEAN UdpEchoReply(UDP_ECHO_SERVICE *S, EFI_IP4_RECEIVE_DATA *RxData) {
  UDP_HEAD Head;
  // The header may be split over fragments, so it is copied out rather than read in place.
  if (RxData->Header == nullptr || RxData->DataLength < UDP_HEADER_LENGTH ||
      !Ip4ServicesCopyOut(RxData->FragmentTable, RxData->FragmentCount, 0, UDP_HEADER_LENGTH,
                          reinterpret_cast<UINT8 *>(&Head))) {
    return FALSE;
  }
  UINT32 Length = NTOHS(Head.Length);
  // The UDP length may be smaller than the IP payload; bytes beyond it are ignored. It may not be
  // larger, or the reply would claim data that was never received.
  if (Length < UDP_HEADER_LENGTH || Length > RxData->DataLength || NTOHS(Head.DestinationPort) != S->Port) {
    return FALSE;
  }
  UINT32 Peer = Ip4ToHost(RxData->Header->SourceAddress);
  UINT32 Local = Ip4ToHost(RxData->Header->DestinationAddress);
  // A zero checksum means the sender computed none, so there is nothing to verify.
  if (Head.Checksum != 0) {
    UINT16 Sum = NetChecksumAdd(NetPseudoHeadChecksum(Peer, Local, IP4_SERVICES_PROTO_UDP, UINT16(Length)),
                                Ip4ServicesChecksum(RxData->FragmentTable, RxData->FragmentCount, Length));
    if (Sum != 0xFFFF) {
      return FALSE;
    }
  }
  // The reply goes out from the child's own address; a default-address
  // child answers from the address the datagram came to, which must then
  // be a unicast one.
  UINT32 Source = S->Child.StationAddress != 0 ? S->Child.StationAddress : Local;
  if ((Source >> 28) == 0xE || Source == 0xFFFFFFFF) {
    return FALSE;
  }

  // Fragments: the new header, then the received data after its header.
  UINT32 Count = 1 + RxData->FragmentCount;
  // Skip is what remains of the old header to step over, Left the payload still to be referenced.
  UINT32 Skip = UDP_HEADER_LENGTH;
  UINT32 Left = Length - UDP_HEADER_LENGTH;
  UDP_ECHO_JOB *Job = AllocateZeroRecord<UDP_ECHO_JOB>();
  if (Job == nullptr) {
    return FALSE;
  }
  InitializeListHead(&Job->Link);
  Job->Service = S;
  // One entry for the new header plus one per received fragment, which is the most the loop below
  // can fill.
  Job->TxData = static_cast<EFI_IP4_TRANSMIT_DATA *>(AllocateZeroPool(
      OFFSET_OF(EFI_IP4_TRANSMIT_DATA, FragmentTable) + sizeof(EFI_IP4_FRAGMENT_DATA) * Count));
  if (Job->TxData == nullptr ||
      EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, UdpEchoSent, Job, &Job->TxToken.Event))) {
    // The job does not own RxData yet, so freeing it leaves the data to the caller, as a FALSE
    // result promises.
    Job->TxToken.Event = nullptr;
    UdpEchoJobFree(Job);
    return FALSE;
  }
  EFI_IP4_TRANSMIT_DATA *TxData = Job->TxData;
  TxData->FragmentTable[0].FragmentLength = UDP_HEADER_LENGTH;
  TxData->FragmentTable[0].FragmentBuffer = &Job->Head;
  UINT32 Used = 1;
  // References the payload without copying it. With fragments of 4, 10 and 20 bytes and Length 24,
  // the first is skipped, the second gives 6 bytes from offset 4 and the third gives 10; with the
  // new header that makes 24.
  for (UINT32 Index = 0; Index < RxData->FragmentCount && Left > 0; Index++) {
    UINT32 FragmentLength = RxData->FragmentTable[Index].FragmentLength;
    UINT8 *Buffer = static_cast<UINT8 *>(RxData->FragmentTable[Index].FragmentBuffer);
    if (Skip >= FragmentLength) {
      Skip -= FragmentLength;
      continue;
    }
    UINT32 Take = Min(FragmentLength - Skip, Left);
    TxData->FragmentTable[Used].FragmentLength = Take;
    TxData->FragmentTable[Used].FragmentBuffer = Buffer + Skip;
    Used++;
    Left -= Take;
    Skip = 0;
  }
  TxData->FragmentCount = Used;
  TxData->TotalDataLength = Length;
  TxData->DestinationAddress = Ip4FromHost(Peer);

  // The ports trade places without conversion, since both copies are in network order.
  Job->Head.SourcePort = Head.DestinationPort;
  Job->Head.DestinationPort = Head.SourcePort;
  Job->Head.Length = Head.Length;
  // Must be zero while summing, because the header is itself the first fragment of the sum.
  Job->Head.Checksum = 0;
  UINT16 Sum = NetChecksumAdd(NetPseudoHeadChecksum(Source, Peer, IP4_SERVICES_PROTO_UDP, UINT16(Length)),
                              Ip4ServicesChecksum(TxData->FragmentTable, TxData->FragmentCount, Length));
  Job->Head.Checksum = UINT16(~Sum);
  if (Job->Head.Checksum == 0) {
    Job->Head.Checksum = 0xFFFF;  // zero means "no checksum"
  }
  // A default-address child has no address recorded, so the source used in the checksum is also
  // given to the driver explicitly; the two have to agree.
  if (S->Child.StationAddress == 0) {
    Job->Override.SourceAddress = Ip4FromHost(Source);
    Job->Override.Protocol = IP4_SERVICES_PROTO_UDP;
    Job->Override.TimeToLive = 64;
    TxData->OverrideData = &Job->Override;
  }
  Job->TxToken.Packet.TxData = TxData;
  // Ownership and list membership are settled before Transmit, because after a successful call the
  // job belongs to UdpEchoSent, which frees it. Do not touch Job after that.
  Job->RxData = RxData;
  InsertTailList(&S->Jobs, &Job->Link);
  EFI_STATUS Status = S->Child.Ip4->Transmit(S->Child.Ip4, &Job->TxToken);
  if (EFI_ERROR(Status)) {
    Ip4ServicesFail(S->Events, "udp echo transmit", Status);
    Job->RxData = nullptr;  // the caller recycles it
    UdpEchoJobFree(Job);
    return FALSE;
  }
  return TRUE;
}

// Takes one completed receive, answers or drops it and posts the token again. An abort or a stop
// ends the cycle by not posting.
static VOID EFIAPI UdpEchoReceived(EFI_EVENT Event, VOID *Context) {
  UDP_ECHO_SERVICE *S = static_cast<UDP_ECHO_SERVICE *>(Context);
  EFI_IP4_COMPLETION_TOKEN *Token = &S->RxToken;
  if (Token->Status == EFI_ABORTED || S->Stopping) {
    Ip4ServicesRecycle(Token);
    return;
  }
  EFI_IP4_RECEIVE_DATA *RxData = Token->Packet.RxData;
  // From here on the data belongs to this function or to the reply job, so the token must no
  // longer point at it.
  Token->Packet.RxData = nullptr;
  if (Token->Status == EFI_SUCCESS && RxData != nullptr) {
    if (!UdpEchoReply(S, RxData)) {
      S->Dropped++;
      gBS->SignalEvent(RxData->RecycleSignal);
    }
  } else if (RxData != nullptr) {
    gBS->SignalEvent(RxData->RecycleSignal);  // an ICMP error, say
  }
  UdpEchoPost(S);
}

static VOID UdpEchoPost(UDP_ECHO_SERVICE *S) {
  // Clears the result of the previous completion, so that old data cannot be taken for new.
  S->RxToken.Status = EFI_NOT_READY;
  S->RxToken.Packet.RxData = nullptr;
  EFI_STATUS Status = S->Child.Ip4->Receive(S->Child.Ip4, &S->RxToken);
  if (EFI_ERROR(Status)) {
    Ip4ServicesFail(S->Events, "udp echo receive", Status);
  }
}

EFI_STATUS UdpEchoStart(EFI_HANDLE Controller, EFI_HANDLE Image, const IP4_STATION *Station, UINT16 Port,
                        const IP4_SERVICE_EVENTS *Events, UDP_ECHO_SERVICE **Service) {
  *Service = nullptr;
  UDP_ECHO_SERVICE *S = AllocateZeroRecord<UDP_ECHO_SERVICE>();
  if (S == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  S->Port = Port;
  S->Events = Events;
  // The list, port and events must be ready before the receive is posted, as its notification uses
  // them.
  InitializeListHead(&S->Jobs);
  EFI_STATUS Status = Ip4ChildOpen(Controller, Image, &S->Child);
  if (!EFI_ERROR(Status)) {
    // Broadcast datagrams are accepted too: a child with a station address answers them from that
    // address.
    Status = Ip4ChildConfigure(&S->Child, Station, IP4_SERVICES_PROTO_UDP, TRUE, 0);
    if (Status == EFI_NO_MAPPING) {
      Status = EFI_SUCCESS;  // receives once the default address is there
    }
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, UdpEchoReceived, S, &S->RxToken.Event);
  }
  if (!EFI_ERROR(Status)) {
    S->RxToken.Status = EFI_NOT_READY;
    // Posted directly rather than through UdpEchoPost, so that a failure is returned to the caller
    // instead of going to the Failed callback.
    Status = S->Child.Ip4->Receive(S->Child.Ip4, &S->RxToken);
  }
  if (EFI_ERROR(Status)) {
    if (S->RxToken.Event != nullptr) {
      gBS->CloseEvent(S->RxToken.Event);
    }
    Ip4ChildClose(&S->Child);
    FreePool(S);
    return Status;
  }
  *Service = S;
  return EFI_SUCCESS;
}

UINT64 UdpEchoCount(const UDP_ECHO_SERVICE *Service) { return Service->Echoed; }
UINT64 UdpEchoDropped(const UDP_ECHO_SERVICE *Service) { return Service->Dropped; }

VOID UdpEchoStop(UDP_ECHO_SERVICE *S) {
  if (S == nullptr) {
    return;
  }
  // RaiseTPL needs a caller at TPL_CALLBACK or below. At that level no notification of this
  // service can be halfway through when the flag changes.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  S->Stopping = TRUE;
  // Pending transmits and the receive end with EFI_ABORTED; their
  // notifications run when the level drops.
  gBS->RestoreTPL(OldTpl);
  // Resetting the child ends every pending token (their notifications run
  // as soon as the level is back down); received data still held here is
  // recycled after the child is gone, as the driver allows.
  Ip4ChildClose(&S->Child);
  // Each call unlinks the job at the head, so the loop ends once the list is empty.
  while (!IsListEmpty(&S->Jobs)) {
    UdpEchoJobFree(RecordFromMember(S->Jobs.ForwardLink, &UDP_ECHO_JOB::Link));
  }
  // Covers data of a completed receive that its notification did not get to handle.
  Ip4ServicesRecycle(&S->RxToken);
  gBS->CloseEvent(S->RxToken.Event);
  FreePool(S);
}

// ---------------------------------------------------------------------------
// ICMP echo client

#pragma pack(push, 1)
struct ICMP_ECHO_HEAD {
  // Multi-byte fields are in network byte order.
  UINT8 Type;
  UINT8 Code;
  UINT16 Checksum;
  UINT16 Identifier;
  UINT16 Sequence;
};
#pragma pack(pop)
static_assert(sizeof(ICMP_ECHO_HEAD) == ICMP_ECHO_HEADER_LENGTH);

struct PING_REQUEST;

struct PING_SERVICE {
  IP4_SERVICE_CHILD Child;
  PING_OPTIONS Options;
  const IP4_SERVICE_EVENTS *Events;
  UINT16 Identifier;
  // Requests attempted, including those whose transmit failed; also the highest sequence number
  // used so far.
  UINT32 Sent;
  UINT32 Received;
  UINT8 *Answered;  // one flag per sequence number sent
  UINT64 *SentAt;   // per sequence number: the clock when it went, 0 unknown
  PING_ROUND_TRIPS Trips;
  UINT8 *Payload;   // Size bytes, shared by every request
  EFI_EVENT SendTimer;
  EFI_EVENT WaitTimer;
  EFI_IP4_COMPLETION_TOKEN RxToken;
  LIST_ENTRY Requests;
  // Until this is set, replies that match every request sent so far do not finish the run, since
  // more requests will follow.
  BOOLEAN Waiting;  // the last request is out; the wait timer runs
  // Set once; it keeps PingDone from being called twice.
  BOOLEAN Finished;
  BOOLEAN Stopping;
};

struct PING_REQUEST {
  LIST_ENTRY Link;
  PING_SERVICE *Service;
  ICMP_ECHO_HEAD Head;
  EFI_IP4_COMPLETION_TOKEN TxToken;
  EFI_IP4_TRANSMIT_DATA TxData;  // two fragments: header, payload
  // Lies directly behind TxData, whose table has room for one entry, and so serves as
  // FragmentTable[1]. The assertion below guards this layout; nothing may be inserted between the
  // two.
  EFI_IP4_FRAGMENT_DATA Second;
};
static_assert(OFFSET_OF(PING_REQUEST, Second) ==
              OFFSET_OF(PING_REQUEST, TxData) + OFFSET_OF(EFI_IP4_TRANSMIT_DATA, FragmentTable) +
                  sizeof(EFI_IP4_FRAGMENT_DATA));

// The firmware clock in microseconds since 1970, from GetTime (0 when the
// firmware has no clock). Round-trip times need only differences, but a
// reply may come after midnight, so the date counts too.
static UINT64 PingClockUs() {
  EFI_TIME T;
  if (gRT == nullptr || EFI_ERROR(gRT->GetTime(&T, nullptr)) || T.Year < 1970 || T.Month < 1 || T.Month > 12) {
    return 0;
  }
  // Days from the civil date (a year of March to February keeps the leap day last).
  INT64 Year = INT64(T.Year) - (T.Month <= 2 ? 1 : 0);
  // Days are counted in 400-year eras of 146097 days. For 1 January 1970, Year is 1969, Era 4,
  // YearOfEra 369 and DayOfYear 306, so DayOfEra is 135080; 584388 + 135080 - 719468 gives day 0.
  INT64 Era = Year / 400;
  UINT32 YearOfEra = UINT32(Year - Era * 400);
  UINT32 DayOfYear = (153 * (T.Month > 2 ? T.Month - 3 : T.Month + 9) + 2) / 5 + T.Day - 1;
  UINT32 DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  INT64 Days = Era * 146097 + INT64(DayOfEra) - 719468;
  UINT64 Seconds = UINT64(Days) * 86400 + UINT64(T.Hour) * 3600 + UINT64(T.Minute) * 60 + T.Second;
  return Seconds * 1000000 + T.Nanosecond / 1000;
}

// The run ends here either with the last reply or with the wait timer. Both timers are cancelled
// before the callback, and the service itself stays allocated until PingStop.
static VOID PingFinish(PING_SERVICE *S) {
  if (S->Finished) {
    return;
  }
  S->Finished = TRUE;
  gBS->SetTimer(S->SendTimer, TimerCancel, 0);
  gBS->SetTimer(S->WaitTimer, TimerCancel, 0);
  if (S->Events != nullptr && S->Events->PingDone != nullptr) {
    S->Events->PingDone(S->Events->Context, S->Sent, S->Received);
  }
}

static VOID PingRequestFree(PING_REQUEST *Request) {
  RemoveEntryList(&Request->Link);
  if (Request->TxToken.Event != nullptr) {
    gBS->CloseEvent(Request->TxToken.Event);
  }
  FreePool(Request);
}

static VOID EFIAPI PingRequestSent(EFI_EVENT Event, VOID *Context) {
  PING_REQUEST *Request = static_cast<PING_REQUEST *>(Context);
  // Transmits aborted by PingStop are expected and not reported.
  if (EFI_ERROR(Request->TxToken.Status) && !Request->Service->Stopping) {
    Ip4ServicesFail(Request->Service->Events, "ping delivery", Request->TxToken.Status);
  }
  PingRequestFree(Request);
}

// Sends the next request. When memory or the event is lacking, Sent does not advance and the next
// timer tick tries the same sequence number again.
static VOID PingSendOne(PING_SERVICE *S) {
  PING_REQUEST *Request = AllocateZeroRecord<PING_REQUEST>();
  if (Request == nullptr) {
    Ip4ServicesFail(S->Events, "ping request", EFI_OUT_OF_RESOURCES);
    return;
  }
  InitializeListHead(&Request->Link);
  Request->Service = S;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PingRequestSent, Request, &Request->TxToken.Event))) {
    Request->TxToken.Event = nullptr;
    PingRequestFree(Request);
    Ip4ServicesFail(S->Events, "ping request", EFI_OUT_OF_RESOURCES);
    return;
  }
  // Sequence numbers start at 1, so a zero in a reply is invalid. PingStart limits Count to
  // 0xFFFF, which keeps this from wrapping.
  UINT16 Sequence = UINT16(S->Sent + 1);
  Request->Head.Type = 8;
  Request->Head.Code = 0;
  Request->Head.Identifier = HTONS(S->Identifier);
  Request->Head.Sequence = HTONS(Sequence);
  Request->Head.Checksum = 0;
  UINT16 Sum = NetChecksumBlock(reinterpret_cast<UINT8 *>(&Request->Head), sizeof(Request->Head));
  if (S->Options.Size > 0) {
    // The header is 8 bytes, an even length, so the payload sum can be added without swapping
    // bytes.
    Sum = NetChecksumAdd(Sum, NetChecksumBlock(S->Payload, S->Options.Size));
  }
  Request->Head.Checksum = UINT16(~Sum);

  EFI_IP4_TRANSMIT_DATA *TxData = &Request->TxData;
  TxData->DestinationAddress = Ip4FromHost(S->Options.Target);
  TxData->TotalDataLength = ICMP_ECHO_HEADER_LENGTH + S->Options.Size;
  TxData->FragmentCount = S->Options.Size > 0 ? 2 : 1;
  TxData->FragmentTable[0].FragmentLength = ICMP_ECHO_HEADER_LENGTH;
  TxData->FragmentTable[0].FragmentBuffer = &Request->Head;
  Request->Second.FragmentLength = S->Options.Size;
  Request->Second.FragmentBuffer = S->Payload;
  Request->TxToken.Packet.TxData = TxData;
  InsertTailList(&S->Requests, &Request->Link);
  // The time and the count are recorded before Transmit, because PingTakeReply accepts only
  // sequence numbers up to Sent and reads the time stored for them.
  S->SentAt[Sequence - 1] = PingClockUs();
  S->Sent++;
  EFI_STATUS Status = S->Child.Ip4->Transmit(S->Child.Ip4, &Request->TxToken);
  if (EFI_ERROR(Status)) {
    Ip4ServicesFail(S->Events, "ping transmit", Status);
    // The failed request still counts as sent, so the run then waits for the timer rather than
    // ending early.
    PingRequestFree(Request);
  }
}

// Sends one request per tick. After the last one it stops the periodic timer and either finishes
// at once or gives outstanding replies PING_REPLY_WAIT_MS to arrive.
static VOID EFIAPI PingSendTick(EFI_EVENT Event, VOID *Context) {
  PING_SERVICE *S = static_cast<PING_SERVICE *>(Context);
  if (S->Finished || S->Stopping) {
    return;
  }
  if (S->Sent < S->Options.Count) {
    PingSendOne(S);
  }
  if (S->Sent >= S->Options.Count && !S->Waiting) {
    S->Waiting = TRUE;
    gBS->SetTimer(S->SendTimer, TimerCancel, 0);
    if (S->Received >= S->Sent) {
      PingFinish(S);
    } else {
      // Timer units are 100 nanoseconds, so one millisecond is 10000 of them.
      gBS->SetTimer(S->WaitTimer, TimerRelative, UINT64(PING_REPLY_WAIT_MS) * 10000);
    }
  }
}

static VOID EFIAPI PingWaitOver(EFI_EVENT Event, VOID *Context) { PingFinish(static_cast<PING_SERVICE *>(Context)); }

static VOID PingPost(PING_SERVICE *S) {
  S->RxToken.Status = EFI_NOT_READY;
  S->RxToken.Packet.RxData = nullptr;
  EFI_STATUS Status = S->Child.Ip4->Receive(S->Child.Ip4, &S->RxToken);
  if (EFI_ERROR(Status)) {
    Ip4ServicesFail(S->Events, "ping receive", Status);
  }
}

// Only reads the data; PingReceived recycles it whatever the outcome. A message that fails a check
// is ignored without a report.
static VOID PingTakeReply(PING_SERVICE *S, EFI_IP4_RECEIVE_DATA *RxData) {
  ICMP_ECHO_HEAD Head;
  if (RxData->Header == nullptr || RxData->DataLength < ICMP_ECHO_HEADER_LENGTH ||
      !Ip4ServicesCopyOut(RxData->FragmentTable, RxData->FragmentCount, 0, sizeof(Head),
                          reinterpret_cast<UINT8 *>(&Head))) {
    return;
  }
  // Type 0 is an echo reply. The identifier sorts out replies that belong to other ping clients.
  if (Head.Type != 0 || Head.Code != 0 || NTOHS(Head.Identifier) != S->Identifier) {
    return;
  }
  UINT32 From = Ip4ToHost(RxData->Header->SourceAddress);
  if (From != S->Options.Target) {
    return;
  }
  // Summing a message together with its stored checksum gives 0xFFFF when it is intact.
  if (Ip4ServicesChecksum(RxData->FragmentTable, RxData->FragmentCount, RxData->DataLength) != 0xFFFF) {
    return;
  }
  UINT16 Sequence = NTOHS(Head.Sequence);
  // The range check comes first and keeps the Answered index within the array.
  if (Sequence == 0 || Sequence > S->Sent || S->Answered[Sequence - 1] != 0) {
    return;  // not one of ours, or a duplicate
  }
  // The data must be what was sent.
  UINT32 Bytes = RxData->DataLength - ICMP_ECHO_HEADER_LENGTH;
  if (Bytes != S->Options.Size) {
    return;
  }
  UINT32 Offset = ICMP_ECHO_HEADER_LENGTH;
  // An empty payload still asks for one byte, so that a null result means lack of memory and
  // nothing else.
  UINT8 *Copy = static_cast<UINT8 *>(AllocatePool(Bytes > 0 ? Bytes : 1));
  if (Copy != nullptr) {
    BOOLEAN Same = Ip4ServicesCopyOut(RxData->FragmentTable, RxData->FragmentCount, Offset, Bytes, Copy) &&
                   CompareMem(Copy, S->Payload, Bytes) == 0;
    FreePool(Copy);
    if (!Same) {
      return;
    }
  }
  S->Answered[Sequence - 1] = 1;
  S->Received++;
  UINT64 Now = PingClockUs(), Then = S->SentAt[Sequence - 1];
  // A missing clock reading is 0, and a clock set back would make the unsigned difference wrap; in
  // both cases the reply counts but its time does not enter the statistics.
  if (Now != 0 && Then != 0 && Now >= Then) {
    UINT64 Trip = Now - Then;
    PING_ROUND_TRIPS *R = &S->Trips;
    // The record starts zeroed, so the first trip has to set the minimum whatever its value.
    R->MinUs = R->Count == 0 || Trip < R->MinUs ? Trip : R->MinUs;
    R->MaxUs = Trip > R->MaxUs ? Trip : R->MaxUs;
    R->TotalUs += Trip;
    R->LastUs = Trip;
    R->Count++;
  } else {
    S->Trips.LastUs = PING_NO_ROUND_TRIP;
  }
  // Called after the trip record is updated, so the callback can read this reply's time through
  // PingRoundTrips.
  if (S->Events != nullptr && S->Events->EchoReply != nullptr) {
    S->Events->EchoReply(S->Events->Context, From, Bytes, Sequence);
  }
  if (S->Waiting && S->Received >= S->Sent) {
    PingFinish(S);
  }
}

static VOID EFIAPI PingReceived(EFI_EVENT Event, VOID *Context) {
  PING_SERVICE *S = static_cast<PING_SERVICE *>(Context);
  if (S->RxToken.Status == EFI_ABORTED || S->Stopping) {
    Ip4ServicesRecycle(&S->RxToken);
    return;
  }
  if (S->RxToken.Status == EFI_SUCCESS && S->RxToken.Packet.RxData != nullptr) {
    PingTakeReply(S, S->RxToken.Packet.RxData);
  }
  // Recycled before the token is posted again, since PingPost clears the pointer to the data.
  Ip4ServicesRecycle(&S->RxToken);
  PingPost(S);
}

EFI_STATUS PingStart(EFI_HANDLE Controller, EFI_HANDLE Image, const IP4_STATION *Station,
                     const PING_OPTIONS *Options, const IP4_SERVICE_EVENTS *Events, PING_SERVICE **Service) {
  *Service = nullptr;
  // The payload limit is 65535 less a 20-byte IP header and the 8-byte ICMP header: 65507 bytes.
  if (Options->Count == 0 || Options->Count > 0xFFFF || Options->Size > 65535 - 20 - ICMP_ECHO_HEADER_LENGTH) {
    return EFI_INVALID_PARAMETER;
  }
  PING_SERVICE *S = AllocateZeroRecord<PING_SERVICE>();
  if (S == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  S->Options = *Options;
  S->Events = Events;
  S->Identifier = UINT16(NetRandomSeed());
  InitializeListHead(&S->Requests);
  // Stays in force when one of the three allocations fails, which skips every later step and leads
  // to the common cleanup.
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  S->Answered = static_cast<UINT8 *>(AllocateZeroPool(Options->Count));
  S->SentAt = static_cast<UINT64 *>(AllocateZeroPool(Options->Count * sizeof(UINT64)));
  S->Payload = static_cast<UINT8 *>(AllocatePool(Options->Size > 0 ? Options->Size : 1));
  if (S->Answered != nullptr && S->SentAt != nullptr && S->Payload != nullptr) {
    for (UINT32 Index = 0; Index < Options->Size; Index++) {
      // A counting pattern that repeats every 256 bytes; PingTakeReply compares replies against
      // it.
      S->Payload[Index] = UINT8(Index);
    }
    Status = Ip4ChildOpen(Controller, Image, &S->Child);
  }
  if (!EFI_ERROR(Status)) {
    // EFI_NO_MAPPING is an error here: requests go out at once, so the address has to be there
    // already.
    Status = Ip4ChildConfigure(&S->Child, Station, IP4_SERVICES_PROTO_ICMP, FALSE, 0);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PingReceived, S, &S->RxToken.Event);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PingSendTick, S, &S->SendTimer);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PingWaitOver, S, &S->WaitTimer);
  }
  if (!EFI_ERROR(Status)) {
    S->RxToken.Status = EFI_NOT_READY;
    // The receive is posted before the first request goes out, so that an early reply finds a
    // token waiting.
    Status = S->Child.Ip4->Receive(S->Child.Ip4, &S->RxToken);
  }
  if (!EFI_ERROR(Status)) {
    // An interval of 0 is raised to 1 ms, because a periodic timer with a period of 0 fires on
    // every timer tick. An interval of 1000 ms becomes 10000000 units.
    UINT64 Interval = UINT64(Options->IntervalMs > 0 ? Options->IntervalMs : 1) * 10000;
    Status = gBS->SetTimer(S->SendTimer, TimerPeriodic, Interval);
  }
  if (EFI_ERROR(Status)) {
    // Marks the run as over, so that no PingDone is reported for a ping that did not start;
    // PingStop then releases whatever was set up.
    S->Finished = TRUE;
    PingStop(S);
    return Status;
  }
  // The first request goes at once, the others one interval apart.
  PingSendTick(S->SendTimer, S);
  *Service = S;
  return EFI_SUCCESS;
}

BOOLEAN PingFinished(const PING_SERVICE *Service) { return Service->Finished; }

VOID PingRoundTrips(const PING_SERVICE *Service, PING_ROUND_TRIPS *Trips) { *Trips = Service->Trips; }

VOID PingProgress(const PING_SERVICE *Service, UINT32 *Sent, UINT32 *Received) {
  *Sent = Service->Sent;
  *Received = Service->Received;
}

// Accepts null and partly started services, so PingStart uses it for cleanup. It does not call
// PingDone.
VOID PingStop(PING_SERVICE *S) {
  if (S == nullptr) {
    return;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  S->Stopping = TRUE;
  gBS->RestoreTPL(OldTpl);
  // Ends the pending tokens before the requests, the payload and the events they refer to are
  // freed.
  Ip4ChildClose(&S->Child);
  while (!IsListEmpty(&S->Requests)) {
    PingRequestFree(RecordFromMember(S->Requests.ForwardLink, &PING_REQUEST::Link));
  }
  Ip4ServicesRecycle(&S->RxToken);
  // Any of the three may be null when PingStart failed before creating it.
  EFI_EVENT Events[] = {S->RxToken.Event, S->SendTimer, S->WaitTimer};
  for (EFI_EVENT Event : Events) {
    if (Event != nullptr) {
      gBS->CloseEvent(Event);
    }
  }
  if (S->Answered != nullptr) {
    FreePool(S->Answered);
  }
  if (S->SentAt != nullptr) {
    FreePool(S->SentAt);
  }
  if (S->Payload != nullptr) {
    FreePool(S->Payload);
  }
  FreePool(S);
}
