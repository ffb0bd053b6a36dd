// The UDPv4 datapath: datagrams from the IPv4 children checked, filtered,
// queued and handed to receive tokens; ICMP errors matched to the child
// whose datagram caused them; port unreachable answers; transmits built
// from the caller's fragments; the service tick.
#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "network/lib/NetChecksum.h"
#include "platform/drivers/udp4/Udp4Driver.h"

// Carries UDP payloads between IPv4 child tokens and callers' tokens in place, without copying
// them. On receive, a completed IPv4 token is parsed, wrapped and queued on its child, then paired
// with a waiting caller token; the IPv4 buffer goes back when the datagram is dropped or the
// caller signals the wrap's recycle event. On transmit, a wrap holds the UDP header and fragment
// table until the IPv4 token finishes. Wraps and token entries move between a child's working
// lists and its bounded free lists, so each move must keep list and counter in step. The counter
// here covers datagrams handed to callers and not yet recycled.
UINTN mUdp4DatagramsHeld = 0;

namespace {

// Filled by ParseDatagram before its last checks, so the fields may be used only when that
// returned TRUE. The ports are in host order like the addresses, which lets Udp4InstanceAccepts
// compare them directly with the configured ones.
struct UDP4_DATAGRAM {
  UINT32 Src;  // host order
  UINT32 Dst;
  UINT16 SrcPort;
  UINT16 DstPort;
  UINT32 Length;  // header included
};

// The fragments hold exactly DataLength bytes, every one with a buffer.
BOOLEAN FragmentsConsistent(const EFI_IP4_RECEIVE_DATA *Rx) {
  // Summed in 64 bits so that lengths cannot wrap: two fragments of 0x80000000 bytes would add up
  // to 0 in 32 bits and match a DataLength of 0.
  UINT64 Sum = 0;
  for (UINT32 Index = 0; Index < Rx->FragmentCount; Index++) {
    const EFI_IP4_FRAGMENT_DATA &Fragment = Rx->FragmentTable[Index];
    // A missing buffer is tolerated for an empty fragment because the readers below skip zero
    // lengths before touching the pointer.
    if (Fragment.FragmentBuffer == NULL && Fragment.FragmentLength != 0) {
      return FALSE;
    }
    Sum += Fragment.FragmentLength;
  }
  return Sum == Rx->DataLength;
}

// Copies Length bytes from Offset of the received data; FALSE when the
// data is shorter.
BOOLEAN CopyOut(const EFI_IP4_RECEIVE_DATA *Rx, UINT32 Offset, UINT32 Length, UINT8 *Out) {
  // Widened first, so a large Offset plus Length cannot wrap round and pass the test.
  if (UINT64(Offset) + Length > Rx->DataLength) {
    return FALSE;
  }
  for (UINT32 Index = 0; Index < Rx->FragmentCount && Length > 0; Index++) {
    const EFI_IP4_FRAGMENT_DATA &Fragment = Rx->FragmentTable[Index];
    // Fragments that end before Offset are used up whole. With Offset 10 and fragments of 4, 4 and
    // 20 bytes, Offset falls to 6, then 2, and copying starts at byte 2 of the third.
    if (Offset >= Fragment.FragmentLength) {
      Offset -= Fragment.FragmentLength;
      continue;
    }
    UINT32 Take = Min(Fragment.FragmentLength - Offset, Length);
    CopyMem(Out, static_cast<const UINT8 *>(Fragment.FragmentBuffer) + Offset, Take);
    Out += Take;
    Length -= Take;
    // Once copying has begun, each later fragment is read from its first byte.
    Offset = 0;
  }
  return Length == 0;
}

// Checks a received UDP datagram: a header, a length field that matches
// the IPv4 payload exactly (either lie drops it) and, unless it is zero
// ("none"), a checksum that holds.
BOOLEAN ParseDatagram(const EFI_IP4_RECEIVE_DATA *Rx, UDP4_DATAGRAM *Out) {
  // The order matters: the header pointer is dereferenced below, and the fragment table must be
  // proved consistent before CopyOut and the checksum loop walk it.
  if (Rx->Header == NULL || Rx->DataLength < UDP4_HEADER_SIZE || !FragmentsConsistent(Rx)) {
    return FALSE;
  }
  UDP4_HEADER Header;
  // Copied to a local because the 8 header bytes may be spread over several fragments.
  if (!CopyOut(Rx, 0, sizeof(Header), reinterpret_cast<UINT8 *>(&Header))) {
    return FALSE;
  }
  Out->Src = Ip4ToHost(Rx->Header->SourceAddress);
  Out->Dst = Ip4ToHost(Rx->Header->DestinationAddress);
  Out->SrcPort = NTOHS(Header.SourcePort);
  Out->DstPort = NTOHS(Header.DestinationPort);
  Out->Length = NTOHS(Header.Length);
  // Together with the size test above this puts Length between the header size and 65535, so
  // WrapDatagram can subtract the header without going below zero.
  if (Out->Length != Rx->DataLength) {
    return FALSE;
  }
  if (Header.Checksum == 0) {
    return TRUE;
  }
  // The received checksum field is part of what gets summed, so an intact datagram comes to 0xFFFF
  // and not to zero. Offset follows the byte position because a fragment that starts at an odd one
  // needs its sum swapped.
  UINT16 Sum = NetPseudoHeadChecksum(Out->Src, Out->Dst, UDP4_PROTOCOL, UINT16(Out->Length));
  UINT32 Offset = 0;
  for (UINT32 Index = 0; Index < Rx->FragmentCount; Index++) {
    const EFI_IP4_FRAGMENT_DATA &Fragment = Rx->FragmentTable[Index];
    Sum = NetChecksumAdd(Sum, Udp4ChecksumPiece(static_cast<const UINT8 *>(Fragment.FragmentBuffer), Fragment.FragmentLength, Offset));
    Offset += Fragment.FragmentLength;
  }
  return Sum == 0xFFFF;
}

// Counts the bytes up to the fragment table and adds Capacity entries, so the table has to stay
// the last thing in the wrap; a field placed after it would be overwritten by the entries.
UINTN RxWrapSize(UINT32 Capacity) {
  return OFFSET_OF(UDP4_RX_WRAP, RxData) + OFFSET_OF(EFI_UDP4_RECEIVE_DATA, FragmentTable) +
         sizeof(EFI_UDP4_FRAGMENT_DATA) * Capacity;
}

// The same layout rule holds for IpTxData. Capacity here includes the entry that the UDP header
// takes.
UINTN TxWrapSize(UINT32 Capacity) {
  return OFFSET_OF(UDP4_TX_WRAP, IpTxData) + OFFSET_OF(EFI_IP4_TRANSMIT_DATA, FragmentTable) +
         sizeof(EFI_IP4_FRAGMENT_DATA) * Capacity;
}

// A child keeps records only while it is configured and alive; a record
// that comes back later is freed.
BOOLEAN Keeps(const UDP4_INSTANCE *Instance, UINT32 Count) {
  // Count is the present length of the free list in question, and the strict comparison keeps that
  // list from growing past PcdUdp4CachedRecords. A NULL Instance, as in the service's own ICMP
  // sends, means the record is freed.
  return Instance != NULL && Instance->Configured && !Instance->Destroyed && Count < PcdUdp4CachedRecords;
}

// A received datagram's wrap is done with: kept by its child for the next
// datagram, or freed. Its recycle event is not pending (it ran, or the
// datagram was never handed out).
VOID ReleaseRxWrap(UDP4_INSTANCE *Instance, UDP4_RX_WRAP *Wrap) {
  // Only wraps of the standard capacity are kept, so whichever one TakeRxWrap finds first will
  // fit. The NULL test in the argument is needed because the count is read before Keeps can look
  // at Instance. The caller must have unlinked the wrap already.
  if (Wrap->Capacity == PcdUdp4CachedFragments && Keeps(Instance, Instance != NULL ? Instance->FreeRxWrapCount : 0)) {
    InsertTailList(&Instance->FreeRxWraps, &Wrap->Link);
    Instance->FreeRxWrapCount++;
    return;
  }
  // The event goes first, since its notification has this wrap as context.
  gBS->CloseEvent(Wrap->RxData.RecycleSignal);
  FreePool(Wrap);
}

// Runs when the caller signals the RecycleSignal of data it was given. A wrap with an Instance is
// still on that child's Delivered list and has to leave it before the Link is used for the free
// list.
VOID EFIAPI RecycleNotify(EFI_EVENT, VOID *Context) {
  UDP4_RX_WRAP *Wrap = static_cast<UDP4_RX_WRAP *>(Context);
  if (Wrap->Instance != NULL) {
    RemoveEntryList(&Wrap->Link);
  }
  mUdp4DatagramsHeld--;
  // Must come before the release, which may free the wrap that holds IpRxData. The caller is
  // finished with the payload by now, so the IPv4 buffer behind it can go back.
  gBS->SignalEvent(Wrap->IpRxData->RecycleSignal);
  ReleaseRxWrap(Wrap->Instance, Wrap);
}

// A wrap for Count fragments: a kept one when it fits, else a new one
// with its recycle event.
UDP4_RX_WRAP *TakeRxWrap(UDP4_INSTANCE *Instance, UINT32 Count) {
  // Small requests are rounded up to one common capacity, which makes the wraps interchangeable; a
  // larger one gets its exact size and is never cached.
  UINT32 Capacity = Count <= PcdUdp4CachedFragments ? PcdUdp4CachedFragments : Count;
  if (Capacity == PcdUdp4CachedFragments && !IsListEmpty(&Instance->FreeRxWraps)) {
    UDP4_RX_WRAP *Wrap = RecordFromMember(GetFirstNode(&Instance->FreeRxWraps), &UDP4_RX_WRAP::Link);
    RemoveEntryList(&Wrap->Link);
    Instance->FreeRxWrapCount--;
    EFI_EVENT Recycle = Wrap->RxData.RecycleSignal;
    // Clears everything left by the previous datagram, AgeUs included, so the age starts from zero
    // again. The event handle is carried across because it is bound to this wrap's address and
    // would otherwise be lost.
    ZeroMem(Wrap, RxWrapSize(Capacity));
    Wrap->RxData.RecycleSignal = Recycle;
    Wrap->Capacity = Capacity;
    return Wrap;
  }
  UDP4_RX_WRAP *Wrap = static_cast<UDP4_RX_WRAP *>(AllocateZeroPool(RxWrapSize(Capacity)));
  if (Wrap == NULL) {
    return NULL;
  }
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecycleNotify, Wrap, &Wrap->RxData.RecycleSignal))) {
    FreePool(Wrap);
    return NULL;
  }
  Wrap->Capacity = Capacity;
  return Wrap;
}

