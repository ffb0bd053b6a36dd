// Link stand-ins and the hand-built service of the IPv4 datapath tests.
#include "tests/ipv4/Ip4Fixture.h"

#include <arpa/inet.h>

#include <cstring>
#include <sstream>

#include "lib/base/Alloc.h"
#include "lib/base/List.h"

namespace ip4test {

// The strict dotted quad (inet_pton): no blanks, signs or wrapping values.
uint32_t Addr(const char *Text) {
  in_addr A;
  if (inet_pton(AF_INET, Text, &A) != 1) {
    ADD_FAILURE() << "bad address " << Text;
    return 0;
  }
  return ntohl(A.s_addr);
}

// The Internet checksum over big-endian 16-bit words. The bytes 45 00 00 01 sum to 0x4501, so the
// result is 0xBAFE. The field that will hold the result must be zero while this runs.
uint16_t Checksum(const uint8_t *Data, size_t Len) {
  uint32_t Sum = 0;
  for (size_t I = 0; I + 1 < Len; I += 2) {
    Sum += uint32_t(Data[I] << 8 | Data[I + 1]);
  }
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (Len & 1) {
    Sum += uint32_t(Data[Len - 1] << 8);
  }
  // Folds the carries back in, more than once if need be: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF,
  // whose complement is 0. The 32-bit sum has room for any packet that fits IPv4's 65535 bytes.
  while (Sum >> 16) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return uint16_t(~Sum);
}

// Writes in network order over bytes that already exist; B is not grown, so it must reach past At
// + 1.
static void Put16(Bytes &B, size_t At, uint16_t V) {
  B[At] = uint8_t(V >> 8);
  B[At + 1] = uint8_t(V);
}
static void Put32(Bytes &B, size_t At, uint32_t V) {
  Put16(B, At, uint16_t(V >> 16));
  Put16(B, At + 2, uint16_t(V));
}
// The casts come before the shifts so that a top byte of 0x80 or more does not land in the sign
// bit of an int.
static uint32_t Get32(const Bytes &B, size_t At) {
  return uint32_t(B[At]) << 24 | uint32_t(B[At + 1]) << 16 | uint32_t(B[At + 2]) << 8 | B[At + 3];
}

// Options must be a multiple of 4 bytes and at most 40 long, because the header length is stored
// in words in four bits. With 4 option bytes HeadLen is 24 and the first byte becomes 0x46.
Bytes BuildIp(const IpFields &F, const Bytes &Payload) {
  size_t HeadLen = 20 + F.Options.size();
  Bytes B(HeadLen + Payload.size());
  B[0] = uint8_t(0x40 | (HeadLen / 4));
  B[1] = F.Tos;
  // The total length keeps just 16 bits, so a header and payload above 65535 bytes together would
  // wrap here.
  Put16(B, 2, uint16_t(B.size()));
  Put16(B, 4, F.Id);
  Put16(B, 6, F.Fragmentation);
  B[8] = F.Ttl;
  B[9] = F.Protocol;
  Put32(B, 12, F.Src);
  Put32(B, 16, F.Dst);
  std::copy(F.Options.begin(), F.Options.end(), B.begin() + 20);
  // Runs after the other header fields and the options are in place, as it covers them all, and
  // while bytes 10 and 11 are still zero from the vector's construction. ZeroChecksum leaves them
  // that way; BadChecksum flips some bits, so the stored value is certain to differ from the right
  // one.
  if (!F.ZeroChecksum) {
    uint16_t C = Checksum(B.data(), HeadLen);
    Put16(B, 10, F.BadChecksum ? uint16_t(C ^ 0x1234) : C);
  }
  std::copy(Payload.begin(), Payload.end(), B.begin() + HeadLen);
  return B;
}

// Fourth fills bytes 4 to 7. For an echo message that is the identifier in the upper half and the
// sequence number in the lower, so 0x00010002 means identifier 1, sequence 2.
Bytes BuildIcmp(uint8_t Type, uint8_t Code, uint32_t Fourth, const Bytes &Data, bool Zero) {
  Bytes B(8 + Data.size());
  B[0] = Type;
  B[1] = Code;
  Put32(B, 4, Fourth);
  std::copy(Data.begin(), Data.end(), B.begin() + 8);
  // The ICMP checksum covers the data too, so it is computed last. Zero leaves the field at 0.
  if (!Zero) {
    Put16(B, 2, Checksum(B.data(), B.size()));
  }
  return B;
}

// The group is written before the checksum, which covers all 8 bytes.
Bytes BuildIgmp(uint8_t Type, uint8_t MaxResp, uint32_t Group) {
  Bytes B(8);
  B[0] = Type;
  B[1] = MaxResp;
  Put32(B, 4, Group);
  Put16(B, 2, Checksum(B.data(), B.size()));
  return B;
}

// Neighbouring bytes differ and the pattern repeats after 256 bytes, so shifted or swapped pieces
// usually show up in a comparison. Pattern(3, 5) is 5, 12, 19.
Bytes Pattern(size_t Len, uint8_t Seed) {
  Bytes B(Len);
  for (size_t I = 0; I < Len; I++) {
    B[I] = uint8_t(I * 7 + Seed);
  }
  return B;
}

// Data starts at the IP header, since MnpTransmit records the fragments without a link header.
// Nothing checks the length here, so the frame must hold a full 20-byte header.
uint32_t SentFrame::Src() const { return Get32(Data, 12); }
uint32_t SentFrame::DstIp() const { return Get32(Data, 16); }

// The 0x02 first byte marks a locally administered unicast address. The bytes after the sixth stay
// zero, so whole structures can be compared.
EFI_MAC_ADDRESS MacOf(uint8_t Last) {
  EFI_MAC_ADDRESS M = {};
  M.Addr[0] = 0x02;
  M.Addr[5] = Last;
  return M;
}

// ---------------------------------------------------------------------------
// Managed Network stand-in

static VOID EFIAPI MnpRecycle(EFI_EVENT Event, VOID *Context) {
  // Runs when the receiver signals RecycleEvent to give the buffer back. Context is the frame the
  // event was created for in MnpFreeFrame.
  auto *F = static_cast<FakeMnp::RxFrame *>(Context);
  // A second signal for the same delivery is not counted but recorded as a violation, which makes
  // TearDown fail the test.
  if (F->Recycled) {
    host::Platform::Current()->RecordViolation("receive buffer recycled twice");
    return;
  }
  F->Recycled = true;
  F->Owner->Recycled++;
}

// Both outputs are optional. The mode is rebuilt on each call, so a test that changes
// MaxPacketSize sees it in the next query.
static EFI_STATUS EFIAPI MnpGetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *Config,
                                        EFI_SIMPLE_NETWORK_MODE *Mode) {
  FakeMnp *M = FakeMnp::From(This);
  if (Config != nullptr) {
    *Config = M->Config;
  }
  if (Mode != nullptr) {
    memset(Mode, 0, sizeof(*Mode));
    Mode->HwAddressSize = 6;
    Mode->MaxPacketSize = M->MaxPacketSize;
    Mode->CurrentAddress = MacOf(2);
    memset(Mode->BroadcastAddress.Addr, 0xFF, 6);
    Mode->MediaPresent = TRUE;
  }
  return EFI_SUCCESS;
}

