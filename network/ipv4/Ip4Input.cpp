// The receive path: header checks, the IPsec hook and
// delivery to the instances. Every received frame is outside input: no
// header byte is read before its length is known to be there, and every
// rejection is silent (the frame goes back, the receive is posted again).
#include "network/ipv4/Ip4Input.h"

#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/List.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "network/ipv4/Ip4Impl.h"

BOOLEAN IpSecPresent = FALSE;
EFI_IPSEC2_PROTOCOL *mIpSec = nullptr;

// ---------------------------------------------------------------------------
// Header checks

// Bytes that can be read in place from the start of the packet data.
static UINT32 Ip4ContiguousBytes(NET_BUFFER *Packet) {
  for (UINT32 Index = 0; Index < Packet->BlockOpNum; Index++) {
    if (Packet->BlockOp[Index].Size != 0) {
      return Packet->BlockOp[Index].Size;
    }
  }
  return 0;
}

// The header at the start of a packet, or null when the fixed header is
// not there to be read in place.
static IP4_HEAD *Ip4LeadingHeader(NET_BUFFER *Packet) {
  if (Packet->TotalSize < IP4_MIN_HEADLEN || Ip4ContiguousBytes(Packet) < IP4_MIN_HEADLEN) {
    return nullptr;
  }
  return reinterpret_cast<IP4_HEAD *>(NetBufferByteAt(Packet, 0, nullptr));
}

static VOID Ip4HeaderOptions(IP4_HEAD *Head, UINT8 **Option, UINT32 *OptionLen) {
  UINT32 HeadLen = UINT32(Head->HeaderLength) * 4;
  *OptionLen = HeadLen > IP4_MIN_HEADLEN ? HeadLen - IP4_MIN_HEADLEN : 0;
  *Option = *OptionLen > 0 ? reinterpret_cast<UINT8 *>(Head) + IP4_MIN_HEADLEN : nullptr;
}

// A datagram sent from a broadcast address of a subnet this host is on:
// the source names no host (RFC 1122 3.2.1.3), and the address
// classification refuses it whatever its destination.
static BOOLEAN Ip4IsBroadcastSource(IP4_SERVICE_RECORD *Service, const IP4_HEAD *Head) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->InterfaceList) {
    IP4_LINK_INTERFACE *Interface = RecordFromMember(Entry, &IP4_LINK_INTERFACE::Link);
    if (Interface->Configured && Ip4IsBroadcastCast(Ip4InterfaceCastOf(Head->SourceAddress, Interface))) {
      return TRUE;
    }
  }
  return FALSE;
}