// The datagram as the caller sees it: the payload in place, past the UDP
// header (which may itself span fragments).
UDP4_RX_WRAP *WrapDatagram(UDP4_INSTANCE *Instance, EFI_IP4_RECEIVE_DATA *Rx, const UDP4_DATAGRAM &Dgram) {
  // The first pass counts fragments that still hold payload once the header is taken off.
  // Fragments of 5, 3 and 100 bytes bring Skip from 8 to 3 to 0 and Count to 1; empty fragments
  // are passed over. The second pass must use the same test, or it would write more entries than
  // were allocated.
  UINT32 Count = 0;
  UINT32 Skip = UDP4_HEADER_SIZE;
  for (UINT32 Index = 0; Index < Rx->FragmentCount; Index++) {
    UINT32 Length = Rx->FragmentTable[Index].FragmentLength;
    if (Length <= Skip) {
      Skip -= Length;
      continue;
    }
    Skip = 0;
    Count++;
  }
  UDP4_RX_WRAP *Wrap = TakeRxWrap(Instance, Count);
  if (Wrap == NULL) {
    return NULL;
  }
  // From here the wrap answers for giving Rx back. When NULL was returned above, Rx is still the
  // caller's to recycle.
  Wrap->Instance = Instance;
  Wrap->IpRxData = Rx;
  EFI_UDP4_RECEIVE_DATA &Data = Wrap->RxData;
  Data.UdpSession.SourceAddress = Ip4FromHost(Dgram.Src);
  Data.UdpSession.SourcePort = Dgram.SrcPort;
  Data.UdpSession.DestinationAddress = Ip4FromHost(Dgram.Dst);
  Data.UdpSession.DestinationPort = Dgram.DstPort;
  Data.DataLength = Dgram.Length - UDP4_HEADER_SIZE;
  // Fills the table with pointers into the IPv4 buffers. Fragments of 20 and 100 bytes give a
  // first entry of 12 bytes starting at byte 8 and a second of 100. A datagram without payload
  // ends with FragmentCount 0 and is still delivered.
  Skip = UDP4_HEADER_SIZE;
  UINT32 Out = 0;
  for (UINT32 Index = 0; Index < Rx->FragmentCount; Index++) {
    UINT32 Length = Rx->FragmentTable[Index].FragmentLength;
    if (Length <= Skip) {
      Skip -= Length;
      continue;
    }
    Data.FragmentTable[Out].FragmentLength = Length - Skip;
    Data.FragmentTable[Out].FragmentBuffer = static_cast<UINT8 *>(Rx->FragmentTable[Index].FragmentBuffer) + Skip;
    Skip = 0;
    Out++;
  }
  Data.FragmentCount = Out;
  return Wrap;
}