// A null Config succeeds and leaves the stored configuration as it was.
static EFI_STATUS EFIAPI MnpConfigure(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *Config) {
  if (Config != nullptr) {
    FakeMnp::From(This)->Config = *Config;
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI MnpMcastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL *, BOOLEAN Ipv6, EFI_IP_ADDRESS *Ip,
                                         EFI_MAC_ADDRESS *Mac) {
  if (Ipv6 || (Ip->v4.Addr[0] & 0xF0) != 0xE0) {
    return EFI_INVALID_PARAMETER;
  }
  memset(Mac, 0, sizeof(*Mac));
  Mac->Addr[0] = 0x01;
  Mac->Addr[1] = 0x00;
  Mac->Addr[2] = 0x5E;
  Mac->Addr[3] = Ip->v4.Addr[1] & 0x7F;
  Mac->Addr[4] = Ip->v4.Addr[2];
  Mac->Addr[5] = Ip->v4.Addr[3];
  return EFI_SUCCESS;
}

// The last four bytes are enough to tell IPv4 group addresses apart, as they share the first two:
// 01:00:5E:01:02:03 becomes 0x5E010203.
static uint32_t MacKey(const EFI_MAC_ADDRESS *Mac) {
  return uint32_t(Mac->Addr[2]) << 24 | uint32_t(Mac->Addr[3]) << 16 | uint32_t(Mac->Addr[4]) << 8 | Mac->Addr[5];
}

// Membership is a set without reference counts: a second join of the same address is refused, and
// a single leave removes it. GroupCalls also counts the refused calls. Mac is read for joins and
// leaves alike, so it must not be null.
static EFI_STATUS EFIAPI MnpGroups(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN Join, EFI_MAC_ADDRESS *Mac) {
  FakeMnp *M = FakeMnp::From(This);
  M->GroupCalls++;
  uint32_t Key = MacKey(Mac);
  if (Join) {
    if (M->Groups.count(Key) != 0) {
      return EFI_ALREADY_STARTED;
    }
    M->Groups.insert(Key);
    return EFI_SUCCESS;
  }
  auto It = M->Groups.find(Key);
  if (It == M->Groups.end()) {
    return EFI_NOT_FOUND;
  }
  M->Groups.erase(It);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI MnpTransmit(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  FakeMnp *M = FakeMnp::From(This);
  int Index = M->TransmitCalls++;
  // Index counts calls from 0, so RefuseAfter = 2 lets two transmits through and refuses from the
  // third on. A negative value turns this off. A refused token is neither recorded nor signalled.
  if (M->RefuseAfter >= 0 && Index >= M->RefuseAfter) {
    return M->RefuseStatus;
  }
  EFI_MANAGED_NETWORK_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  // The fragments are joined into a copy because the sender may reuse its buffers once the token
  // completes. With KeepFramesWithoutCopy set, Sent does not grow.
  if (!M->KeepFramesWithoutCopy) {
    SentFrame F;
    for (UINT32 I = 0; I < Tx->FragmentCount; I++) {
      auto *Data = static_cast<uint8_t *>(Tx->FragmentTable[I].FragmentBuffer);
      F.Data.insert(F.Data.end(), Data, Data + Tx->FragmentTable[I].FragmentLength);
    }
    // The fragment lengths must add up to the length the sender declared.
    EXPECT_EQ(F.Data.size(), Tx->DataLength);
    F.Dst = *Tx->DestinationAddress;
    M->Sent.push_back(std::move(F));
  }
  // The status is set before the signal so that the notify function can read it. Work it defers as
  // a DPC waits for a later dispatch, as there is none here; otherwise the token stays pending
  // until CompletePending or MnpCancel.
  if (M->CompleteAtOnce) {
    Token->Status = EFI_SUCCESS;
    gBS->SignalEvent(Token->Event);
  } else {
    M->PendingTx.push_back(Token);
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI MnpReceive(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  FakeMnp *M = FakeMnp::From(This);
  // One receive can be posted at a time; the slot is freed by a delivery or a cancel. Posted
  // counts accepted receives alone.
  if (M->RxToken != nullptr) {
    return EFI_ACCESS_DENIED;
  }
  M->RxToken = Token;
  M->Posted++;
  return EFI_SUCCESS;
}

// Looks for the token in the receive slot first, then among the pending transmits. A null Token
// does not mean "cancel everything" here: it ends in EFI_NOT_FOUND.
static EFI_STATUS EFIAPI MnpCancel(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  FakeMnp *M = FakeMnp::From(This);
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Found = nullptr;
  if (Token == M->RxToken) {
    Found = Token;
    M->RxToken = nullptr;
  } else {
    for (auto It = M->PendingTx.begin(); It != M->PendingTx.end(); ++It) {
      if (*It == Token) {
        Found = Token;
        M->PendingTx.erase(It);
        break;
      }
    }
  }
  if (Found == nullptr) {
    return EFI_NOT_FOUND;
  }
  // The token has left the slot or the list by now, so its notify function may post or free it.
  // The dispatch then runs the deferred completion work before the caller gets control back.
  Found->Status = EFI_ABORTED;
  gBS->SignalEvent(Found->Event);
  DpcDispatch();
  return EFI_SUCCESS;
}

// Frames arrive through Deliver and DeliverInPlace, so polling has nothing to fetch.
static EFI_STATUS EFIAPI MnpPoll(EFI_MANAGED_NETWORK_PROTOCOL *) { return EFI_SUCCESS; }

// The initialisers are positional and must follow the member order of the protocol structure.
FakeMnp::FakeMnp() {
  Protocol = {MnpGetModeData, MnpConfigure, MnpMcastIpToMac, MnpGroups, MnpTransmit, MnpReceive, MnpCancel, MnpPoll};
}

void FakeMnp::CompletePending(EFI_STATUS Status) {
  // The list is taken aside first: a transmit started by a notify function joins the new PendingTx
  // and is not completed in this round, nor does it disturb the loop.
  auto Tokens = std::move(PendingTx);
  PendingTx.clear();
  for (auto *Token : Tokens) {
    Token->Status = Status;
    gBS->SignalEvent(Token->Event);
  }
  DpcDispatch();
}

// Hands Data to the posted receive as the frame of F.
static bool MnpComplete(FakeMnp *M, FakeMnp::RxFrame *F, const uint8_t *Data, size_t Length, bool Broadcast,
                        bool Multicast, bool Promiscuous) {
  // The caller has checked that a receive is posted. Data is not copied here and must stay valid
  // until the frame is recycled.
  F->Recycled = false;
  // An empty frame is handed over with a null data pointer.
  F->Data.PacketData = const_cast<uint8_t *>(Length == 0 ? nullptr : Data);
  F->Data.DataLength = UINT32(Length);
  // The packet length includes a 14-byte Ethernet header, so 100 data bytes report 114, although
  // no header bytes are supplied.
  F->Data.PacketLength = F->Data.DataLength + 14;
  F->Data.HeaderLength = 14;
  F->Data.BroadcastFlag = Broadcast;
  F->Data.MulticastFlag = Multicast;
  F->Data.PromiscuousFlag = Promiscuous;
  F->Data.ProtocolType = 0x0800;
  M->Delivered++;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = M->RxToken;
  // The slot is emptied before the signal; otherwise a handler that posts its next receive would
  // get EFI_ACCESS_DENIED from MnpReceive.
  M->RxToken = nullptr;
  Token->Packet.RxData = &F->Data;
  Token->Status = EFI_SUCCESS;
  gBS->SignalEvent(Token->Event);
  DpcDispatch();
  return true;
}

// Reuses a frame the receiver has given back, together with its event, and adds a new one only
// when all are still held. A test that holds several buffers thus gets distinct ones.
static FakeMnp::RxFrame *MnpFreeFrame(FakeMnp *M) {
  for (auto &Old : M->Frames) {
    if (Old->Recycled) {
      return Old.get();
    }
  }
  M->Frames.push_back(std::make_unique<FakeMnp::RxFrame>());
  FakeMnp::RxFrame *F = M->Frames.back().get();
  F->Owner = M;
  memset(&F->Data, 0, sizeof(F->Data));
  // The event keeps F as its context, which stays valid as Frames grows because the vector holds
  // pointers. TearDown closes the event.
  EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, MnpRecycle, F, &F->Data.RecycleEvent), EFI_SUCCESS);
  return F;
}

// Returns false and drops the frame when no receive is posted.
bool FakeMnp::Deliver(const Bytes &Frame, bool Broadcast, bool Multicast, bool Promiscuous) {
  if (RxToken == nullptr) {
    return false;
  }
  RxFrame *F = MnpFreeFrame(this);
  // The frame keeps its own copy, so the caller's bytes may go away while the receiver still holds
  // the buffer.
  F->Storage = Frame;
  return MnpComplete(this, F, F->Storage.data(), F->Storage.size(), Broadcast, Multicast, Promiscuous);
}

// Skips the copy that Deliver makes: the receiver sees the caller's memory itself, which must
// outlive the recycle. The frame counts as plain unicast.
bool FakeMnp::DeliverInPlace(const uint8_t *Data, size_t Length) {
  if (RxToken == nullptr) {
    return false;
  }
  return MnpComplete(this, MnpFreeFrame(this), Data, Length, false, false, false);
}

// Counts the frames the receiver has not yet given back; TearDown expects 0.
int FakeMnp::Outstanding() const {
  int Count = 0;
  for (auto &F : Frames) {
    Count += F->Recycled ? 0 : 1;
  }
  return Count;
}

// ---------------------------------------------------------------------------
// ARP stand-in

static EFI_STATUS EFIAPI ArpConfigure(EFI_ARP_PROTOCOL *This, EFI_ARP_CONFIG_DATA *Config) {
  FakeArp *A = FakeArp::From(This);
  if (Config != nullptr) {
    uint32_t Station;
    // The address arrives as raw bytes in network order, so it is copied out without assuming
    // alignment and kept in host order.
    memcpy(&Station, Config->StationAddress, 4);
    A->Station = NTOHL(Station);
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI ArpRequest(EFI_ARP_PROTOCOL *This, VOID *TargetSw, EFI_EVENT Event, VOID *TargetHw) {
  FakeArp *A = FakeArp::From(This);
  A->RequestCalls++;
  uint32_t Target;
  memcpy(&Target, TargetSw, 4);
  Target = NTOHL(Target);
  // A cached address is answered at once, without signalling Event and even when RequestStatus
  // holds an error.
  auto It = A->Service->Cache.find(Target);
  if (It != A->Service->Cache.end()) {
    memcpy(TargetHw, &It->second, 6);
    return EFI_SUCCESS;
  }
  // Without an event nobody could be told later, so the request is not queued.
  if (Event == nullptr) {
    return EFI_NOT_READY;
  }
  if (A->Service->RequestStatus != EFI_SUCCESS) {
    return A->Service->RequestStatus;
  }
  // Resolve writes the address through the saved pointer, so the caller's buffer must live until
  // the event is signalled.
  A->Requests.push_back({Target, Event, static_cast<EFI_MAC_ADDRESS *>(TargetHw)});
  return EFI_NOT_READY;
}

static EFI_STATUS EFIAPI ArpCancel(EFI_ARP_PROTOCOL *This, VOID *TargetSw, EFI_EVENT Event) {
  FakeArp *A = FakeArp::From(This);
  uint32_t Target;
  memcpy(&Target, TargetSw, 4);
  Target = NTOHL(Target);
  for (auto It = A->Requests.begin(); It != A->Requests.end(); ++It) {
    // Cancels the first match only; a null Event matches any request for the target. The event is
    // copied before the erase, which destroys the entry, and the address buffer is left untouched.
    if (It->Target == Target && (Event == nullptr || It->Event == Event)) {
      EFI_EVENT E = It->Event;
      A->Requests.erase(It);
      gBS->SignalEvent(E);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

static EFI_STATUS EFIAPI ArpUnsupported() { return EFI_UNSUPPORTED; }

static EFI_STATUS EFIAPI ArpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  FakeArpService *S = FakeArpService::From(This);
  auto Child = std::make_unique<FakeArp>();
  // Members not assigned below stay null and must not be called.
  Child->Protocol = {};
  Child->Protocol.Configure = ArpConfigure;
  Child->Protocol.Request = ArpRequest;
  Child->Protocol.Cancel = ArpCancel;
  Child->Protocol.Flush = reinterpret_cast<EFI_ARP_FLUSH>(ArpUnsupported);
  Child->Service = S;
  // A null handle asks for a new one, so each child has a handle of its own. The child joins
  // Children only after the install succeeds; on failure it is freed on return.
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Handle, &gEfiArpProtocolGuid, EFI_NATIVE_INTERFACE, &Child->Protocol);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Child->Handle = Handle;
  *ChildHandle = Handle;
  S->Children.push_back(std::move(Child));
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI ArpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  FakeArpService *S = FakeArpService::From(This);
  for (auto It = S->Children.begin(); It != S->Children.end(); ++It) {
    if ((*It)->Handle == ChildHandle) {
      // The interface is uninstalled while its memory still exists, because the erase below frees
      // it. Waiting requests are signalled first, with their buffers unwritten, so that their
      // owners are not left waiting.
      EFI_STATUS Status = gBS->UninstallProtocolInterface(ChildHandle, &gEfiArpProtocolGuid, &(*It)->Protocol);
      EXPECT_EQ(Status, EFI_SUCCESS);
      for (auto &R : (*It)->Requests) {
        gBS->SignalEvent(R.Event);
      }
      S->Children.erase(It);
      return Status;
    }
  }
  return EFI_NOT_FOUND;
}

FakeArpService::FakeArpService() { Binding = {ArpCreateChild, ArpDestroyChild}; }

// A null Mac plays a failed resolution: the waiting requests are signalled with their buffers
// untouched and the cache does not change.
void FakeArpService::Resolve(uint32_t Target, const EFI_MAC_ADDRESS *Mac) {
  if (Mac != nullptr) {
    Cache[Target] = *Mac;
  }
  for (auto &Child : Children) {
    // The requests are moved out so that a notify function may queue new ones during the loop.
    // Those for other targets go back in their old order.
    auto Requests = std::move(Child->Requests);
    Child->Requests.clear();
    for (auto &R : Requests) {
      if (R.Target != Target) {
        Child->Requests.push_back(R);
        continue;
      }
      if (Mac != nullptr) {
        memcpy(R.Buffer, Mac, 6);
      }
      gBS->SignalEvent(R.Event);
    }
  }
  DpcDispatch();
}

int FakeArpService::LiveChildren() const { return int(Children.size()); }

// ---------------------------------------------------------------------------
// Fixture

IP4_SERVICE_RECORD *MakeService(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, EFI_HANDLE Controller, EFI_HANDLE Image,
                                uint32_t Address, uint32_t Mask, uint32_t Router) {
  // The record starts zeroed, so only fields with another starting value are set below.
  IP4_SERVICE_RECORD *Service = AllocateZeroRecord<IP4_SERVICE_RECORD>();
  if (Service == nullptr) {
    ADD_FAILURE() << "no memory for the service";
    return nullptr;
  }
  Service->Signature = IP4_SERVICE_SIGNATURE;
  Service->State = IP4_SERVICE_CONFIGURED;
  InitializeListHead(&Service->ChildList);
  InitializeListHead(&Service->InterfaceList);
  Ip4ReassemblyTableInit(&Service->ReassemblyTable, &Service->Stats);
  InitializeListHead(&Service->IgmpState.JoinedGroups);
  Service->ImageHandle = Image;
  Service->ControllerHandle = Controller;
  Service->Mnp = Mnp;
  Service->MnpConfig.ProtocolTypeFilter = IP4_ETHER_PROTO;
  Service->MnpConfig.EnableUnicastReceive = TRUE;
  Service->MnpConfig.EnableMulticastReceive = TRUE;
  Service->MnpConfig.EnableBroadcastReceive = TRUE;
  Service->MnpConfig.FlushQueuesOnReset = TRUE;
  Service->MediaPresent = TRUE;
  EXPECT_EQ(Mnp->Configure(Mnp, &Service->MnpConfig), EFI_SUCCESS);
  EFI_STATUS Status = Mnp->GetModeData(Mnp, nullptr, &Service->SnpMode);
  EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_NOT_STARTED) << Status;
  // Leaves room for the 20-byte IPv4 header: a link limit of 1500 gives 1480.
  Service->MaxPacketSize = Service->SnpMode.MaxPacketSize - 20;
  Service->BaseMaxPacketSize = Service->MaxPacketSize;

  Service->DefaultRouteTable = Ip4RtTableCreate();
  EXPECT_NE(Service->DefaultRouteTable, nullptr);
  EXPECT_EQ(Ip4IgmpInit(Service), EFI_SUCCESS);
  IP4_LINK_INTERFACE *If = Ip4InterfaceCreate(Mnp, Controller, Image);
  EXPECT_NE(If, nullptr);
  Service->DefaultInterface = If;
  InsertHeadList(&Service->InterfaceList, &If->Link);
  EXPECT_EQ(Ip4InterfaceSetAddress(If, Address, Mask), EFI_SUCCESS);
  EXPECT_EQ(Ip4RtAdd(Service->DefaultRouteTable, Address & Mask, Mask, 0), EFI_SUCCESS);
  EXPECT_EQ(Ip4RtAdd(Service->DefaultRouteTable, 0, 0, Router), EFI_SUCCESS);
  // Posted last, because from here on a delivered frame reaches Ip4FrameArrived with this Service,
  // which must be complete by then.
  EXPECT_EQ(Ip4InterfaceReceive(If, nullptr, Ip4FrameArrived, Service), EFI_SUCCESS);
  return Service;
}

void FreeService(IP4_SERVICE_RECORD *Service) {
  Service->State = IP4_SERVICE_DESTROYING;
  // Interfaces other than the default one are held by the test once.
  while (Service->InterfaceList.ForwardLink != &Service->InterfaceList) {
    // Takes interfaces from the tail, so the default one, at the head, goes last. The loop relies
    // on each release unlinking its entry; instances hold references of their own and must be
    // freed before.
    IP4_LINK_INTERFACE *If = RecordFromMember(Service->InterfaceList.BackLink, &IP4_LINK_INTERFACE::Link);
    Ip4InterfaceRelease(If, nullptr);
  }
  Ip4RtTableRelease(Service->DefaultRouteTable);
  Ip4ReassemblyTableClean(&Service->ReassemblyTable);
  Ip4IgmpClean(Service);
  FreePool(Service);
}

void Ip4Test::SetUp() {
  ASSERT_EQ(LibInitializeTables(P.TestImageHandle(), P.SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(DpcLibInitialize(), EFI_SUCCESS);
  // These globals outlive a single test, so they are reset here.
  IpSecPresent = FALSE;
  mIpSec = nullptr;
  // Taken after the libraries are initialised, so that what they keep allocated is not blamed on
  // the test.
  LeaksBefore = P.LeakReport().size();

  ASSERT_EQ(gBS->InstallProtocolInterface(&Controller, &gEfiArpServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                          &Arp.Binding),
            EFI_SUCCESS);
  // The peer and the router resolve at once; any other address stays queued in ArpRequest until a
  // test calls Resolve.
  Arp.Cache[kPeer] = MacOf(9);
  Arp.Cache[kRouter] = MacOf(1);

  Service = MakeService(&Mnp.Protocol, Controller, P.TestImageHandle(), kLocal, 0xFFFFFF00, kRouter);
  ASSERT_NE(Service, nullptr);
}

void Ip4Test::TearDown() {
  // Instances go first because they hold references to the interfaces and the default route table
  // that FreeService gives up.
  while (!Instances.empty()) {
    RemoveInstance(Instances.back());
  }
  FreeService(Service);
  // Transmits a test left pending are finished as aborted before the leaks are counted.
  Mnp.CompletePending(EFI_ABORTED);
  EXPECT_EQ(Mnp.Outstanding(), 0) << "receive buffers not given back";
  EXPECT_EQ(Arp.LiveChildren(), 0);
  for (auto &F : Mnp.Frames) {
    gBS->CloseEvent(F->Data.RecycleEvent);
  }
  gBS->UninstallProtocolInterface(Controller, &gEfiArpServiceBindingProtocolGuid, &Arp.Binding);
  P.ClearFaults();
  auto Leaks = P.LeakReport();
  EXPECT_EQ(Leaks.size(), LeaksBefore) << "pool memory left behind" << (Leaks.empty() ? "" : ": " + Leaks.back());
  EXPECT_TRUE(P.Violations().empty()) << (P.Violations().empty() ? "" : P.Violations().front());
}

EFI_IP4_CONFIG_DATA Ip4Test::Config(uint8_t Protocol, bool Broadcast) {
  EFI_IP4_CONFIG_DATA C = {};
  C.DefaultProtocol = Protocol;
  C.AcceptBroadcast = Broadcast;
  C.UseDefaultAddress = TRUE;
  C.TimeToLive = 64;
  return C;
}

IP4_INSTANCE *MakeInstance(IP4_SERVICE_RECORD *Service, const EFI_IP4_CONFIG_DATA &Cfg, IP4_LINK_INTERFACE *Interface) {
  if (Interface == nullptr) {
    Interface = Service->DefaultInterface;
  }
  IP4_INSTANCE *I = AllocateZeroRecord<IP4_INSTANCE>();
  EXPECT_NE(I, nullptr);
  I->Signature = IP4_PROTOCOL_SIGNATURE;
  I->State = IP4_INSTANCE_CONFIGURED;
  I->Service = Service;
  InsertTailList(&Service->ChildList, &I->ChildLink);
  Service->ChildCount++;
  NetTokenMapInit(&I->ReceiveTokens);
  NetTokenMapInit(&I->TransmitTokens);
  InitializeListHead(&I->ReceivedList);
  InitializeListHead(&I->DeliveredList);
  EfiInitializeLock(&I->DeliveredLock, TPL_NOTIFY);
  I->Interface = Interface;
  // FreeInstance gives this reference back through Ip4InterfaceRelease.
  Interface->RefCnt++;
  InsertTailList(&Interface->IpInstances, &I->InterfaceLink);
  I->RouteTable = Ip4RtTableCreate();
  // Only instances on the default interface fall back to the service's routes. The parent table
  // gets a reference of its own, which FreeInstance releases separately.
  if (Interface == Service->DefaultInterface) {
    I->RouteTable->Parent = Service->DefaultRouteTable;
    Service->DefaultRouteTable->RefCnt++;
  }
  I->ConfigData = Cfg;
  return I;
}

void DropQueued(IP4_INSTANCE *I) {
  while (!IsListEmpty(&I->ReceivedList)) {
    NET_BUFFER *Packet = RecordFromMember(I->ReceivedList.ForwardLink, &NET_BUFFER::Link);
    // Unlinked before the release, which may free the buffer that contains the link.
    RemoveEntryList(&Packet->Link);
    NetBufferRelease(Packet);
  }
}

void FreeInstance(IP4_INSTANCE *I) {
  DropQueued(I);
  RemoveEntryList(&I->InterfaceLink);
  Ip4InterfaceRelease(I->Interface, I);
  // The parent is released first, since its pointer is stored in the table that the next release
  // may free.
  if (I->RouteTable->Parent != nullptr) {
    Ip4RtTableRelease(I->RouteTable->Parent);
  }
  Ip4RtTableRelease(I->RouteTable);
  if (I->ModeRoutes != nullptr) {
    FreePool(I->ModeRoutes);
  }
  if (I->Groups != nullptr) {
    FreePool(I->Groups);
  }
  NetTokenMapRelease(&I->TransmitTokens);
  NetTokenMapRelease(&I->ReceiveTokens);
  RemoveEntryList(&I->ChildLink);
  I->Service->ChildCount--;
  FreePool(I);
}

// Copies the payloads in list order and leaves the queue as it is, so a test can look more than
// once. An empty packet gives an empty entry.
std::vector<Bytes> QueuedPayloads(IP4_INSTANCE *I) {
  std::vector<Bytes> Out;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &I->ReceivedList) {
    NET_BUFFER *Packet = RecordFromMember(Entry, &NET_BUFFER::Link);
    Bytes B(Packet->TotalSize);
    if (!B.empty()) {
      NetBufferCopyOut(Packet, 0, Packet->TotalSize, B.data());
    }
    Out.push_back(std::move(B));
  }
  return Out;
}

// Recorded in Instances so that TearDown frees whatever the test does not remove itself.
IP4_INSTANCE *Ip4Test::AddInstance(const EFI_IP4_CONFIG_DATA &Cfg, IP4_LINK_INTERFACE *Interface) {
  IP4_INSTANCE *I = MakeInstance(Service, Cfg, Interface);
  Instances.push_back(I);
  return I;
}

void Ip4Test::RemoveInstance(IP4_INSTANCE *I) {
  FreeInstance(I);
  Instances.erase(std::find(Instances.begin(), Instances.end(), I));
}

IP4_LINK_INTERFACE *Ip4Test::AddInterface(const char *Address, const char *Mask) {
  // The new interface gets neither a route nor a posted receive. The reference from its creation
  // is the one FreeService drops.
  IP4_LINK_INTERFACE *If = Ip4InterfaceCreate(&Mnp.Protocol, Controller, P.TestImageHandle());
  EXPECT_NE(If, nullptr);
  EXPECT_EQ(Ip4InterfaceSetAddress(If, Addr(Address), Addr(Mask)), EFI_SUCCESS);
  InsertTailList(&Service->InterfaceList, &If->Link);
  return If;
}

std::vector<Bytes> Ip4Test::Queued(IP4_INSTANCE *I) { return QueuedPayloads(I); }

void Ip4Test::DropQueued(IP4_INSTANCE *I) { ip4test::DropQueued(I); }

void Ip4Test::Receive(const Bytes &Frame, bool Broadcast) {
  // Stops on a missing receive, since a frame that never arrived could pass for one the code
  // rightly ignored.
  ASSERT_TRUE(Mnp.Deliver(Frame, Broadcast)) << "no receive posted";
}

NET_BUFFER *Ip4Test::MakePayload(const Bytes &Data) {
  NET_BUFFER *Packet = NetBufferAllocate(UINT32(Data.size() + IP4_MAX_HEADLEN));
  EXPECT_NE(Packet, nullptr);
  // Headroom is reserved before the data is added, so that a header of up to IP4_MAX_HEADLEN bytes
  // can be put in front without moving the payload. The caller owns the buffer.
  NetBufferReserve(Packet, IP4_MAX_HEADLEN);
  if (!Data.empty()) {
    memcpy(NetBufferAllocateSpace(Packet, UINT32(Data.size()), FALSE), Data.data(), Data.size());
  }
  return Packet;
}

// Flattens the state a packet could change into text, so that two snapshots can be compared. With
// one idle instance, no groups and two frames sent it reads "r0:0,v1:0,q0,sent:2,posted:1". Frames
// count by number, not content.
std::string Ip4Test::StateSnapshot() {
  std::ostringstream S;
  S << "r" << Service->ReassemblyTable.EntryCount << ":" << Service->ReassemblyTable.BytesCharged << ",";
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->IgmpState.JoinedGroups) {
    IP4_IGMP_GROUP *G = RecordFromMember(Entry, &IP4_IGMP_GROUP::Link);
    S << "g" << G->Address << ":" << G->DelayTime << ":" << int(G->ReportedByUs) << ",";
  }
  S << "v1:" << Service->IgmpState.V1RouterTicks << ",";
  for (auto *I : Instances) {
    S << "q" << ListLength(&I->ReceivedList) << ",";
    for (auto &Bucket : I->RouteTable->Cache) {
      LIST_FOR_EACH(Entry, &Bucket) {
        IP4_RT_CACHE_ENTRY *C = RecordFromMember(Entry, &IP4_RT_CACHE_ENTRY::Link);
        S << "c" << C->Destination << ">" << C->NextHop << ",";
      }
    }
  }
  S << "sent:" << Mnp.Sent.size() << ",posted:" << (Mnp.RxToken != nullptr);
  return S.str();
}

// Plays the passing of time without waiting: each round runs both timers once, then the work they
// deferred, so one second is settled before the next begins.
void Ip4Test::Tick(int Seconds) {
  for (int I = 0; I < Seconds; I++) {
    Ip4AgePackets(Service);
    Ip4IgmpTick(Service);
    DpcDispatch();
  }
}

}  // namespace ip4test