// The receive checks of RFC 791 3.1 and RFC 1122 3.2.1, in a fixed order;
// the first that fails names the reason. Ip4DropReasonCount: the datagram
// passed (or a fragment went to reassembly, which counts its own drops).
static IP4_DROP_REASON Ip4CheckHeader(IP4_SERVICE_RECORD *Service, NET_BUFFER **Packet, IP4_HEAD *Head, UINT8 *Option,
                                      UINT32 OptionLen, UINT32 Flag) {
  NET_BUFFER *Nbuf = *Packet;
  UINT32 Contiguous = Ip4ContiguousBytes(Nbuf);
  if (Nbuf->TotalSize < IP4_MIN_HEADLEN || Contiguous < IP4_MIN_HEADLEN) {
    return Ip4DropTooShort;
  }

  // The fields that say where the datagram ends must agree with each
  // other and with the frame; what lies past the total length is link
  // padding (a minimum-size Ethernet frame) and is trimmed.
  UINT16 TotalLen = NTOHS(Head->TotalLength);
  UINT32 HeadLen = UINT32(Head->HeaderLength) * 4;
  if (Head->Version != 4) {
    return Ip4DropBadVersion;
  }
  if (HeadLen < IP4_MIN_HEADLEN || HeadLen > Nbuf->TotalSize) {
    return Ip4DropBadHeaderLength;
  }
  if (TotalLen < HeadLen || TotalLen > Nbuf->TotalSize) {
    return Ip4DropBadTotalLength;
  }
  if (TotalLen < Nbuf->TotalSize) {
    NetBufferTrim(Nbuf, Nbuf->TotalSize - TotalLen, FALSE);
  }
  // The whole header, options included, must be readable in place.
  if (HeadLen > Contiguous) {
    return Ip4DropBadHeaderLength;
  }
  // A zero checksum is taken unverified, as senders that leave it to the
  // link have always been.
  if (Head->Checksum != 0 && NetChecksumBlock(reinterpret_cast<UINT8 *>(Head), HeadLen) != 0xFFFF) {
    return Ip4DropBadChecksum;
  }

  Ip4HeaderToHost(Head);
  Ip4SetPacketHead(Nbuf, Head);

  IP4_PACKET_INFO *Info = Ip4PacketInfo(Nbuf);
  Info->LinkFlags = Flag;
  Info->Cast = Ip4ServiceCastOf(Service, Head->DestinationAddress, Head->SourceAddress);
  Info->Start = INTN(Ip4FragmentOffset(Head->Fragmentation)) * 8;
  Info->Length = INTN(Head->TotalLength) - INTN(HeadLen);
  Info->End = Info->Start + Info->Length;
  Info->Lifetime = 0;
  Info->Status = EFI_SUCCESS;

  if (Info->Cast == CAST_NONE) {
    // A limited broadcast whose source is a broadcast address of the
    // sender's own subnet is refused as well (RFC 1122 3.2.1.3: a source
    // is never a broadcast).
    return Ip4IsBroadcastSource(Service, Head) ? Ip4DropBadSource : Ip4DropNotForUs;
  }
  if (Info->End > IP4_MAX_PACKET_SIZE) {
    return Ip4DropTooLong;
  }
  if (OptionLen > 0 && (Option == nullptr || OptionLen != HeadLen - IP4_MIN_HEADLEN ||
                        !Ip4OptionsValid(Option, OptionLen, TRUE))) {
    return Ip4DropBadOptions;
  }

  NetBufferTrim(Nbuf, HeadLen, TRUE);

  if (!Ip4IsFragment(Head->Fragmentation)) {
    return Ip4DropReasonCount;
  }
  BOOLEAN Last = Ip4IsLastFragment(Head->Fragmentation);
  if ((Head->Fragmentation & IP4_HEAD_DF_MASK) != 0) {
    return Ip4DropFragmentDontFragment;
  }
  // Fragment offsets count 8-byte units, so every fragment but the last
  // carries a multiple of 8 bytes, and at least 8 (RFC 791 3.2): one that
  // carries nothing adds nothing but a place in the table.
  if (!Last && Info->Length == 0) {
    return Ip4DropFragmentEmpty;
  }
  if (!Last && Info->Length % 8 != 0) {
    return Ip4DropFragmentUnaligned;
  }

  *Packet = Ip4ReassemblyAdd(&Service->ReassemblyTable, Nbuf);
  return Ip4DropReasonCount;
}