// The status an ICMP error gives the token it ends; EFI_SUCCESS for a
// message that is no error about a datagram.
EFI_STATUS IcmpErrorStatus(UINT8 Type, UINT8 Code) {
  switch (Type) {
    case 3:  // destination unreachable
      switch (Code) {
        // These codes speak of the destination's network as a whole: unreachable, unknown,
        // prohibited, or unreachable for the type of service.
        case 0:
        case 6:
        case 9:
        case 11:
          return EFI_NETWORK_UNREACHABLE;
        case 2:
          return EFI_PROTOCOL_UNREACHABLE;
        case 3:
          return EFI_PORT_UNREACHABLE;
        case 4:
          return EFI_ICMP_ERROR;  // fragmentation needed
        // Code 1, host unreachable, lands here together with every code not listed above.
        default:
          return EFI_HOST_UNREACHABLE;
      }
    case 11:  // time exceeded
    case 12:  // parameter problem
      return EFI_ICMP_ERROR;
    default:
      return EFI_SUCCESS;
  }
}

// An ICMP error about a datagram this child sent (source port and, when
// the child is tied to a remote end, destination) ends the oldest waiting
// receive token, or waits for the next one.
VOID IcmpInput(UDP4_INSTANCE *Instance, const EFI_IP4_RECEIVE_DATA *Rx) {
  // Room for the ICMP header, the longest quoted IPv4 header and the first 8 bytes of the quoted
  // datagram, which are its UDP header.
  UINT8 Message[8 + 60 + 8];
  // Only the fixed part is fetched at first, because the length of the quoted header is known only
  // after its first byte has been read.
  if (!FragmentsConsistent(Rx) || !CopyOut(Rx, 0, 8 + 20, Message)) {
    return;
  }
  EFI_STATUS Status = IcmpErrorStatus(Message[0], Message[1]);
  const UINT8 *Inner = Message + 8;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. The largest value, 15,
  // gives 60, so the second copy cannot run past Message.
  UINT32 InnerLength = UINT32(Inner[0] & 0x0F) * 4;
  // The copy stands last so that it runs only with a length of at least 20. It fetches the message
  // again, now with any IPv4 options and the quoted UDP header.
  if (Status == EFI_SUCCESS || (Inner[0] >> 4) != 4 || InnerLength < 20 || Inner[9] != UDP4_PROTOCOL ||
      !CopyOut(Rx, 0, 8 + InnerLength + 8, Message)) {
    return;
  }
  // ICMP has no pudding of address fields in its checksum, so the sum starts at zero and covers
  // the message alone, its own checksum field included; 0xFFFF means it holds.
  UINT16 Sum = 0;
  UINT32 Offset = 0;
  for (UINT32 Index = 0; Index < Rx->FragmentCount; Index++) {
    const EFI_IP4_FRAGMENT_DATA &Fragment = Rx->FragmentTable[Index];
    Sum = NetChecksumAdd(Sum, Udp4ChecksumPiece(static_cast<const UINT8 *>(Fragment.FragmentBuffer), Fragment.FragmentLength, Offset));
    Offset += Fragment.FragmentLength;
  }
  if (Sum != 0xFFFF) {
    return;
  }
  UINT32 InnerSrc = UINT32(Inner[12]) << 24 | UINT32(Inner[13]) << 16 | UINT32(Inner[14]) << 8 | Inner[15];
  UINT32 InnerDst = UINT32(Inner[16]) << 24 | UINT32(Inner[17]) << 16 | UINT32(Inner[18]) << 8 | Inner[19];
  const UINT8 *Udp = Inner + InnerLength;
  UINT16 SrcPort = UINT16(Udp[0] << 8 | Udp[1]);
  UINT16 DstPort = UINT16(Udp[2] << 8 | Udp[3]);
  const EFI_UDP4_CONFIG_DATA &Config = Instance->Config;
  UINT32 Remote = Ip4ToHost(Config.RemoteAddress);
  // The quoted datagram is one that was sent, so its source is compared with the child's own
  // station and its destination with the remote end. A zero station address, remote address or
  // remote port matches anything.
  if (SrcPort != Config.StationPort || (Instance->StationAddress != 0 && InnerSrc != Instance->StationAddress) ||
      (Remote != 0 && InnerDst != Remote) || (Config.RemotePort != 0 && DstPort != Config.RemotePort)) {
    return;
  }
  // There is a single slot: a later error replaces one that no token has taken yet.
  // Udp4DeliverQueued, which the notification calls next, hands it out.
  Instance->IcmpError = Status;
}

// Takes over Rx: it is either recycled here or left in a wrap on the Received list, so the caller
// must not recycle it.
VOID DatagramInput(UDP4_INSTANCE *Instance, EFI_IP4_RECEIVE_DATA *Rx) {
  UDP4_DATAGRAM Dgram;
  // The queue limit is tested first, which spares a full child the checksum work; the new datagram
  // is dropped and the queued ones stay. Dgram is read only after ParseDatagram has filled it.
  if (Instance->ReceivedCount >= PcdUdp4MaxQueuedDatagrams || !ParseDatagram(Rx, &Dgram) ||
      !Udp4InstanceAccepts(Instance, Dgram.Src, Dgram.SrcPort, Dgram.Dst, Dgram.DstPort)) {
    gBS->SignalEvent(Rx->RecycleSignal);
    return;
  }
  UDP4_RX_WRAP *Wrap = WrapDatagram(Instance, Rx, Dgram);
  if (Wrap == NULL) {
    gBS->SignalEvent(Rx->RecycleSignal);
    return;
  }
  InsertTailList(&Instance->Received, &Wrap->Link);
  Instance->ReceivedCount++;
}

