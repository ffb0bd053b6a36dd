// The DHCP client of one controller: messages built and sent in
// IPv4/UDP frames over the service's MNP child, received frames checked
// and matched to the running exchange, retransmission and time-outs on the
// service clock, the lease with its renewal timers, and the owner's
// callback at every step.
#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "network/lib/NetChecksum.h"
#include "platform/drivers/dhcp4/Dhcp4Driver.h"

namespace {

// Drives the client from two inputs that meet in Dhcp4DoWork: received frames, passed down through
// HandleFrame and HandleMessage, and counted ticks, passed to Tick. Replies move State forward
// through SelectOffer, Bind or Refused, while ticks resend LastSent, give up, or renew the lease
// in LeaseTimers. Requests go from BuildMessage through the send callback to SendFresh, which
// keeps them for resending. A callback may stop the process under its caller, so Gone has to be
// checked before the exchange is touched again. Dhcp4EndOperation reports the result to whoever
// waits.
constexpr UINT32 kIpUdpHeaderSize = 28;
// As a lease time, all ones means that the lease does not end; LeaseTimers then has nothing to do.
constexpr UINT32 kInfinite = 0xFFFFFFFFu;
// At 100 ms a tick this is a backlog of 100 seconds. Further ticks are dropped and the service
// clock falls behind real time.
constexpr UINT32 kMaxPendingTicks = 1000;

// One pool block with everything MNP refers to while sending. It outlives Transmit and is freed by
// TxDone.
struct DHCP4_TX {
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA TxData;
  EFI_MAC_ADDRESS Destination;
  UINT8 Data[1];  // IPv4 and UDP headers, then the message
};

const EFI_IPv4_ADDRESS kZeroAddress = {{0, 0, 0, 0}};
const EFI_IPv4_ADDRESS kBroadcastAddress = {{255, 255, 255, 255}};

UINT32 ReadBe32(const UINT8 *P) { return (UINT32(P[0]) << 24) | (UINT32(P[1]) << 16) | (UINT32(P[2]) << 8) | P[3]; }
VOID WriteBe16(UINT8 *P, UINT16 V) {
  P[0] = UINT8(V >> 8);
  P[1] = UINT8(V);
}
VOID WriteBe32(UINT8 *P, UINT32 V) {
  P[0] = UINT8(V >> 24);
  P[1] = UINT8(V >> 16);
  P[2] = UINT8(V >> 8);
  P[3] = UINT8(V);
}

BOOLEAN IsZeroAddress(const EFI_IPv4_ADDRESS &A) { return IsZeroBuffer(A.Addr, 4); }

UINT8 *MessageOf(EFI_DHCP4_PACKET *Packet) { return reinterpret_cast<UINT8 *>(&Packet->Dhcp4); }

// The result also sets how many bytes are copied into the 16-byte hardware address field at offset
// 28, so a size of 0 or above 16 falls back to 6.
UINT8 HwLength(DHCP4_SERVICE *S) {
  UINT32 Size = S->SnpMode.HwAddressSize;
  return UINT8(Size == 0 || Size > 16 ? 6 : Size);
}

// Type 1 is Ethernet, assumed when the interface reports 0.
UINT8 HwType(DHCP4_SERVICE *S) { return UINT8(S->SnpMode.IfType == 0 ? 1 : S->SnpMode.IfType); }

EFI_DHCP4_STATE InitialState(DHCP4_SERVICE *S) {
  return IsZeroAddress(S->Config.ClientAddress) ? Dhcp4Init : Dhcp4InitReboot;
}

VOID FreePacket(EFI_DHCP4_PACKET **Packet) {
  if (*Packet != NULL) {
    FreePool(*Packet);
    *Packet = NULL;
  }
}

// The counter changes with each call, so the input differs even for two exchanges begun in the
// same tick. Zero is replaced by 1.
UINT32 NewXid(DHCP4_SERVICE *S) {
  UINT64 Count = 0;
  if (gBS->GetNextMonotonicCount != NULL) {
    gBS->GetNextMonotonicCount(&Count);
  }
  S->XidCounter++;
  const UINT8 *Mac = S->SnpMode.CurrentAddress.Addr;
  UINT32 Mixed = (UINT32(Mac[2]) << 24 | UINT32(Mac[3]) << 16 | UINT32(Mac[4]) << 8 | Mac[5]) ^ UINT32(Count * 2654435761u) ^
                 (S->XidCounter * 40503u) ^ UINT32(S->ClockMs);
  return Mixed == 0 ? 1 : Mixed;
}

// Lets Dhcp4WalkOptions run through the complete list when only its verdict on the format is
// wanted.
BOOLEAN AcceptAnyOption(const UINT8 *, VOID *) { return TRUE; }

// ---- Callback ---------------------------------------------------------------

// Runs the owner's callback (EFI_SUCCESS when there is none). *Gone is set
// when the callback stopped the process, so the caller returns at once.
EFI_STATUS CallUser(DHCP4_SERVICE *S, EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *Packet, EFI_DHCP4_PACKET **NewPacket,
                    BOOLEAN *Gone) {
  *Gone = FALSE;
  if (NewPacket != NULL) {
    *NewPacket = NULL;
  }
  if (S->Config.Dhcp4Callback == NULL || S->ActiveChild == NULL) {
    return EFI_SUCCESS;
  }
  // Start, renewal, release and stop all change Serial, so a difference after the call means that
  // the caller's process is over and its packets may be freed. State would not do for this test: a
  // callback could stop and start again and end in the same state.
  UINT32 Serial = S->Serial;
  S->CallbackDepth++;
  EFI_STATUS Status = S->Config.Dhcp4Callback(&S->ActiveChild->Dhcp4, S->Config.CallbackContext, S->State, Event, Packet, NewPacket);
  S->CallbackDepth--;
  *Gone = Serial != S->Serial;
  return Status;
}

// A copy of a packet a callback handed back, when it is a sound message
// that fits in a frame; NULL otherwise.
EFI_DHCP4_PACKET *AdoptPacket(const EFI_DHCP4_PACKET *Given) {
  // The driver keeps its own copy, so it does not matter how long the callback's packet lives. On
  // NULL both callers carry on with the packet they already had.
  const UINT8 *Message = Dhcp4PacketMessage(Given);
  if (Message == NULL || Given->Length > PcdDhcp4MaxMessageSize || !Dhcp4MessageLooksValid(Message, Given->Length)) {
    return NULL;
  }
  if (EFI_ERROR(Dhcp4WalkOptions(Message, Given->Length, AcceptAnyOption, NULL))) {
    return NULL;
  }
  EFI_DHCP4_PACKET *Copy = Dhcp4AllocatePacket(Given->Length);
  if (Copy != NULL) {
    CopyMem(MessageOf(Copy), Message, Given->Length);
    Copy->Length = Given->Length;
  }
  return Copy;
}

// ---- Building and sending ----------------------------------------------------

// Options the driver writes itself; the caller's copies of these are skipped.
BOOLEAN DriverOwned(UINT8 Code) {
  // Their values follow from the state of the exchange, so a configured copy could contradict the
  // driver's own.
  return Code == DHCP4_TAG_MSG_TYPE || Code == DHCP4_TAG_REQUEST_IP || Code == DHCP4_TAG_SERVER_ID;
}

BOOLEAN CallerGives(DHCP4_SERVICE *S, UINT8 Code) {
  for (UINT32 Index = 0; Index < S->Config.OptionCount; Index++) {
    if (S->Config.OptionList[Index]->OpCode == Code) {
      return TRUE;
    }
  }
  return FALSE;
}

UINT8 *PutOption(UINT8 *P, UINT8 Code, const VOID *Data, UINT8 Length) {
  P[0] = Code;
  P[1] = Length;
  CopyMem(P + 2, Data, Length);
  return P + 2 + Length;
}

// A new message of Type. RequestedIp, ServerId and ClientIp may be NULL.
EFI_DHCP4_PACKET *BuildMessage(DHCP4_SERVICE *S, UINT8 Type, const EFI_IPv4_ADDRESS *RequestedIp,
                               const EFI_IPv4_ADDRESS *ServerId, const EFI_IPv4_ADDRESS *ClientIp) {
  // A release carries none of the caller's options.
  BOOLEAN CallerOptions = Type == DHCP4_MSG_DISCOVER || Type == DHCP4_MSG_REQUEST;
  // A maximum size given by the caller takes precedence, so the option is not sent twice.
  BOOLEAN MaxSize = CallerOptions && !CallerGives(S, DHCP4_TAG_MAXMSG);
  // This sum must match the options written below, or they run past the packet. A discover without
  // caller options needs 240 + 3 + 1 + 4 = 248 bytes and is raised to 300.
  UINT32 Size = DHCP4_FIXED_SIZE + 3 + 1;
  Size += RequestedIp != NULL ? 6 : 0;
  Size += ServerId != NULL ? 6 : 0;
  Size += MaxSize ? 4 : 0;
  if (CallerOptions) {
    for (UINT32 Index = 0; Index < S->Config.OptionCount; Index++) {
      if (!DriverOwned(S->Config.OptionList[Index]->OpCode)) {
        Size += 2u + S->Config.OptionList[Index]->Length;
      }
    }
  }
  UINT32 Allocated = Max(Size, PcdDhcp4MinMessageSize);
  EFI_DHCP4_PACKET *Packet = Dhcp4AllocatePacket(Allocated);
  if (Packet == NULL) {
    return NULL;
  }
  UINT8 *M = MessageOf(Packet);
  M[0] = DHCP4_BOOT_REQUEST;
  M[1] = HwType(S);
  M[2] = HwLength(S);
  WriteBe32(M + 4, S->Xid);
  // Offset 12 is the client's current address. Transmit takes the IP source address from it, so
  // messages built without ClientIp go out from 0.0.0.0.
  if (ClientIp != NULL) {
    CopyMem(M + 12, ClientIp->Addr, 4);
  }
  CopyMem(M + 28, S->SnpMode.CurrentAddress.Addr, HwLength(S));
  CopyMem(M + DHCP4_HEADER_SIZE, DHCP4_MAGIC, 4);
  UINT8 *P = M + DHCP4_FIXED_SIZE;
  P = PutOption(P, DHCP4_TAG_MSG_TYPE, &Type, 1);
  if (RequestedIp != NULL) {
    P = PutOption(P, DHCP4_TAG_REQUEST_IP, RequestedIp->Addr, 4);
  }
  if (ServerId != NULL) {
    P = PutOption(P, DHCP4_TAG_SERVER_ID, ServerId->Addr, 4);
  }
  if (MaxSize) {
    UINT8 Max[2] = {UINT8(PcdDhcp4MaxMessageSize >> 8), UINT8(PcdDhcp4MaxMessageSize)};
    P = PutOption(P, DHCP4_TAG_MAXMSG, Max, 2);
  }
  if (CallerOptions) {
    for (UINT32 Index = 0; Index < S->Config.OptionCount; Index++) {
      EFI_DHCP4_PACKET_OPTION *Option = S->Config.OptionList[Index];
      if (!DriverOwned(Option->OpCode)) {
        P = PutOption(P, Option->OpCode, Option->Data, Option->Length);
      }
    }
  }
  *P = DHCP4_TAG_END;
  Packet->Length = Allocated;  // padded to the BOOTP minimum with zeros
  return Packet;
}

// Runs once MNP is done with the frame. Context is the DHCP4_TX block that holds the token itself,
// so Transmit must not touch it after a successful send.
VOID EFIAPI TxDone(EFI_EVENT Event, VOID *Context) {
  gBS->CloseEvent(Event);
  FreePool(Context);
}

// Sends a message from the client port to the server port: broadcast, or
// unicast to the server of the lease.
EFI_STATUS Transmit(DHCP4_SERVICE *S, EFI_DHCP4_PACKET *Packet, BOOLEAN Broadcast) {
  if (S->Mnp == NULL || S->Stopping) {
    return EFI_NOT_STARTED;
  }
  UINT8 *M = MessageOf(Packet);
  // Filled in at each send, so a resent message shows the time since the process began; capped at
  // 65535 instead of wrapping.
  UINT64 Seconds = (S->ClockMs - S->ProcessStartMs) / 1000;
  WriteBe16(M + 8, UINT16(Seconds > 0xFFFF ? 0xFFFF : Seconds));
  UINT32 Length = Packet->Length;
  DHCP4_TX *Tx = static_cast<DHCP4_TX *>(AllocateZeroPool(sizeof(DHCP4_TX) + kIpUdpHeaderSize + Length));
  if (Tx == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_IPv4_ADDRESS Source;
  CopyMem(Source.Addr, M + 12, 4);
  const EFI_IPv4_ADDRESS &Destination = Broadcast ? kBroadcastAddress : S->ServerAddress;
  UINT8 *Ip = Tx->Data;
  UINT8 *Udp = Ip + 20;
  // A 300-byte message makes a UDP length of 308 and a total of 328; the largest message, 1472
  // bytes, just fills 1500.
  UINT16 Total = UINT16(kIpUdpHeaderSize + Length);
  Ip[0] = 0x45;
  WriteBe16(Ip + 2, Total);
  WriteBe16(Ip + 4, ++S->IpId);
  Ip[8] = 64;
  Ip[9] = 17;
  CopyMem(Ip + 12, Source.Addr, 4);
  CopyMem(Ip + 16, Destination.Addr, 4);
  // The checksum field is still zero from the allocation, as the calculation requires.
  WriteUnaligned16(Ip + 10, UINT16(~NetChecksumBlock(Ip, 20)));
  WriteBe16(Udp, DHCP4_CLIENT_PORT);
  WriteBe16(Udp + 2, DHCP4_SERVER_PORT);
  WriteBe16(Udp + 4, UINT16(8 + Length));
  CopyMem(Udp + 8, M, Length);
  // The UDP checksum also covers both addresses, the protocol and the UDP length. This pseudo
  // header is only summed, not sent.
  UINT8 Pseudo[12] = {};
  CopyMem(Pseudo, Source.Addr, 4);
  CopyMem(Pseudo + 4, Destination.Addr, 4);
  Pseudo[9] = 17;
  WriteBe16(Pseudo + 10, UINT16(8 + Length));
  UINT16 Sum = NetChecksumAdd(NetChecksumBlock(Pseudo, 12), NetChecksumBlock(Udp, 8 + Length));
  UINT16 Checksum = UINT16(~Sum);
  // In UDP over IPv4 a checksum field of zero means that none was computed, so a result of zero is
  // sent as 0xFFFF.
  WriteUnaligned16(Udp + 6, Checksum == 0 ? 0xFFFF : Checksum);

  if (Broadcast) {
    CopyMem(Tx->Destination.Addr, S->SnpMode.BroadcastAddress.Addr, sizeof(Tx->Destination.Addr));
  } else {
    // There is no address resolution here: the frame goes to the link address the acknowledgement
    // came from, which Bind saved.
    CopyMem(Tx->Destination.Addr, S->ServerMac, sizeof(Tx->Destination.Addr));
  }
  Tx->TxData.DestinationAddress = &Tx->Destination;
  Tx->TxData.SourceAddress = NULL;
  Tx->TxData.ProtocolType = 0x0800;
  Tx->TxData.DataLength = Total;
  Tx->TxData.HeaderLength = 0;
  Tx->TxData.FragmentCount = 1;
  Tx->TxData.FragmentTable[0].FragmentLength = Total;
  Tx->TxData.FragmentTable[0].FragmentBuffer = Tx->Data;
  Tx->Token.Packet.TxData = &Tx->TxData;
  Tx->Token.Status = EFI_NOT_READY;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, TxDone, Tx, &Tx->Token.Event);
  if (EFI_ERROR(Status)) {
    FreePool(Tx);
    return Status;
  }
  EFI_EVENT Event = Tx->Token.Event;
  Status = S->Mnp->Transmit(S->Mnp, &Tx->Token);
  if (EFI_ERROR(Status)) {
    // Never signalled: released here. On success the completion frees it,
    // possibly before Transmit returned.
    gBS->CloseEvent(Event);
    FreePool(Tx);
  }
  return Status;
}

// Makes Packet the message being retransmitted and sends it the first time.
EFI_STATUS SendFresh(DHCP4_SERVICE *S, EFI_DHCP4_PACKET *Packet, BOOLEAN Broadcast, UINT64 TimeoutMs) {
  // Packet belongs to the service from here on, even if sending fails: it is already LastSent with
  // a time-out set, so it is either resent or freed by ForgetExchange.
  FreePacket(&S->LastSent);
  S->LastSent = Packet;
  S->LastSentBroadcast = Broadcast;
  S->Tries = 1;
  S->FirstSentMs = S->ClockMs;
  S->NextTimeoutMs = S->ClockMs + TimeoutMs;
  return Transmit(S, Packet, Broadcast);
}

// Sends the same packet with the same Xid, so a late answer to an earlier try still matches.
VOID Retransmit(DHCP4_SERVICE *S, UINT64 TimeoutMs) {
  S->Tries++;
  S->NextTimeoutMs = S->ClockMs + TimeoutMs;
  if (S->LastSent != NULL) {
    // A lost transmission is covered by the next time-out.
    Transmit(S, S->LastSent, S->LastSentBroadcast);
  }
}

// Try counts from 0 and must be below the configured count. With 4, 8, 16 and 32 seconds the
// discover goes out at 0, 4, 12 and 28 seconds, and the client gives up at 60.
UINT64 DiscoverTimeoutMs(DHCP4_SERVICE *S, UINT32 Try) { return UINT64(S->Config.DiscoverTimeout[Try]) * 1000; }
UINT64 RequestTimeoutMs(DHCP4_SERVICE *S, UINT32 Try) { return UINT64(S->Config.RequestTimeout[Try]) * 1000; }

// Runs the send callback on a new message; the callback may replace it.
// EFI_ABORTED when the callback ends the process (Packet is then freed).
EFI_STATUS OfferToCallback(DHCP4_SERVICE *S, EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET **Packet, BOOLEAN *Gone) {
  EFI_DHCP4_PACKET *Replacement = NULL;
  EFI_STATUS Status = CallUser(S, Event, *Packet, &Replacement, Gone);
  // Both cases return EFI_ABORTED and Gone tells them apart: when it is clear, the caller still
  // has to end the process. Any other status lets the message go out.
  if (*Gone || Status == EFI_ABORTED) {
    FreePacket(Packet);
    return EFI_ABORTED;
  }
  if (Replacement != NULL) {
    EFI_DHCP4_PACKET *Copy = AdoptPacket(Replacement);
    if (Copy != NULL) {
      FreePool(*Packet);
      *Packet = Copy;
    }
  }
  return EFI_SUCCESS;
}

// ---- Ending ------------------------------------------------------------------

VOID ForgetExchange(DHCP4_SERVICE *S) {
  FreePacket(&S->LastSent);
  FreePacket(&S->Offer);
  S->CollectingOffers = FALSE;
  S->Tries = 0;
}

// An empty Reply is what marks the lease as gone; GetModeData, Fail and LeaseTimers all test it.
VOID ForgetLease(DHCP4_SERVICE *S) {
  FreePacket(&S->Reply);
  S->ClientAddress = kZeroAddress;
  S->ServerAddress = kZeroAddress;
  S->RouterAddress = kZeroAddress;
  S->SubnetMask = kZeroAddress;
  S->LeaseTime = 0;
  S->T1 = 0;
  S->T2 = 0;
  ZeroMem(S->ServerMac, sizeof(S->ServerMac));
}

// The exchange failed: the owner hears of it, the client returns to its
// initial state (or keeps its lease when a renewal failed), and the
// operation ends with Status.
VOID Fail(DHCP4_SERVICE *S, EFI_STATUS Status) {
  BOOLEAN Gone;
  // Called before anything is reset, so the callback still sees the state in which the exchange
  // failed.
  CallUser(S, Dhcp4Fail, NULL, NULL, &Gone);
  if (Gone) {
    return;
  }
  ForgetExchange(S);
  // Reply outlives a renewal's exchange, so its presence means that the old lease still stands.
  if (S->Reply != NULL) {
    S->State = Dhcp4Bound;
  } else {
    S->State = InitialState(S);
  }
  Dhcp4EndOperation(S, Status);
}

// ---- The exchange -------------------------------------------------------------

EFI_STATUS BeginDiscover(DHCP4_SERVICE *S) {
  // Also reached after a refusal or an unanswered reboot request. Packets of the earlier exchange
  // are dropped, and the new Xid makes its late replies fail the test in HandleMessage.
  ForgetExchange(S);
  S->State = Dhcp4Init;
  S->Xid = NewXid(S);
  EFI_DHCP4_PACKET *Packet = BuildMessage(S, DHCP4_MSG_DISCOVER, NULL, NULL, NULL);
  if (Packet == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  BOOLEAN Gone;
  if (EFI_ERROR(OfferToCallback(S, Dhcp4SendDiscover, &Packet, &Gone))) {
    return EFI_ABORTED;
  }
  // Set only once there is a message to send. Refused and Tick rely on this: an error with State
  // at Selecting means that just the send failed, and the running time-out makes up for it.
  S->State = Dhcp4Selecting;
  return SendFresh(S, Packet, TRUE, DiscoverTimeoutMs(S, 0));
}

// An address a server may hand out: not 0.x, loopback, multicast or above.
BOOLEAN AddressUsable(const UINT8 *A) {
  if (A[0] == 0 || A[0] == 127 || A[0] >= 224) {
    return FALSE;
  }
  return TRUE;
}

// Requests the offered address from the server that offered it.
VOID SelectOffer(DHCP4_SERVICE *S, EFI_DHCP4_PACKET *Offer) {
  EFI_DHCP4_PACKET *Other = NULL;
  BOOLEAN Gone;
  // This function owns Offer. Until it is stored in S->Offer, where ForgetExchange finds it, each
  // early return has to free it.
  EFI_STATUS Status = CallUser(S, Dhcp4SelectOffer, Offer, &Other, &Gone);
  if (Gone) {
    FreePool(Offer);
    return;
  }
  if (Status == EFI_ABORTED) {
    FreePool(Offer);
    Fail(S, EFI_ABORTED);
    return;
  }
  if (Other != NULL && Other != Offer) {
    EFI_DHCP4_PACKET *Copy = AdoptPacket(Other);
    // A replacement must name a server and carry a usable address, since both go into the request;
    // otherwise the original offer stands.
    const UINT8 *Id = Copy == NULL ? NULL : Dhcp4FindOption(MessageOf(Copy), Copy->Length, DHCP4_TAG_SERVER_ID);
    if (Id != NULL && Id[1] == 4 && AddressUsable(MessageOf(Copy) + 16)) {
      FreePool(Offer);
      Offer = Copy;
    } else if (Copy != NULL) {
      FreePool(Copy);
    }
  }
  const UINT8 *M = MessageOf(Offer);
  const UINT8 *Id = Dhcp4FindOption(M, Offer->Length, DHCP4_TAG_SERVER_ID);
  EFI_IPv4_ADDRESS Yours;
  EFI_IPv4_ADDRESS Server;
  CopyMem(Yours.Addr, M + 16, 4);
  // Id is not NULL here: HandleMessage drops offers without a four-byte server identifier, and a
  // replacement was checked above.
  CopyMem(Server.Addr, Id + 2, 4);
  // An offer kept earlier gives way to this one, which stays stored so that HandleMessage can
  // compare server identifiers while requesting.
  FreePacket(&S->Offer);
  S->Offer = Offer;
  S->CollectingOffers = FALSE;
  EFI_DHCP4_PACKET *Request = BuildMessage(S, DHCP4_MSG_REQUEST, &Yours, &Server, NULL);
  if (Request == NULL) {
    Fail(S, EFI_OUT_OF_RESOURCES);
    return;
  }
  if (EFI_ERROR(OfferToCallback(S, Dhcp4SendRequest, &Request, &Gone))) {
    if (!Gone) {
      Fail(S, EFI_ABORTED);
    }
    return;
  }
  S->State = Dhcp4Requesting;
  // Broadcast so that the other servers learn that their offers were not taken. A failed send is
  // not reported, because the time-out sends again.
  SendFresh(S, Request, TRUE, RequestTimeoutMs(S, 0));
}


// A usable subnet mask: leading ones only, at least one of them.
BOOLEAN ContiguousMask(const UINT8 *Mask) {
  UINT32 Value = ReadBe32(Mask);
  UINT32 Inverse = ~Value;
  return Value != 0 && (Inverse & (Inverse + 1)) == 0;
}

// A mask for a lease without a (usable) subnet mask option: the address's class.
VOID ClassMask(const UINT8 *A, EFI_IPv4_ADDRESS *Mask) {
  UINT8 Bytes = A[0] < 128 ? 1 : (A[0] < 192 ? 2 : 3);
  ZeroMem(Mask->Addr, 4);
  SetMem(Mask->Addr, Bytes, 0xFF);
}

// An option of any length but 4 counts as absent and yields Default.
UINT32 OptionU32(const UINT8 *M, UINT32 Length, UINT8 Code, UINT32 Default) {
  const UINT8 *Option = Dhcp4FindOption(M, Length, Code);
  return Option != NULL && Option[1] == 4 ? ReadBe32(Option + 2) : Default;
}

// Hands a received reply to the caller's callback. FALSE when the exchange
// is over for it (the child went, or the callback aborted): the packet is
// released then. *Status is the callback's answer otherwise.
BOOLEAN ReplyToUser(DHCP4_SERVICE *S, EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *Packet, EFI_STATUS *Status) {
  BOOLEAN Gone;
  *Status = CallUser(S, Event, Packet, NULL, &Gone);
  if (Gone) {
    FreePool(Packet);
    return FALSE;
  }
  if (*Status == EFI_ABORTED) {
    FreePool(Packet);
    Fail(S, EFI_ABORTED);
    return FALSE;
  }
  return TRUE;
}

// An acknowledgement: the lease is taken and the client is bound.
VOID Bind(DHCP4_SERVICE *S, EFI_DHCP4_PACKET *Ack, const UINT8 *SourceMac, const EFI_IPv4_ADDRESS &SourceIp) {
  EFI_STATUS Status;
  // No lease field changes before the callback has accepted the acknowledgement, so aborting a
  // renewal leaves the old lease intact.
  if (!ReplyToUser(S, Dhcp4RcvdAck, Ack, &Status)) {
    return;
  }
  const UINT8 *M = MessageOf(Ack);
  UINT32 Length = Ack->Length;
  FreePacket(&S->Reply);
  S->Reply = Ack;
  CopyMem(S->ClientAddress.Addr, M + 16, 4);
  const UINT8 *Mask = Dhcp4FindOption(M, Length, DHCP4_TAG_NETMASK);
  if (Mask != NULL && Mask[1] == 4 && ContiguousMask(Mask + 2)) {
    CopyMem(S->SubnetMask.Addr, Mask + 2, 4);
  } else {
    ClassMask(M + 16, &S->SubnetMask);
  }
  const UINT8 *Router = Dhcp4FindOption(M, Length, DHCP4_TAG_ROUTER);
  // The option may list several routers, so its length is a multiple of 4; the first one listed is
  // taken.
  if (Router != NULL && Router[1] >= 4 && Router[1] % 4 == 0) {
    CopyMem(S->RouterAddress.Addr, Router + 2, 4);
  } else {
    S->RouterAddress = kZeroAddress;
  }
  const UINT8 *Id = Dhcp4FindOption(M, Length, DHCP4_TAG_SERVER_ID);
  // Without an identifier a renewal keeps the server already known, and a first acknowledgement
  // falls back to the sender's IP address.
  if (Id != NULL && Id[1] == 4) {
    CopyMem(S->ServerAddress.Addr, Id + 2, 4);
  } else if (IsZeroAddress(S->ServerAddress)) {
    S->ServerAddress = SourceIp;
  }
  CopyMem(S->ServerMac, SourceMac, HwLength(S));
  // An acknowledgement without a lease time is taken as a lease without end.
  UINT32 Lease = OptionU32(M, Length, DHCP4_TAG_LEASE, kInfinite);
  if (Lease == 0) {
    Lease = 1;
  }
  UINT32 T1 = OptionU32(M, Length, DHCP4_TAG_T1, 0);
  UINT32 T2 = OptionU32(M, Length, DHCP4_TAG_T2, 0);
  // Unless 0 < T1 <= T2 <= lease holds, both times are replaced: a lease of 3600 seconds gets T1 =
  // 1800 and T2 = 3150. The product is formed in 64 bits because seven times a long lease
  // overflows 32.
  if (Lease != kInfinite && (T1 == 0 || T2 == 0 || T1 > T2 || T2 > Lease)) {
    T1 = Lease / 2;
    T2 = UINT32(UINT64(Lease) * 7 / 8);
  }
  S->LeaseTime = Lease;
  S->T1 = T1;
  S->T2 = T2;
  // The lease runs from the time the request first went out.
  S->LeaseStartMs = S->LastSent != NULL ? S->FirstSentMs : S->ClockMs;
  S->NakCount = 0;
  // Has to follow the calculation of the lease start, which needs LastSent.
  ForgetExchange(S);
  S->State = Dhcp4Bound;
  BOOLEAN Gone;
  // The lease and State are complete by now, so the callback can read them through GetModeData. It
  // runs before the waiting caller is told.
  CallUser(S, Dhcp4BoundCompleted, S->Reply, NULL, &Gone);
  if (Gone) {
    return;
  }
  Dhcp4EndOperation(S, EFI_SUCCESS);
}

// A refusal: back to the start of the exchange (a bounded number of times).
VOID Refused(DHCP4_SERVICE *S, EFI_DHCP4_PACKET *Nak) {
  BOOLEAN Gone;
  CallUser(S, Dhcp4RcvdNak, Nak, NULL, &Gone);
  FreePool(Nak);
  if (Gone) {
    return;
  }
  // A refused renewal costs the address at once. No discovery follows by itself: the client goes
  // to Init and the owner has to call Start again.
  if (S->State == Dhcp4Renewing || S->State == Dhcp4Rebinding) {
    CallUser(S, Dhcp4AddressLost, NULL, NULL, &Gone);
    if (Gone) {
      return;
    }
    ForgetExchange(S);
    ForgetLease(S);
    S->State = Dhcp4Init;
    Dhcp4EndOperation(S, EFI_ACCESS_DENIED);
    return;
  }
  // NakCount is cleared when a process starts and when it binds. Four refusals lead back to
  // discovery and the fifth ends the process, so a server that keeps refusing cannot hold the
  // client in a loop.
  if (++S->NakCount > PcdDhcp4MaxNakRestarts) {
    Fail(S, EFI_NO_RESPONSE);
    return;
  }
  EFI_STATUS Status = BeginDiscover(S);
  // In Selecting only the send failed and the time-out repeats it. Without an operation, a
  // callback has already ended the process.
  if (EFI_ERROR(Status) && S->Operation != Dhcp4OpNone && S->State != Dhcp4Selecting) {
    Fail(S, Status);
  }
}

// A message for this client in the state it is in.
VOID HandleMessage(DHCP4_SERVICE *S, const UINT8 *M, UINT32 Length, const UINT8 *SourceMac, const EFI_IPv4_ADDRESS &SourceIp) {
  EFI_DHCP4_STATE State = S->State;
  // No reply is awaited in the remaining states, so one that arrives while Bound, for example, is
  // dropped.
  if (State != Dhcp4Selecting && State != Dhcp4Requesting && State != Dhcp4Rebooting && State != Dhcp4Renewing &&
      State != Dhcp4Rebinding) {
    return;
  }
  // Replies may be broadcast, so those for other clients arrive here as well; the Xid and the
  // hardware address sort them out.
  if (Length > PcdDhcp4MaxMessageSize + 128 || !Dhcp4MessageLooksValid(M, Length) || M[0] != DHCP4_BOOT_REPLY ||
      M[1] != HwType(S) || M[2] != HwLength(S) || ReadBe32(M + 4) != S->Xid ||
      CompareMem(M + 28, S->SnpMode.CurrentAddress.Addr, HwLength(S)) != 0) {
    return;
  }
  // The whole option list must be sound before any option is trusted (a
  // search stops at its option and would not see a bad one behind it).
  if (EFI_ERROR(Dhcp4WalkOptions(M, Length, AcceptAnyOption, NULL))) {
    return;
  }
  const UINT8 *Type = Dhcp4FindOption(M, Length, DHCP4_TAG_MSG_TYPE);
  if (Type == NULL || Type[1] != 1) {
    return;
  }
  UINT8 Kind = Type[2];
  const UINT8 *Id = Dhcp4FindOption(M, Length, DHCP4_TAG_SERVER_ID);
  if (Id != NULL && Id[1] != 4) {
    return;
  }
  // While requesting, only the chosen server's answers count.
  if (State == Dhcp4Requesting && S->Offer != NULL && Id != NULL) {
    const UINT8 *Chosen = Dhcp4FindOption(MessageOf(S->Offer), S->Offer->Length, DHCP4_TAG_SERVER_ID);
    if (Chosen == NULL || CompareMem(Chosen + 2, Id + 2, 4) != 0) {
      return;
    }
  }
  // An acknowledgement for another address cannot extend this lease. It is dropped as if lost, and
  // the resends go on.
  if ((State == Dhcp4Renewing || State == Dhcp4Rebinding) && Kind == DHCP4_MSG_ACK &&
      CompareMem(M + 16, S->ClientAddress.Addr, 4) != 0) {
    return;
  }
  BOOLEAN Offer = Kind == DHCP4_MSG_OFFER && State == Dhcp4Selecting;
  // Offers from slow servers that arrive after one was selected match neither case and are
  // dropped.
  BOOLEAN Answer = (Kind == DHCP4_MSG_ACK || Kind == DHCP4_MSG_NAK) && State != Dhcp4Selecting;
  if (!Offer && !Answer) {
    return;
  }
  // Offset 16 is the address being assigned. A refusal assigns none, so it is not checked there.
  if ((Offer || Kind == DHCP4_MSG_ACK) && !AddressUsable(M + 16)) {
    return;
  }
  if (Offer && Id == NULL) {
    return;  // the request must name the server
  }
  // The received data goes back to MNP once HandleFrame returns, while a packet may be kept as
  // Offer or Reply, so the message is copied.
  EFI_DHCP4_PACKET *Packet = Dhcp4AllocatePacket(Length);
  if (Packet == NULL) {
    return;  // as if lost; the time-outs go on
  }
  CopyMem(MessageOf(Packet), M, Length);
  Packet->Length = Length;
  if (Kind == DHCP4_MSG_ACK) {
    Bind(S, Packet, SourceMac, SourceIp);
    return;
  }
  if (Kind == DHCP4_MSG_NAK) {
    Refused(S, Packet);
    return;
  }
  // An offer.
  EFI_STATUS Status;
  if (!ReplyToUser(S, Dhcp4RcvdOffer, Packet, &Status)) {
    return;
  }
  // With EFI_NOT_READY the collecting lasts until the current discover time-out, when Tick selects
  // the kept offer. Any status other than this and EFI_ABORTED takes the offer at hand.
  if (Status == EFI_NOT_READY) {
    // Wait for more; the first offer is kept for when the wait ends.
    if (S->Offer == NULL) {
      S->Offer = Packet;
      S->CollectingOffers = TRUE;
    } else {
      FreePool(Packet);
    }
    return;
  }
  SelectOffer(S, Packet);
}

// Checks a received IPv4 datagram (outside input) and hands a DHCP reply
// to the exchange.
VOID HandleFrame(DHCP4_SERVICE *S, const UINT8 *P, UINT32 Length, const UINT8 *SourceMac) {
  if (P == NULL || SourceMac == NULL || Length < 20 || (P[0] >> 4) != 4) {
    return;
  }
  // The low four bits count 32-bit words: 5 means the plain 20-byte header, more means that IP
  // options follow.
  UINT32 HeaderLength = UINT32(P[0] & 0x0F) * 4;
  UINT32 Total = (UINT32(P[2]) << 8) | P[3];
  // Total may be smaller than Length, since short Ethernet frames are padded. From here on only
  // Total bounds the datagram.
  if (HeaderLength < 20 || Total < HeaderLength || Total > Length) {
    return;
  }
  // Summed together with its own correct checksum, a header gives all ones.
  if (NetChecksumBlock(P, HeaderLength) != 0xFFFF) {
    return;
  }
  // The mask keeps the more-fragments bit and the upper offset bits but lets don't-fragment (0x40)
  // pass.
  if (((P[6] & 0x3F) | P[7]) != 0 || P[9] != 17) {
    return;  // fragments (the client never asks for large replies) and other protocols
  }
  const UINT8 *Udp = P + HeaderLength;
  UINT32 Remaining = Total - HeaderLength;
  if (Remaining < 8) {
    return;
  }
  UINT32 UdpLength = (UINT32(Udp[4]) << 8) | Udp[5];
  if (UdpLength < 8 || UdpLength > Remaining || ((UINT32(Udp[2]) << 8) | Udp[3]) != DHCP4_CLIENT_PORT) {
    return;
  }
  // Zero means that the sender computed no checksum, which UDP over IPv4 permits.
  if (ReadUnaligned16(Udp + 6) != 0) {
    UINT8 Pseudo[12] = {};
    CopyMem(Pseudo, P + 12, 8);
    Pseudo[9] = 17;
    WriteBe16(Pseudo + 10, UINT16(UdpLength));
    if (NetChecksumAdd(NetChecksumBlock(Pseudo, 12), NetChecksumBlock(Udp, UdpLength)) != 0xFFFF) {
      return;
    }
  }
  EFI_IPv4_ADDRESS SourceIp;
  CopyMem(SourceIp.Addr, P + 12, 4);
  HandleMessage(S, Udp + 8, UdpLength - 8, SourceMac, SourceIp);
}

// The address goes into the client address field, with neither a requested address nor a server
// identifier, as DHCP lays down for extending a lease. Rebind chooses broadcast instead of the
// known server.
EFI_STATUS SendRenewal(DHCP4_SERVICE *S, BOOLEAN Rebind, UINT64 TimeoutMs) {
  S->Xid = NewXid(S);
  EFI_DHCP4_PACKET *Request = BuildMessage(S, DHCP4_MSG_REQUEST, NULL, NULL, &S->ClientAddress);
  if (Request == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  BOOLEAN Gone;
  if (EFI_ERROR(OfferToCallback(S, Dhcp4SendRequest, &Request, &Gone))) {
    return EFI_ABORTED;
  }
  return SendFresh(S, Request, Rebind, TimeoutMs);
}

// The automatic renewal's retransmission interval: half the time left to
// the next step, at least a minute.
UINT64 HalfwayMs(DHCP4_SERVICE *S, UINT32 UntilSeconds) {
  // With T1 = 1800 and T2 = 3150, a renewal begun at T1 has 1350 seconds left and first waits 675.
  // The waits shrink as T2 nears, down to 60 seconds; past it Left is 0 instead of wrapping.
  UINT64 Until = UINT64(UntilSeconds) * 1000;
  UINT64 Elapsed = S->ClockMs - S->LeaseStartMs;
  UINT64 Left = Until > Elapsed ? Until - Elapsed : 0;
  return Max(Left / 2, PcdDhcp4MinRetransmitMs);
}

// Moves through renewing, rebinding and the end of the lease.
VOID LeaseTimers(DHCP4_SERVICE *S) {
  if (S->Reply == NULL || S->LeaseTime == kInfinite ||
      (S->State != Dhcp4Bound && S->State != Dhcp4Renewing && S->State != Dhcp4Rebinding)) {
    return;
  }
  UINT64 Elapsed = S->ClockMs - S->LeaseStartMs;
  BOOLEAN Gone;
  // Tested before the check for a caller's renewal, because an expired address must be given up
  // whatever else is running.
  if (Elapsed >= UINT64(S->LeaseTime) * 1000) {
    CallUser(S, Dhcp4AddressLost, NULL, NULL, &Gone);
    if (Gone) {
      return;
    }
    ForgetExchange(S);
    ForgetLease(S);
    S->State = Dhcp4Init;
    Dhcp4EndOperation(S, EFI_TIMEOUT);
    return;
  }
  if (S->Operation == Dhcp4OpRenew) {
    return;  // a caller's renewal runs on its own try count
  }
  // T2 is tested before T1, so a client that finds both passed goes straight to rebinding.
  if (Elapsed >= UINT64(S->T2) * 1000 && S->State != Dhcp4Rebinding) {
    S->State = Dhcp4Rebinding;
    CallUser(S, Dhcp4EnterRebinding, NULL, NULL, &Gone);
    if (!Gone) {
      SendRenewal(S, TRUE, HalfwayMs(S, S->LeaseTime));
    }
    return;
  }
  if (Elapsed >= UINT64(S->T1) * 1000 && S->State == Dhcp4Bound) {
    // Set before the callback, which is given S->State as an argument.
    S->State = Dhcp4Renewing;
    CallUser(S, Dhcp4EnterRenewing, NULL, NULL, &Gone);
    if (!Gone) {
      SendRenewal(S, FALSE, HalfwayMs(S, S->T2));
    }
  }
}

VOID Tick(DHCP4_SERVICE *S) {
  S->ClockMs += PcdDhcp4TickMs;
  EFI_DHCP4_STATE State = S->State;
  // A renewal without a message in LastSent has nothing to resend; LeaseTimers still moves it on.
  BOOLEAN Timed = State == Dhcp4Selecting || State == Dhcp4Requesting || State == Dhcp4Rebooting ||
                  ((State == Dhcp4Renewing || State == Dhcp4Rebinding) && S->LastSent != NULL);
  if (Timed && S->ClockMs >= S->NextTimeoutMs) {
    switch (State) {
      case Dhcp4Selecting:
        if (S->CollectingOffers && S->Offer != NULL) {
          EFI_DHCP4_PACKET *Offer = S->Offer;
          // Ownership passes to SelectOffer. Were the pointer left here, SelectOffer would free
          // the packet as an older offer and then go on using it.
          S->Offer = NULL;
          SelectOffer(S, Offer);
        } else if (S->Tries < S->Config.DiscoverTryCount) {
          // Tries is the number of sends so far and so the index of the next time-out: after the
          // first send it is 1 and picks the second entry. Retransmit raises it afterwards.
          Retransmit(S, DiscoverTimeoutMs(S, S->Tries));
        } else {
          Fail(S, EFI_TIMEOUT);
        }
        break;
      case Dhcp4Requesting:
        if (S->Tries < S->Config.RequestTryCount) {
          Retransmit(S, RequestTimeoutMs(S, S->Tries));
        } else {
          Fail(S, EFI_TIMEOUT);
        }
        break;
      case Dhcp4Rebooting:
        if (S->Tries < S->Config.RequestTryCount) {
          Retransmit(S, RequestTimeoutMs(S, S->Tries));
        } else {
          // No server confirmed the old address: start afresh.
          EFI_STATUS Status = BeginDiscover(S);
          if (EFI_ERROR(Status) && S->State != Dhcp4Selecting && S->Operation != Dhcp4OpNone) {
            Fail(S, Status);
          }
        }
        break;
      default:  // renewing or rebinding
        if (S->Operation == Dhcp4OpRenew) {
          if (S->Tries < S->Config.RequestTryCount) {
            Retransmit(S, RequestTimeoutMs(S, S->Tries));
          } else {
            // The lease stands; the caller hears that nobody answered.
            FreePacket(&S->LastSent);
            // If T1 has already passed, LeaseTimers below starts an automatic renewal within this
            // same tick.
            S->State = Dhcp4Bound;
            Dhcp4EndOperation(S, EFI_TIMEOUT);
          }
        } else {
          // There is no try count here; resending goes on until T2 or the end of the lease changes
          // the state.
          Retransmit(S, HalfwayMs(S, State == Dhcp4Renewing ? S->T2 : S->LeaseTime));
        }
        break;
    }
  }
  LeaseTimers(S);
}

}  // namespace

EFI_STATUS Dhcp4StartReceiving(DHCP4_SERVICE *S) {
  // While RxDone is set the token still holds a result that Dhcp4DoWork has not taken, so it must
  // not be posted again.
  if (S->RxPosted || S->RxDone || S->Stopping || S->Mnp == NULL) {
    return EFI_SUCCESS;
  }
  S->RxPosted = TRUE;
  S->RxToken.Status = EFI_NOT_READY;
  S->RxToken.Packet.RxData = NULL;
  EFI_STATUS Status = S->Mnp->Receive(S->Mnp, &S->RxToken);
  if (EFI_ERROR(Status)) {
    S->RxPosted = FALSE;
  }
  return Status;
}

// Only notes the completion. The frame is handled under WorkEvent, so that the owner's callback
// does not run inside this notification.
VOID EFIAPI Dhcp4RxNotify(EFI_EVENT Event, VOID *Context) {
  DHCP4_SERVICE *S = static_cast<DHCP4_SERVICE *>(Context);
  S->RxDone = TRUE;
  gBS->SignalEvent(S->WorkEvent);
}

VOID EFIAPI Dhcp4TimerNotify(EFI_EVENT Event, VOID *Context) {
  DHCP4_SERVICE *S = static_cast<DHCP4_SERVICE *>(Context);
  if (S->PendingTicks < kMaxPendingTicks) {
    S->PendingTicks++;
  }
  gBS->SignalEvent(S->WorkEvent);
}

VOID EFIAPI Dhcp4WorkNotify(EFI_EVENT Event, VOID *Context) { Dhcp4DoWork(static_cast<DHCP4_SERVICE *>(Context)); }

VOID Dhcp4DoWork(DHCP4_SERVICE *S) {
  if (S == NULL || S->Signature != DHCP4_SERVICE_SIGNATURE) {
    return;
  }
  if (S->RxDone) {
    // The flags are cleared and the token's fields taken into locals first, so the token can be
    // posted again without disturbing the frame being handled.
    S->RxDone = FALSE;
    S->RxPosted = FALSE;
    EFI_STATUS Status = S->RxToken.Status;
    EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = S->RxToken.Packet.RxData;
    S->RxToken.Packet.RxData = NULL;
    if (!EFI_ERROR(Status) && RxData != NULL) {
      if (!S->Stopping) {
        HandleFrame(S, static_cast<const UINT8 *>(RxData->PacketData), RxData->DataLength,
                    static_cast<const UINT8 *>(RxData->SourceAddress));
      }
      // The buffer is returned even if the frame was ignored, and only after HandleFrame, which
      // reads straight from it.
      gBS->SignalEvent(RxData->RecycleEvent);
    }
    // Returns without posting the token again. Unless the service is stopping, the next run does
    // so.
    if (S->Stopping || Status == EFI_ABORTED) {
      return;
    }
  }
  // A backlog is replayed tick by tick, so the clock moves in steps of 100 ms and the time-outs
  // are tested at each one.
  while (S->PendingTicks != 0 && !S->Stopping) {
    S->PendingTicks--;
    Tick(S);
  }
  // Keep a receive posted even after an earlier post failed.
  Dhcp4StartReceiving(S);
}

EFI_STATUS Dhcp4BeginProcess(DHCP4_SERVICE *S) {
  S->Serial++;
  S->NakCount = 0;
  S->ProcessStartMs = S->ClockMs;
  // From InitReboot the configured address is requested directly, without a discover and without
  // naming a server. Discovery follows if the request is refused or all its tries go unanswered.
  if (S->State != Dhcp4InitReboot) {
    return BeginDiscover(S);
  }
  S->Xid = NewXid(S);
  EFI_IPv4_ADDRESS Wanted = S->Config.ClientAddress;
  EFI_DHCP4_PACKET *Request = BuildMessage(S, DHCP4_MSG_REQUEST, &Wanted, NULL, NULL);
  if (Request == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  BOOLEAN Gone;
  if (EFI_ERROR(OfferToCallback(S, Dhcp4SendRequest, &Request, &Gone))) {
    return EFI_ABORTED;
  }
  S->State = Dhcp4Rebooting;
  return SendFresh(S, Request, TRUE, RequestTimeoutMs(S, 0));
}

EFI_STATUS Dhcp4BeginRenew(DHCP4_SERVICE *S, BOOLEAN Rebind) {
  S->Serial++;
  S->ProcessStartMs = S->ClockMs;
  S->State = Rebind ? Dhcp4Rebinding : Dhcp4Renewing;
  BOOLEAN Gone;
  CallUser(S, Rebind ? Dhcp4EnterRebinding : Dhcp4EnterRenewing, NULL, NULL, &Gone);
  if (Gone) {
    return EFI_ABORTED;
  }
  // Uses the configured request time-outs, so a renewal asked for by a caller ends after
  // RequestTryCount sends instead of lasting until T2.
  EFI_STATUS Status = SendRenewal(S, Rebind, RequestTimeoutMs(S, 0));
  if (EFI_ERROR(Status) && S->State != Dhcp4Stopped) {
    ForgetExchange(S);
    S->State = Dhcp4Bound;
  }
  return Status;
}

VOID Dhcp4ReleaseLease(DHCP4_SERVICE *S, BOOLEAN SendRelease) {
  if (SendRelease && S->Reply != NULL && !IsZeroAddress(S->ServerAddress)) {
    S->Xid = NewXid(S);
    EFI_DHCP4_PACKET *Release = BuildMessage(S, DHCP4_MSG_RELEASE, NULL, &S->ServerAddress, &S->ClientAddress);
    if (Release != NULL) {
      // Transmit copies the message, so the packet can be freed right away. DHCP does not answer a
      // release, so it is sent once and not kept for resending.
      Transmit(S, Release, FALSE);
      FreePool(Release);
    }
  }
  // Must come after the send, which needs the server's IP and link addresses.
  ForgetExchange(S);
  ForgetLease(S);
}

VOID Dhcp4EndOperation(DHCP4_SERVICE *S, EFI_STATUS Status) {
  // Lets callers end an operation without knowing whether one is running, as with an automatic
  // renewal.
  if (S->Operation == Dhcp4OpNone) {
    return;
  }
  // All fields are settled before the signal: a notification above the current level runs at once
  // and may already look at the service.
  S->Operation = Dhcp4OpNone;
  S->OperationStatus = Status;
  EFI_EVENT Event = S->DoneEvent;
  S->DoneEvent = NULL;
  if (Event != NULL) {
    gBS->SignalEvent(Event);
  }
}

VOID Dhcp4StopProcess(DHCP4_SERVICE *S) {
  // State is Stopped and the packets are gone before the waiting caller is signalled. The
  // configuration stays, and Start relies on that to restore the initial state after a failed
  // first message.
  S->Serial++;
  ForgetExchange(S);
  ForgetLease(S);
  S->State = Dhcp4Stopped;
  Dhcp4EndOperation(S, EFI_ABORTED);
}

VOID Dhcp4FreeConfig(DHCP4_SERVICE *S) {
  if (S->ConfigBuffer != NULL) {
    FreePool(S->ConfigBuffer);
    S->ConfigBuffer = NULL;
  }
  // This clears the callback pointer as well, so CallUser finds nothing to call from now on.
  ZeroMem(&S->Config, sizeof(S->Config));
}