EFI_STATUS Ip4CheckReceived(IP4_SERVICE_RECORD *Service, NET_BUFFER **Packet, IP4_HEAD *Head, UINT8 *Option,
                            UINT32 OptionLen, UINT32 Flag) {
  IP4_DROP_REASON Reason = Ip4CheckHeader(Service, Packet, Head, Option, OptionLen, Flag);
  if (Reason != Ip4DropReasonCount) {
    Ip4CountDrop(&Service->Stats, Reason);
    return EFI_INVALID_PARAMETER;
  }
  // Null: reassembly kept the fragment, or dropped it and said why.
  return *Packet != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// ---------------------------------------------------------------------------
// Security hook

VOID EFIAPI Ip4SecurityRelease(VOID *Arg) {
  IP4_SECURITY_WRAP *Wrap = static_cast<IP4_SECURITY_WRAP *>(Arg);
  if (Wrap->RecycleEvent != nullptr) {
    gBS->SignalEvent(Wrap->RecycleEvent);
  }
  NetBufferRelease(Wrap->Packet);
  FreePool(Wrap);
}

static BOOLEAN Ip4HeaderIsZero(const IP4_HEAD *Head) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Head);
  for (UINT32 Index = 0; Index < sizeof(IP4_HEAD); Index++) {
    if (Bytes[Index] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

EFI_STATUS Ip4SecurityHook(IP4_SERVICE_RECORD *Service, IP4_HEAD **Head, NET_BUFFER **Netbuf, UINT8 **Option,
                           UINT32 *OptionLen, EFI_IPSEC_TRAFFIC_DIR Direction, VOID *Context) {
  if (!IpSecPresent) {
    return EFI_SUCCESS;
  }
  if (mIpSec == nullptr) {
    // Told of a protocol that is not known yet: looked up once. If it is
    // gone, the hook stays off until the arrival notification runs again.
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(&gEfiIpSec2ProtocolGuid, nullptr, &Interface)) || Interface == nullptr) {
      IpSecPresent = FALSE;
      return EFI_SUCCESS;
    }
    mIpSec = static_cast<EFI_IPSEC2_PROTOCOL *>(Interface);
  }
  if (mIpSec->DisabledFlag) {
    Service->MaxPacketSize = Service->BaseMaxPacketSize;
    return EFI_SUCCESS;
  }
  Service->MaxPacketSize =
      Service->BaseMaxPacketSize > IP4_MAX_IPSEC_HEADLEN ? Service->BaseMaxPacketSize - IP4_MAX_IPSEC_HEADLEN : 0;

  NET_BUFFER *Packet = *Netbuf;
  UINT32 FragmentCount = Packet->BlockOpNum;
  NET_EXT_FRAGMENT *Original = static_cast<NET_EXT_FRAGMENT *>(AllocateZeroPool(sizeof(NET_EXT_FRAGMENT) * FragmentCount));
  if (Original == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = NetBufferToExternal(Packet, Original, &FragmentCount);
  if (EFI_ERROR(Status)) {
    FreePool(Original);
    return Status;
  }
  UINT32 OriginalCount = FragmentCount;
  EFI_IPSEC_FRAGMENT_DATA *FragmentTable = reinterpret_cast<EFI_IPSEC_FRAGMENT_DATA *>(Original);
  EFI_EVENT RecycleEvent = nullptr;

  Ip4HeaderToNetwork(*Head);  // IPsec reads the header as it is on the wire
  Status = mIpSec->ProcessExt(mIpSec, Service->ControllerHandle, 4, *Head, &(*Head)->Protocol,
                              reinterpret_cast<VOID **>(Option), OptionLen, &FragmentTable, &FragmentCount, Direction,
                              &RecycleEvent);
  Ip4HeaderToHost(*Head);
  FreePool(Original);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (FragmentTable == reinterpret_cast<EFI_IPSEC_FRAGMENT_DATA *>(Original) && FragmentCount == OriginalCount) {
    return EFI_SUCCESS;  // bypassed
  }
  // IPsec's table must describe data; an empty one cannot replace the packet.
  if (FragmentTable == nullptr || FragmentCount == 0) {
    if (RecycleEvent != nullptr) {
      gBS->SignalEvent(RecycleEvent);
    }
    return EFI_INVALID_PARAMETER;
  }
  NET_EXT_FRAGMENT *NewTable = reinterpret_cast<NET_EXT_FRAGMENT *>(FragmentTable);

  if (Direction == EfiIPsecOutBound && Context != nullptr) {
    IP4_TX_WRAP *TxWrap = static_cast<IP4_TX_WRAP *>(Context);
    TxWrap->IpSecRecycleEvent = RecycleEvent;
    NET_BUFFER *NewPacket = NetBufferFromExternal(NewTable, FragmentCount, IP4_MAX_HEADLEN, 0, Ip4ReleaseTxWrap, TxWrap);
    if (NewPacket == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    NetBufferReleaseKeepBlocks(Packet);
    TxWrap->Packet = NewPacket;
    *Netbuf = NewPacket;
    return EFI_SUCCESS;
  }

  IP4_SECURITY_WRAP *Wrap = static_cast<IP4_SECURITY_WRAP *>(AllocatePool(sizeof(IP4_SECURITY_WRAP)));
  if (Wrap == nullptr) {
    if (RecycleEvent != nullptr) {
      gBS->SignalEvent(RecycleEvent);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  Wrap->RecycleEvent = RecycleEvent;
  Wrap->Packet = Packet;
  NET_BUFFER *NewPacket = NetBufferFromExternal(NewTable, FragmentCount, IP4_MAX_HEADLEN, 0, Ip4SecurityRelease, Wrap);
  if (NewPacket == nullptr) {
    if (RecycleEvent != nullptr) {
      gBS->SignalEvent(RecycleEvent);
    }
    FreePool(Wrap);
    return EFI_OUT_OF_RESOURCES;
  }

  if (Direction == EfiIPsecInBound && !Ip4HeaderIsZero(*Head)) {
    // Put a header in front of the new data so that the packet reads as
    // every other received one: header reachable through Ip, data after it.
    if (EFI_ERROR(Ip4WriteHeader(NewPacket, *Head, *Option, *OptionLen))) {
      // Options IPsec handed back that no header can carry. Releasing the
      // new packet gives IPsec its data back and drops the wrap's hold on
      // the old packet, which the caller still owns.
      Packet->RefCnt++;
      NetBufferRelease(NewPacket);
      return EFI_INVALID_PARAMETER;
    }
    Ip4HeaderToHost(Ip4PacketHead(NewPacket));
    NetBufferTrim(NewPacket, UINT32(Ip4PacketHead(NewPacket)->HeaderLength) * 4, TRUE);
    CopyMem(Ip4PacketInfo(NewPacket), Ip4PacketInfo(Packet), sizeof(IP4_PACKET_INFO));
    *Head = Ip4PacketHead(NewPacket);
  }
  *Netbuf = NewPacket;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Frame arrival

static VOID Ip4ServiceReceiveLater(IP4_SERVICE_RECORD *Service) {
  Service->ReceiveBackoff =
      Service->ReceiveBackoff == 0 ? 1 : Min<UINT32>(Service->ReceiveBackoff * 2, IP4_RECEIVE_RETRY_MAX_TICKS);
  Service->ReceiveRetryIn = Service->ReceiveBackoff;
}

VOID Ip4ServiceReceive(IP4_SERVICE_RECORD *Service) {
  if (Service->DefaultInterface == nullptr || Service->State == IP4_SERVICE_DESTROYING) {
    return;
  }
  EFI_STATUS Status = Ip4InterfaceReceive(Service->DefaultInterface, nullptr, Ip4FrameArrived, Service);
  if (!EFI_ERROR(Status) || Status == EFI_ALREADY_STARTED) {
    Service->ReceiveBackoff = 0;
    Service->ReceiveRetryIn = 0;
    return;
  }
  // No memory for the token or its event, or the link refused it: nothing
  // would ever post it again, so the tick does, after a wait.
  Ip4ServiceReceiveLater(Service);
}

VOID Ip4ServiceReceiveTick(IP4_SERVICE_RECORD *Service) {
  if (Service->ReceiveRetryIn > 0 && --Service->ReceiveRetryIn == 0) {
    Ip4ServiceReceive(Service);
  }
}

VOID Ip4FrameArrived(IP4_INSTANCE *IpInstance, NET_BUFFER *Packet, EFI_STATUS IoStatus, UINT32 Flag, VOID *Context) {
  IP4_SERVICE_RECORD *Service = static_cast<IP4_SERVICE_RECORD *>(Context);

  if (EFI_ERROR(IoStatus) || Service->State == IP4_SERVICE_DESTROYING) {
    if (Packet != nullptr) {
      NetBufferRelease(Packet);
    }
    if (Service->State == IP4_SERVICE_DESTROYING || IoStatus == EFI_ABORTED) {
      return;  // cancelled: whoever cancelled it posts the next one
    }
    // A frame that could not be wrapped, or an empty one, was given back
    // to the link: it is counted and the next receive goes up at once. Any
    // other error of the link is tried again on the tick, so that a
    // passing fault does not leave the controller deaf.
    BOOLEAN FrameRefused = (IoStatus == EFI_OUT_OF_RESOURCES || IoStatus == EFI_BAD_BUFFER_SIZE) && Packet == nullptr;
    if (!FrameRefused) {
      Ip4ServiceReceiveLater(Service);
      return;
    }
    Service->Stats.FramesReceived++;
    Ip4CountDrop(&Service->Stats, IoStatus == EFI_BAD_BUFFER_SIZE ? Ip4DropTooShort : Ip4DropNoMemory);
    Packet = nullptr;
  } else {
    Service->Stats.FramesReceived++;
    IP4_HEAD *Head = Ip4LeadingHeader(Packet);
    UINT8 *Option = nullptr;
    UINT32 OptionLen = 0;
    EFI_STATUS Status = EFI_INVALID_PARAMETER;
    if (Head != nullptr) {
      Ip4HeaderOptions(Head, &Option, &OptionLen);
      Status = Ip4CheckReceived(Service, &Packet, Head, Option, OptionLen, Flag);
    } else {
      Ip4CountDrop(&Service->Stats, Ip4DropTooShort);
    }
    if (!EFI_ERROR(Status)) {
      Head = Ip4PacketHead(Packet);
      Ip4HeaderOptions(Head, &Option, &OptionLen);  // those of the first fragment
      Status = Ip4SecurityHook(Service, &Head, &Packet, &Option, &OptionLen, EfiIPsecInBound, nullptr);
      if (EFI_ERROR(Status)) {
        Ip4CountDrop(&Service->Stats, Status == EFI_OUT_OF_RESOURCES ? Ip4DropNoMemory : Ip4DropIpsec);
      }
    }
    if (!EFI_ERROR(Status) && Ip4HeaderIsZero(Head)) {
      // Tunnel mode: the packet now holds an inner datagram, header first.
      Head = Ip4LeadingHeader(Packet);
      Status = EFI_INVALID_PARAMETER;
      if (Head != nullptr) {
        Ip4HeaderOptions(Head, &Option, &OptionLen);
        Status = Ip4CheckReceived(Service, &Packet, Head, Option, OptionLen, Flag);
      } else {
        Ip4CountDrop(&Service->Stats, Ip4DropTooShort);
      }
    }
    if (!EFI_ERROR(Status)) {
      Head = Ip4PacketHead(Packet);
      Ip4HeaderOptions(Head, &Option, &OptionLen);
      Ip4PacketInfo(Packet)->Status = EFI_SUCCESS;
      NET_BUFFER *Taken = Packet;
      Packet = nullptr;  // the callee owns it from here
      switch (Head->Protocol) {
        case IP4_PROTO_ICMP:
          Ip4IcmpInput(Service, Head, Taken);
          break;
        case IP4_PROTO_IGMP:
          Ip4IgmpInput(Service, Head, Taken);
          break;
        default:
          Ip4DeliverToInstances(Service, Head, Taken, Option, OptionLen);
          break;
      }
      DpcDispatch();
    }
  }

  Ip4ServiceReceive(Service);
  if (Packet != nullptr) {
    NetBufferRelease(Packet);
  }
}

// ---------------------------------------------------------------------------
// Delivery

BOOLEAN Ip4InstanceAccepts(IP4_INSTANCE *IpInstance, IP4_HEAD *Head, NET_BUFFER *Packet) {
  const EFI_IP4_CONFIG_DATA &Config = IpInstance->ConfigData;
  if (Config.ReceiveTimeout == 0xFFFFFFFF) {
    return FALSE;  // a send-only instance: saves a copy per datagram
  }
  if (Config.AcceptPromiscuous) {
    return TRUE;
  }
  // Another host's datagram, seen only because the link is promiscuous,
  // is for promiscuous instances alone.
  if (Ip4PacketInfo(Packet)->Cast == CAST_PROMISCUOUS) {
    return FALSE;
  }

  UINT8 Proto = Head->Protocol;
  if (Proto == IP4_PROTO_ICMP && !Config.AcceptAnyProtocol && Config.DefaultProtocol != IP4_PROTO_ICMP) {
    IP4_ICMP_HEAD Icmp;
    if (NetBufferCopyOut(Packet, 0, sizeof(Icmp), reinterpret_cast<UINT8 *>(&Icmp)) != sizeof(Icmp)) {
      return FALSE;
    }
    if (Ip4IcmpClass(Icmp.Type) == ICMP_ERROR_MESSAGE) {
      if (!Config.AcceptIcmpErrors) {
        return FALSE;
      }
      // An error is filtered as if it were of the protocol it reports on.
      IP4_ICMP_ERROR_HEAD Error;
      if (NetBufferCopyOut(Packet, 0, sizeof(Error), reinterpret_cast<UINT8 *>(&Error)) != sizeof(Error)) {
        return FALSE;
      }
      Proto = Error.IpHead.Protocol;
    }
  }
  if (!Config.AcceptAnyProtocol && Proto != Config.DefaultProtocol) {
    return FALSE;
  }

  INTN Cast = Ip4PacketInfo(Packet)->Cast;
  if (Ip4IsBroadcastCast(Cast)) {
    return Config.AcceptBroadcast;
  }
  if (Cast == CAST_MULTICAST) {
    if (!Config.UseDefaultAddress && IpInstance->Interface != nullptr && IpInstance->Interface->Address == 0) {
      return TRUE;  // an instance without an address receives all multicast
    }
    UINT32 Group = HTONL(Head->DestinationAddress);
    for (UINT32 Index = 0; Index < IpInstance->GroupCount; Index++) {
      if (IpInstance->Groups[Index] == Group) {
        return TRUE;
      }
    }
    return FALSE;
  }
  return TRUE;
}

// Queues Queued (a reference of it) on the instance when the instance's
// filter accepts Packet; Queued is Packet itself or its raw-data form.
static EFI_STATUS Ip4InstanceQueueAs(IP4_INSTANCE *IpInstance, IP4_HEAD *Head, NET_BUFFER *Packet, NET_BUFFER *Queued) {
  if (IpInstance->State != IP4_INSTANCE_CONFIGURED) {
    return EFI_NOT_STARTED;
  }
  if (!Ip4InstanceAccepts(IpInstance, Head, Packet)) {
    return EFI_INVALID_PARAMETER;
  }
  NET_BUFFER *Clone = NetBufferClone(Queued);
  if (Clone == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 Timeout = IpInstance->ConfigData.ReceiveTimeout;
  Ip4PacketInfo(Clone)->Lifetime = UINT32((UINT64(Timeout) + 999999) / 1000000);
  InsertTailList(&IpInstance->ReceivedList, &Clone->Link);
  return EFI_SUCCESS;
}

EFI_STATUS Ip4InstanceQueue(IP4_INSTANCE *IpInstance, IP4_HEAD *Head, NET_BUFFER *Packet) {
  return Ip4InstanceQueueAs(IpInstance, Head, Packet, Packet);
}

// The datagram as raw-data instances receive it: the header as it was on
// the wire (network order, options included) followed by the payload, in
// a private buffer, so that the packet other instances see stays as it is.
// A reassembled datagram gets the header of the whole datagram.
static NET_BUFFER *Ip4BuildRawDatagram(IP4_HEAD *Head, NET_BUFFER *Packet) {
  UINT32 HeadLen = UINT32(Head->HeaderLength) * 4;
  UINT32 Total = HeadLen + Packet->TotalSize;
  NET_BUFFER *Raw = NetBufferAllocate(Total);
  if (Raw == nullptr) {
    return nullptr;
  }
  UINT8 *Data = NetBufferAllocateSpace(Raw, Total, FALSE);
  CopyMem(Data, Head, HeadLen);
  IP4_HEAD *RawHead = reinterpret_cast<IP4_HEAD *>(Data);
  RawHead->TotalLength = UINT16(Total);
  RawHead->Fragmentation &= IP4_HEAD_DF_MASK;
  Ip4HeaderToNetwork(RawHead);
  RawHead->Checksum = 0;
  RawHead->Checksum = UINT16(~NetChecksumBlock(Data, HeadLen));
  NetBufferCopyOut(Packet, 0, Packet->TotalSize, Data + HeadLen);
  CopyMem(Raw->ProtocolArea, Packet->ProtocolArea, sizeof(Raw->ProtocolArea));
  // Ip of a raw datagram points at its own header, which is in network order.
  Raw->Ip.Ip4 = reinterpret_cast<EFI_IP4_HEADER *>(Data);
  return Raw;
}

INTN Ip4InterfaceAccepts(IP4_SERVICE_RECORD *Service, IP4_HEAD *Head, NET_BUFFER *Packet, UINT8 *Option,
                         UINT32 OptionLen, IP4_LINK_INTERFACE *Interface) {
  IP4_PACKET_INFO *Info = Ip4PacketInfo(Packet);
  INTN LocalType;
  if (Info->Cast == CAST_MULTICAST || Info->Cast == CAST_LOCAL_BROADCAST) {
    LocalType = Info->Cast;
  } else if (Interface->Address == IP4_ALLZERO_ADDRESS) {
    LocalType = CAST_LOCAL_HOST;
  } else {
    LocalType = Ip4InterfaceCastOf(Head->DestinationAddress, Interface);
    if (LocalType == CAST_NONE && Interface->PromiscuousReceive) {
      LocalType = CAST_PROMISCUOUS;
    }
  }
  if (LocalType == CAST_NONE) {
    return 0;
  }

  INTN SavedType = Info->Cast;
  Info->Cast = LocalType;
  INTN Count = 0;
  NET_BUFFER *Raw = nullptr;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Interface->IpInstances) {
    IP4_INSTANCE *IpInstance = RecordFromMember(Entry, &IP4_INSTANCE::InterfaceLink);
    NET_BUFFER *Queued = Packet;
    if (IpInstance->ConfigData.RawData) {
      if (Raw == nullptr) {
        Raw = Ip4BuildRawDatagram(Head, Packet);
        if (Raw == nullptr) {
          continue;  // no memory: this instance misses the datagram
        }
      }
      Queued = Raw;
    }
    if (Ip4InstanceQueueAs(IpInstance, Head, Packet, Queued) == EFI_SUCCESS) {
      Count++;
    }
  }
  if (Raw != nullptr) {
    NetBufferRelease(Raw);
  }
  Info->Cast = SavedType;
  return Count;
}

EFI_STATUS Ip4DeliverToInstances(IP4_SERVICE_RECORD *Service, IP4_HEAD *Head, NET_BUFFER *Packet, UINT8 *Option,
                                 UINT32 OptionLen) {
  INTN Count = 0;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->InterfaceList) {
    IP4_LINK_INTERFACE *Interface = RecordFromMember(Entry, &IP4_LINK_INTERFACE::Link);
    if (Interface->Configured) {
      Count += Ip4InterfaceAccepts(Service, Head, Packet, Option, OptionLen, Interface);
    }
  }

  // Each queued copy holds its own reference.
  NetBufferRelease(Packet);
  if (Count == 0) {
    Ip4CountDrop(&Service->Stats, Ip4DropNoReceiver);
    return EFI_NOT_FOUND;
  }
  Service->Stats.DatagramsDelivered++;

  LIST_FOR_EACH(Entry, &Service->InterfaceList) {
    IP4_LINK_INTERFACE *Interface = RecordFromMember(Entry, &IP4_LINK_INTERFACE::Link);
    if (!Interface->Configured) {
      continue;
    }
    LIST_ENTRY *InstanceEntry;
    LIST_FOR_EACH(InstanceEntry, &Interface->IpInstances) {
      Ip4DeliverReceived(RecordFromMember(InstanceEntry, &IP4_INSTANCE::InterfaceLink));
    }
  }
  return EFI_SUCCESS;
}

VOID Ip4AgePackets(IP4_SERVICE_RECORD *Service) {
  Ip4ReassemblyTick(&Service->ReassemblyTable);

  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->ChildList) {
    IP4_INSTANCE *IpInstance = RecordFromMember(Entry, &IP4_INSTANCE::ChildLink);
    LIST_ENTRY *Node;
    LIST_ENTRY *Next;
    LIST_FOR_EACH_SAFE(Node, Next, &IpInstance->ReceivedList) {
      NET_BUFFER *Packet = RecordFromMember(Node, &NET_BUFFER::Link);
      IP4_PACKET_INFO *Info = Ip4PacketInfo(Packet);
      if (Info->Lifetime > 0 && --Info->Lifetime == 0) {
        RemoveEntryList(Node);
        NetBufferRelease(Packet);
      }
    }
    NetTokenMapForEach(&IpInstance->TransmitTokens, Ip4TransmitAge, nullptr);
  }
}