// Serves both the children's transmits and the port unreachable answers. TRUE tells the release
// that the event's signal has been used up, which makes the wrap fit for reuse.
VOID EFIAPI TxNotify(EFI_EVENT, VOID *Context) {
  UDP4_TX_WRAP *Wrap = static_cast<UDP4_TX_WRAP *>(Context);
  Udp4FinishTransmit(Wrap, Wrap->IpToken.Status, TRUE);
}

// A sent datagram's wrap is done with: kept by its child when no signal of
// its event can still be pending (Idle), else freed with the event.
VOID ReleaseTxWrap(UDP4_TX_WRAP *Wrap, BOOLEAN Idle) {
  UDP4_INSTANCE *Instance = Wrap->Instance;
  // The extra entry is the one for the UDP header. Wraps made by SendPortUnreachable have Capacity
  // 0 and no Instance, so they are freed and never mixed with a child's.
  if (Idle && Wrap->Capacity == PcdUdp4CachedFragments + 1 &&
      Keeps(Instance, Instance != NULL ? Instance->FreeTxWrapCount : 0)) {
    InsertTailList(&Instance->FreeTxWraps, &Wrap->Link);
    Instance->FreeTxWrapCount++;
    return;
  }
  gBS->CloseEvent(Wrap->IpToken.Event);
  FreePool(Wrap);
}

// A wrap for Count IPv4 fragments (the header's and the caller's): a kept
// one when it fits, else a new one with its event.
UDP4_TX_WRAP *TakeTxWrap(UDP4_INSTANCE *Instance, UINT32 Count) {
  UINT32 Capacity = Count <= PcdUdp4CachedFragments + 1 ? PcdUdp4CachedFragments + 1 : Count;
  if (Capacity == PcdUdp4CachedFragments + 1 && !IsListEmpty(&Instance->FreeTxWraps)) {
    UDP4_TX_WRAP *Wrap = RecordFromMember(GetFirstNode(&Instance->FreeTxWraps), &UDP4_TX_WRAP::Link);
    RemoveEntryList(&Wrap->Link);
    Instance->FreeTxWrapCount--;
    EFI_EVENT Event = Wrap->IpToken.Event;
    // As on the receive side, the event is carried across the clearing. Udp4Transmit relies on the
    // zeroed header and on OverrideData being NULL.
    ZeroMem(Wrap, TxWrapSize(Capacity));
    Wrap->IpToken.Event = Event;
    Wrap->Capacity = Capacity;
    return Wrap;
  }
  UDP4_TX_WRAP *Wrap = static_cast<UDP4_TX_WRAP *>(AllocateZeroPool(TxWrapSize(Capacity)));
  if (Wrap == NULL) {
    return NULL;
  }
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TxNotify, Wrap, &Wrap->IpToken.Event))) {
    FreePool(Wrap);
    return NULL;
  }
  Wrap->Capacity = Capacity;
  return Wrap;
}

// Would any configured child of the service take this datagram?
BOOLEAN AnyChildAccepts(UDP4_SERVICE *Service, const UDP4_DATAGRAM &Dgram) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Children) {
    UDP4_INSTANCE *Instance = RecordFromMember(Entry, &UDP4_INSTANCE::Link);
    if (!Instance->Configured) {
      continue;
    }
    // Udp4InstanceAccepts does not look at the destination address, so it is compared here. A
    // child on the default address, without an address yet or promiscuous is not held to it.
    if (!Instance->Config.UseDefaultAddress && Instance->StationAddress != 0 && Instance->StationAddress != Dgram.Dst &&
        !Instance->Config.AcceptPromiscuous) {
      continue;
    }
    if (Udp4InstanceAccepts(Instance, Dgram.Src, Dgram.SrcPort, Dgram.Dst, Dgram.DstPort)) {
      return TRUE;
    }
  }
  return FALSE;
}

// Answers a datagram no child takes with an ICMP port unreachable that
// quotes its IPv4 header and first 8 bytes.
VOID SendPortUnreachable(UDP4_SERVICE *Service, const EFI_IP4_RECEIVE_DATA *Rx, const UDP4_DATAGRAM &Dgram) {
  UINT32 HeadLen = Rx->HeaderLength;
  // Stays silent when the tick's budget is spent, when the source is no unicast host that could be
  // answered (first byte 0, or 224 and up), and when the datagram went to a multicast or broadcast
  // address. The length limits keep the quoted header within 60 bytes.
  if (HeadLen < 20 || HeadLen > 60 || Service->IcmpBudget == 0 || (Dgram.Src >> 24) == 0 || (Dgram.Src >> 24) >= 224 ||
      (Dgram.Dst >> 24) >= 224) {
    return;
  }
  UDP4_TX_WRAP *Wrap = static_cast<UDP4_TX_WRAP *>(AllocateZeroPool(sizeof(UDP4_TX_WRAP)));
  if (Wrap == NULL) {
    return;
  }
  // Between 36 bytes, for a plain 20-byte header, and 76, for one with full options.
  UINT32 Length = 8 + HeadLen + 8;
  Wrap->Icmp[0] = 3;
  Wrap->Icmp[1] = 3;
  CopyMem(Wrap->Icmp + 8, Rx->Header, HeadLen);
  // The result needs no test: ParseDatagram has already shown that the fragments hold at least
  // these 8 bytes.
  CopyOut(Rx, 0, 8, Wrap->Icmp + 8 + HeadLen);
  // The checksum field is still zero from the allocation, as it must be while the sum is taken.
  UINT16 Checksum = UINT16(~NetChecksumBlock(Wrap->Icmp, Length));
  CopyMem(Wrap->Icmp + 2, &Checksum, sizeof(Checksum));
  Wrap->Ip4 = Service->Ip4;
  Wrap->Override.Protocol = UDP4_ICMP_PROTOCOL;
  Wrap->Override.TimeToLive = 64;
  // The answer comes from the address the datagram was sent to, so the sender can match it.
  Wrap->Override.SourceAddress = Ip4FromHost(Dgram.Dst);
  Wrap->IpTxData.DestinationAddress = Ip4FromHost(Dgram.Src);
  Wrap->IpTxData.OverrideData = &Wrap->Override;
  Wrap->IpTxData.TotalDataLength = Length;
  Wrap->IpTxData.FragmentCount = 1;
  Wrap->IpTxData.FragmentTable[0].FragmentLength = Length;
  Wrap->IpTxData.FragmentTable[0].FragmentBuffer = Wrap->Icmp;
  Wrap->IpToken.Packet.TxData = &Wrap->IpTxData;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TxNotify, Wrap, &Wrap->IpToken.Event))) {
    FreePool(Wrap);
    return;
  }
  // Linked before the send because TxNotify unlinks the wrap, and the completion may come before
  // Transmit returns.
  InsertTailList(&Service->IcmpSending, &Wrap->Link);
  if (EFI_ERROR(Service->Ip4->Transmit(Service->Ip4, &Wrap->IpToken))) {
    RemoveEntryList(&Wrap->Link);
    gBS->CloseEvent(Wrap->IpToken.Event);
    FreePool(Wrap);
    return;
  }
  // Only an accepted send uses up budget; the timer fills it again.
  Service->IcmpBudget--;
}

}  // namespace

// For wraps still on the Received list only. Delivered ones are counted in mUdp4DatagramsHeld and
// leave through RecycleNotify. The wrap may be freed on return, so a loop over the list needs its
// next entry beforehand.
VOID Udp4DropQueued(UDP4_INSTANCE *Instance, UDP4_RX_WRAP *Wrap) {
  RemoveEntryList(&Wrap->Link);
  Instance->ReceivedCount--;
  gBS->SignalEvent(Wrap->IpRxData->RecycleSignal);
  ReleaseRxWrap(Instance, Wrap);
}

// A reused entry has only Token cleared, as Link is rewritten when the entry is queued again.
UDP4_TOKEN_ENTRY *Udp4TakeTokenEntry(UDP4_INSTANCE *Instance) {
  if (!IsListEmpty(&Instance->FreeTokenEntries)) {
    UDP4_TOKEN_ENTRY *Entry = RecordFromMember(GetFirstNode(&Instance->FreeTokenEntries), &UDP4_TOKEN_ENTRY::Link);
    RemoveEntryList(&Entry->Link);
    Instance->FreeTokenEntryCount--;
    Entry->Token = NULL;
    return Entry;
  }
  return AllocateZeroRecord<UDP4_TOKEN_ENTRY>();
}

// The entry must be off its list already, and it may be freed here, so its Token has to be read
// first. Instance must not be NULL, since its count is read before Keeps runs.
VOID Udp4PutTokenEntry(UDP4_INSTANCE *Instance, UDP4_TOKEN_ENTRY *Entry) {
  if (Keeps(Instance, Instance->FreeTokenEntryCount)) {
    InsertTailList(&Instance->FreeTokenEntries, &Entry->Link);
    Instance->FreeTokenEntryCount++;
    return;
  }
  FreePool(Entry);
}

// Empties the three free lists together with their events. A child that is still configured would
// begin to fill them again with the next release, so a final call belongs after Configured is
// cleared or Destroyed is set.
VOID Udp4ReleaseCached(UDP4_INSTANCE *Instance) {
  while (!IsListEmpty(&Instance->FreeRxWraps)) {
    UDP4_RX_WRAP *Wrap = RecordFromMember(GetFirstNode(&Instance->FreeRxWraps), &UDP4_RX_WRAP::Link);
    RemoveEntryList(&Wrap->Link);
    gBS->CloseEvent(Wrap->RxData.RecycleSignal);
    FreePool(Wrap);
  }
  while (!IsListEmpty(&Instance->FreeTxWraps)) {
    UDP4_TX_WRAP *Wrap = RecordFromMember(GetFirstNode(&Instance->FreeTxWraps), &UDP4_TX_WRAP::Link);
    RemoveEntryList(&Wrap->Link);
    gBS->CloseEvent(Wrap->IpToken.Event);
    FreePool(Wrap);
  }
  while (!IsListEmpty(&Instance->FreeTokenEntries)) {
    UDP4_TOKEN_ENTRY *Entry = RecordFromMember(GetFirstNode(&Instance->FreeTokenEntries), &UDP4_TOKEN_ENTRY::Link);
    RemoveEntryList(&Entry->Link);
    FreePool(Entry);
  }
  Instance->FreeRxWrapCount = 0;
  Instance->FreeTxWrapCount = 0;
  Instance->FreeTokenEntryCount = 0;
}

// Sums one piece as if it stood at its place in the whole message. A piece at an odd offset has
// its high and low bytes exchanged, which a swap puts right: bytes 01 02 03 split after the first
// give 0100 and, swapped, 0302, together 0402, the same as 0102 + 0300. An empty piece returns
// before its pointer is used.
UINT16 Udp4ChecksumPiece(const UINT8 *Data, UINT32 Length, UINT32 Offset) {
  if (Length == 0) {
    return 0;
  }
  UINT16 Sum = NetChecksumBlock(Data, Length);
  return (Offset & 1) != 0 ? SwapBytes16(Sum) : Sum;
}

// The destination address is left unnamed because it plays no part. Promiscuous mode passes
// everything, ports included; AcceptAnyPort waives only the destination port, so the remote end is
// still checked. A zero remote address or port means any.
BOOLEAN Udp4InstanceAccepts(const UDP4_INSTANCE *Instance, UINT32 Src, UINT16 SrcPort, UINT32, UINT16 DstPort) {
  const EFI_UDP4_CONFIG_DATA &Config = Instance->Config;
  if (Config.AcceptPromiscuous) {
    return TRUE;
  }
  if (!Config.AcceptAnyPort && DstPort != Config.StationPort) {
    return FALSE;
  }
  UINT32 Remote = Ip4ToHost(Config.RemoteAddress);
  if (Remote != 0 && Src != Remote) {
    return FALSE;
  }
  return Config.RemotePort == 0 || SrcPort == Config.RemotePort;
}

// May be called at any time: IpRxPosted keeps the child's single IPv4 token from being posted
// twice, and the timer uses this to repair a post that failed earlier. The event is made once and
// kept for later posts.
VOID Udp4PostReceive(UDP4_INSTANCE *Instance) {
  if (!Instance->Configured || Instance->Destroyed || Instance->IpRxPosted) {
    return;
  }
  if (Instance->IpRxToken.Event == NULL &&
      EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Udp4InstanceRxNotify, Instance, &Instance->IpRxToken.Event))) {
    Instance->IpRxToken.Event = NULL;
    return;  // the tick tries again
  }
  // EFI_NOT_READY marks the token as still open; the notification recognises a completion by any
  // other status, so this must be set before Receive.
  Instance->IpRxToken.Status = EFI_NOT_READY;
  Instance->IpRxToken.Packet.RxData = NULL;
  // Set before Receive because the token may complete at once and the notification ignores
  // completions while the flag is off. A refusal takes it back.
  Instance->IpRxPosted = TRUE;
  if (EFI_ERROR(Instance->Ip4->Receive(Instance->Ip4, &Instance->IpRxToken))) {
    Instance->IpRxPosted = FALSE;
  }
}

// The listener's counterpart of Udp4PostReceive, with the same order of flag, status and Receive.
// It does nothing while the listener is unconfigured or the service is stopping.
VOID Udp4ServicePostReceive(UDP4_SERVICE *Service) {
  if (!Service->ListenerConfigured || Service->Stopping || Service->IpRxPosted) {
    return;
  }
  if (Service->IpRxToken.Event == NULL &&
      EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Udp4ServiceRxNotify, Service, &Service->IpRxToken.Event))) {
    Service->IpRxToken.Event = NULL;
    return;
  }
  Service->IpRxToken.Status = EFI_NOT_READY;
  Service->IpRxToken.Packet.RxData = NULL;
  Service->IpRxPosted = TRUE;
  if (EFI_ERROR(Service->Ip4->Receive(Service->Ip4, &Service->IpRxToken))) {
    Service->IpRxPosted = FALSE;
  }
}

// Pairs the oldest waiting token with a pending ICMP error if there is one, else with the oldest
// datagram, until either side runs out. An error goes ahead of queued datagrams and leaves them in
// place.
VOID Udp4DeliverQueued(UDP4_INSTANCE *Instance) {
  while (!IsListEmpty(&Instance->RxTokens)) {
    EFI_STATUS Status = Instance->IcmpError;
    UDP4_RX_WRAP *Wrap = NULL;
    if (Status == EFI_SUCCESS) {
      if (IsListEmpty(&Instance->Received)) {
        return;
      }
      Wrap = RecordFromMember(GetFirstNode(&Instance->Received), &UDP4_RX_WRAP::Link);
      // The wrap reaches the Delivered list and is counted before the token is signalled, since
      // the caller may recycle it from that very signal and RecycleNotify undoes both steps.
      RemoveEntryList(&Wrap->Link);
      Instance->ReceivedCount--;
      InsertTailList(&Instance->Delivered, &Wrap->Link);
      mUdp4DatagramsHeld++;
    }
    // Cleared so that one error ends one token; the next token gets a datagram or keeps waiting.
    Instance->IcmpError = EFI_SUCCESS;
    UDP4_TOKEN_ENTRY *Waiting = RecordFromMember(GetFirstNode(&Instance->RxTokens), &UDP4_TOKEN_ENTRY::Link);
    RemoveEntryList(&Waiting->Link);
    // Read before the entry is put back, which may free it.
    EFI_UDP4_COMPLETION_TOKEN *Token = Waiting->Token;
    Udp4PutTokenEntry(Instance, Waiting);
    Token->Status = Status;
    Token->Packet.RxData = Wrap != NULL ? &Wrap->RxData : NULL;
    gBS->SignalEvent(Token->Event);
  }
}

// The IPv4 token is posted again from its own notification; when the IPv4
// child has a datagram waiting, it completes at once and signals the event
// whose notification is still running. Some firmware (U-Boot) drops such a
// signal, as the event counts as signalled until its notification returns,
// so the notifications take every completion they find instead of waiting
// for a signal, and ignore a signal whose completion was taken already.
VOID EFIAPI Udp4InstanceRxNotify(EFI_EVENT, VOID *Context) {
  UDP4_INSTANCE *Instance = static_cast<UDP4_INSTANCE *>(Context);
  while (Instance->IpRxPosted && Instance->IpRxToken.Status != EFI_NOT_READY) {
    // Cleared at once so that Udp4PostReceive can post again at the end of the pass. Status and
    // data are read out before that, because posting overwrites both. If the post fails, the flag
    // stays off and the loop ends.
    Instance->IpRxPosted = FALSE;
    EFI_STATUS Status = Instance->IpRxToken.Status;
    EFI_IP4_RECEIVE_DATA *Rx = Instance->IpRxToken.Packet.RxData;
    if (Status == EFI_ABORTED) {
      return;  // the IPv4 child was reset; a configure posts again
    }
    // ICMP errors come with EFI_ICMP_ERROR and the error message as data.
    if ((Status == EFI_SUCCESS || Status == EFI_ICMP_ERROR) && Rx != NULL) {
      // IcmpInput copies what it needs, so the message is recycled straight away. DatagramInput
      // takes Rx over and sees to that itself.
      if (Status == EFI_ICMP_ERROR || (Rx->Header != NULL && Rx->Header->Protocol == UDP4_ICMP_PROTOCOL)) {
        IcmpInput(Instance, Rx);
        gBS->SignalEvent(Rx->RecycleSignal);
      } else {
        DatagramInput(Instance, Rx);
      }
      Udp4DeliverQueued(Instance);
    }
    Udp4PostReceive(Instance);
  }
}

// Datagrams that reach the listener are never given to a child; they only decide whether a port
// unreachable answer is due, and all of them are recycled here.
VOID EFIAPI Udp4ServiceRxNotify(EFI_EVENT, VOID *Context) {
  UDP4_SERVICE *Service = static_cast<UDP4_SERVICE *>(Context);
  // As for a child's token: every completion found is taken.
  while (Service->IpRxPosted && Service->IpRxToken.Status != EFI_NOT_READY) {
    Service->IpRxPosted = FALSE;
    EFI_STATUS Status = Service->IpRxToken.Status;
    EFI_IP4_RECEIVE_DATA *Rx = Service->IpRxToken.Packet.RxData;
    if (Status == EFI_ABORTED) {
      return;
    }
    if ((Status == EFI_SUCCESS || Status == EFI_ICMP_ERROR) && Rx != NULL) {
      UDP4_DATAGRAM Dgram;
      // A received ICMP error gets no answer, and neither does a malformed datagram, since
      // ParseDatagram comes before the search through the children.
      if (Status == EFI_SUCCESS && Rx->Header != NULL && Rx->Header->Protocol == UDP4_PROTOCOL &&
          ParseDatagram(Rx, &Dgram) && !AnyChildAccepts(Service, Dgram)) {
        SendPortUnreachable(Service, Rx, Dgram);
      }
      gBS->SignalEvent(Rx->RecycleSignal);
    }
    Udp4ServicePostReceive(Service);
  }
}

// Withdraws a posted receive token. Clearing *Posted at the end makes a notification that is still
// to run find nothing to take, so the buffer is not recycled a second time.
VOID Udp4TakeBackReceive(EFI_IP4_PROTOCOL *Ip4, EFI_IP4_COMPLETION_TOKEN *Token, BOOLEAN *Posted) {
  if (*Posted) {
    EFI_STATUS Status = Ip4->Cancel(Ip4, Token);
    // A token that completed before the cancel still holds its datagram.
    if (Status == EFI_NOT_FOUND && (Token->Status == EFI_SUCCESS || Token->Status == EFI_ICMP_ERROR) &&
        Token->Packet.RxData != NULL) {
      gBS->SignalEvent(Token->Packet.RxData->RecycleSignal);
    }
    *Posted = FALSE;
  }
}

// Ends the answers under way, then shuts the listener down. A repeated call finds an empty list,
// no posted token and no configured listener, and changes nothing.
VOID Udp4CancelServiceSends(UDP4_SERVICE *Service) {
  while (!IsListEmpty(&Service->IcmpSending)) {
    UDP4_TX_WRAP *Wrap = RecordFromMember(GetFirstNode(&Service->IcmpSending), &UDP4_TX_WRAP::Link);
    Wrap->Ip4->Cancel(Wrap->Ip4, &Wrap->IpToken);
    Udp4FinishTransmit(Wrap, EFI_ABORTED);
  }
  // The receive is taken back before the IPv4 child is reset, so a datagram that has already
  // completed is recycled first.
  Udp4TakeBackReceive(Service->Ip4, &Service->IpRxToken, &Service->IpRxPosted);
  if (Service->ListenerConfigured) {
    Service->Ip4->Configure(Service->Ip4, NULL);
    Service->ListenerConfigured = FALSE;
  }
}

// Unlinks and releases the wrap before telling the caller, whose event may start another transmit.
// Token is read out first because the wrap may be gone after the release; it is NULL for port
// unreachable answers.
VOID Udp4FinishTransmit(UDP4_TX_WRAP *Wrap, EFI_STATUS Status, BOOLEAN FromNotify) {
  RemoveEntryList(&Wrap->Link);
  EFI_UDP4_COMPLETION_TOKEN *Token = Wrap->Token;
  ReleaseTxWrap(Wrap, FromNotify);
  if (Token != NULL) {
    Token->Status = Status;
    gBS->SignalEvent(Token->Event);
  }
}

// Checks everything before taking a wrap, so an invalid request leaves nothing to undo. The
// caller's fragments are referenced and not copied, so they must stay valid until the token is
// signalled. On an error return the token's event is not signalled.
EFI_STATUS Udp4Transmit(UDP4_INSTANCE *Instance, EFI_UDP4_COMPLETION_TOKEN *Token) {
  EFI_UDP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  const EFI_UDP4_CONFIG_DATA &Config = Instance->Config;
  if (TxData->FragmentCount == 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Sum = 0;
  for (UINT32 Index = 0; Index < TxData->FragmentCount; Index++) {
    const EFI_UDP4_FRAGMENT_DATA &Fragment = TxData->FragmentTable[Index];
    if (Fragment.FragmentBuffer == NULL || Fragment.FragmentLength == 0) {
      return EFI_INVALID_PARAMETER;
    }
    Sum += Fragment.FragmentLength;
  }
  if (Sum != TxData->DataLength) {
    return EFI_INVALID_PARAMETER;
  }
  // The limit must stay low enough for the length with header to fit 16 bits, as it is cast to
  // UINT16 below.
  if (TxData->DataLength > UDP4_MAX_PAYLOAD) {
    return EFI_BAD_BUFFER_SIZE;
  }
  // The source address goes into the checksum, so a child that has none yet tries to learn it now.
  if (Instance->StationAddress == 0) {
    Udp4RefreshAddress(Instance);
  }
  const EFI_UDP4_SESSION_DATA *Session = TxData->UdpSessionData;
  UINT32 Src = Instance->StationAddress;
  UINT16 SrcPort = Config.StationPort;
  UINT32 Dst = Ip4ToHost(Config.RemoteAddress);
  UINT16 DstPort = Config.RemotePort;
  BOOLEAN Override = FALSE;
  if (Session != NULL) {
    UINT32 SessionSrc = Ip4ToHost(Session->SourceAddress);
    if (SessionSrc != 0) {
      // Another source only for a child without an address of its own.
      if (Src != 0 && SessionSrc != Src) {
        return EFI_INVALID_PARAMETER;
      }
      Src = SessionSrc;
      // The checksum is computed over this source, so the IPv4 layer has to be told to send from
      // the same one.
      Override = TRUE;
    }
    if (Session->SourcePort != 0) {
      SrcPort = Session->SourcePort;
    }
    if (Ip4ToHost(Session->DestinationAddress) != 0) {
      Dst = Ip4ToHost(Session->DestinationAddress);
    }
    if (Session->DestinationPort != 0) {
      DstPort = Session->DestinationPort;
    }
  }
  if (Dst == 0 || DstPort == 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Gateway = 0;
  if (TxData->GatewayAddress != NULL) {
    Gateway = Ip4ToHost(*TxData->GatewayAddress);
    // A gateway of zero counts as none given; otherwise its first byte must lie between 1 and 223.
    if (Gateway != 0 && ((Gateway >> 24) == 0 || (Gateway >> 24) >= 224)) {
      return EFI_INVALID_PARAMETER;
    }
    Override = Override || Gateway != 0;
  }

  UINT32 Count = TxData->FragmentCount;
  UDP4_TX_WRAP *Wrap = TakeTxWrap(Instance, Count + 1);
  if (Wrap == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Wrap->Instance = Instance;
  Wrap->Token = Token;
  Wrap->Ip4 = Instance->Ip4;
  UINT32 Length = UDP4_HEADER_SIZE + TxData->DataLength;
  Wrap->Header.SourcePort = HTONS(SrcPort);
  Wrap->Header.DestinationPort = HTONS(DstPort);
  Wrap->Header.Length = HTONS(UINT16(Length));
  // Header.Checksum is still zero here because TakeTxWrap returns a cleared wrap; anything left in
  // it would spoil the sum.
  UINT16 Check = NetPseudoHeadChecksum(Src, Dst, UDP4_PROTOCOL, UINT16(Length));
  Check = NetChecksumAdd(Check, NetChecksumBlock(reinterpret_cast<const UINT8 *>(&Wrap->Header), UDP4_HEADER_SIZE));
  UINT32 Offset = UDP4_HEADER_SIZE;
  EFI_IP4_TRANSMIT_DATA &Ip = Wrap->IpTxData;
  Ip.FragmentTable[0].FragmentLength = UDP4_HEADER_SIZE;
  Ip.FragmentTable[0].FragmentBuffer = &Wrap->Header;
  for (UINT32 Index = 0; Index < Count; Index++) {
    const EFI_UDP4_FRAGMENT_DATA &Fragment = TxData->FragmentTable[Index];
    Check = NetChecksumAdd(Check, Udp4ChecksumPiece(static_cast<const UINT8 *>(Fragment.FragmentBuffer), Fragment.FragmentLength, Offset));
    Offset += Fragment.FragmentLength;
    Ip.FragmentTable[Index + 1].FragmentLength = Fragment.FragmentLength;
    Ip.FragmentTable[Index + 1].FragmentBuffer = Fragment.FragmentBuffer;
  }
  Check = UINT16(~Check);
  Wrap->Header.Checksum = Check == 0 ? 0xFFFF : Check;  // zero would mean "none"
  Ip.DestinationAddress = Ip4FromHost(Dst);
  if (Override) {
    Wrap->Override.SourceAddress = Ip4FromHost(Src);
    Wrap->Override.GatewayAddress = Ip4FromHost(Gateway);
    Wrap->Override.Protocol = UDP4_PROTOCOL;
    // The override data replaces the child's own settings for this datagram, so the configured
    // values are repeated in it.
    Wrap->Override.TypeOfService = Config.TypeOfService;
    Wrap->Override.TimeToLive = Config.TimeToLive;
    Wrap->Override.DoNotFragment = Config.DoNotFragment;
    Ip.OverrideData = &Wrap->Override;
  }
  Ip.TotalDataLength = Length;
  Ip.FragmentCount = Count + 1;
  Wrap->IpToken.Packet.TxData = &Ip;
  // Linked, and the token marked as open, before Transmit: a completion that comes early unlinks
  // the wrap and writes the token's final status, which must not be overwritten afterwards.
  InsertTailList(&Instance->Transmitting, &Wrap->Link);
  Token->Status = EFI_NOT_READY;
  EFI_STATUS Status = Wrap->Ip4->Transmit(Wrap->Ip4, &Wrap->IpToken);
  if (EFI_ERROR(Status)) {
    // Refused: the token's event was not signalled.
    RemoveEntryList(&Wrap->Link);
    // With no signal outstanding the wrap can go straight back to the child's free list.
    ReleaseTxWrap(Wrap, TRUE);
  }
  return Status;
}

// Refills the ICMP budget, retries whatever could not be set up or posted before, refreshes
// default addresses and ages the queued datagrams.
VOID EFIAPI Udp4TimerNotify(EFI_EVENT, VOID *Context) {
  UDP4_SERVICE *Service = static_cast<UDP4_SERVICE *>(Context);
  if (Service->Stopping) {
    return;
  }
  Service->IcmpBudget = PcdUdp4IcmpErrorsPerTick;
  // ListenerTicks advances only while children exist and the listener is down, because the
  // increment is the last operand.
  if (!Service->ListenerConfigured && Service->ChildCount != 0 && ++Service->ListenerTicks >= PcdUdp4ListenerRetryTicks) {
    Service->ListenerTicks = 0;
    Udp4ConfigureListener(Service, FALSE);
  }
  Udp4ServicePostReceive(Service);
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Children) {
    UDP4_INSTANCE *Instance = RecordFromMember(Entry, &UDP4_INSTANCE::Link);
    if (!Instance->Configured || Instance->Destroyed) {
      continue;
    }
    if (Instance->Config.UseDefaultAddress && ++Instance->RefreshTicks >= PcdUdp4AddressRefreshTicks) {
      Instance->RefreshTicks = 0;
      Udp4RefreshAddress(Instance);
    }
    Udp4PostReceive(Instance);
    UINT32 Timeout = Instance->Config.ReceiveTimeout;
    // A zero timeout leaves queued datagrams without an age limit.
    if (Timeout == 0) {
      continue;
    }
    LIST_ENTRY *Item, *Next;
    // The safe form is required because Udp4DropQueued unlinks the current wrap and may free it.
    LIST_FOR_EACH_SAFE(Item, Next, &Instance->Received) {
      UDP4_RX_WRAP *Wrap = RecordFromMember(Item, &UDP4_RX_WRAP::Link);
      // The age stops at the largest value and does not wrap. With a tick of 100000 and a timeout
      // of 250000, the third tick brings the age to 300000 and drops the datagram.
      Wrap->AgeUs = Wrap->AgeUs > ~UINT32(0) - PcdUdp4TickUs ? ~UINT32(0) : Wrap->AgeUs + PcdUdp4TickUs;
      if (Wrap->AgeUs >= Timeout) {
        Udp4DropQueued(Instance, Wrap);
      }
    }
  }
}
