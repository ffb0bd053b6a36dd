// The Managed Network driver on the virtual wire: configuration, mode data,
// transmit completion, receive filters and flags, recycling, cancel, groups,
// polling, and the driver's life cycle.
#include <cstring>
#include <functional>

#include "lib/uefi/Protocol/Dpc.h"
#include "platform/drivers/mnp/MnpDriver.h"
#include "tests/link/LinkFixture.h"

namespace linktest {
namespace {

using host::Frame;

// Gives N bytes counting up from Seed and wrapping after 255, so Bytes(7, 100) is 100 to 106.
// Different seeds make frames that can be told apart.
std::vector<uint8_t> Bytes(size_t N, uint8_t Seed) {
  std::vector<uint8_t> V(N);
  for (size_t I = 0; I < N; I++) {
    V[I] = uint8_t(Seed + I);
  }
  return V;
}

// Starts the drivers before each test body and bundles each token with the storage it points to,
// so a test can send, post and recycle in a line each.
class MnpTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    StartDrivers();
  }

  // The service's counters, read through its statistics protocol.
  MNP_STATS Stats() {
    MNP_STATS_PROTOCOL *Counters = nullptr;
    // Stays all zero when the lookup fails, so the caller still gets defined numbers beside the
    // reported failure.
    MNP_STATS S = {};
    EXPECT_EQ(Bs->HandleProtocol(Nic->Handle(), &gMnpStatsProtocolGuid, reinterpret_cast<VOID **>(&Counters)),
              EFI_SUCCESS);
    UINTN Size = sizeof(S);
    if (Counters != nullptr) {
      EXPECT_EQ(Counters->GetStats(Counters, &Size, &S), EFI_SUCCESS);
    }
    return S;
  }

  // A transmit of Payload to the peer, as the IPv4 driver makes it.
  struct Tx {
    // FillTx stores this field's address in Data and Data's address in Token. A filled Tx must
    // therefore stay where it is; a copy would still point into the original.
    EFI_MAC_ADDRESS Destination = {};
    EFI_MANAGED_NETWORK_TRANSMIT_DATA Data = {};
    EFI_MANAGED_NETWORK_FRAGMENT_DATA More[3] = {};  // room behind FragmentTable[1]
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token = {};
  };
  // Makes a valid single-fragment request that tests then alter. Payload is referenced, not
  // copied, so it must outlive the transmit.
  void FillTx(Tx &T, Counter &Done, std::vector<uint8_t> &Payload, const host::MacAddress &To = kPeerMac) {
    std::memcpy(T.Destination.Addr, To.data(), 6);
    T.Data.DestinationAddress = &T.Destination;
    T.Data.ProtocolType = 0x0800;
    T.Data.DataLength = UINT32(Payload.size());
    // Zero asks the driver to build the Ethernet header from DestinationAddress and ProtocolType.
    // A non-zero value means the fragments already begin with one.
    T.Data.HeaderLength = 0;
    T.Data.FragmentCount = 1;
    T.Data.FragmentTable[0].FragmentLength = UINT32(Payload.size());
    T.Data.FragmentTable[0].FragmentBuffer = Payload.data();
    T.Token.Event = NewCounter(Done);
    T.Token.Packet.TxData = &T.Data;
  }

  struct Rx {
    Counter Done;
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token = {};
  };
  void Post(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, Rx &R) {
    // The event is made on the first post only, so the same Rx can be posted again and its count
    // goes on from the old value.
    if (R.Token.Event == nullptr) {
      R.Token.Event = NewCounter(R.Done);
    }
    ASSERT_EQ(Mnp->Receive(Mnp, &R.Token), EFI_SUCCESS);
  }
  void Recycle(Rx &R) {
    // RxData is null after an aborted receive, and then there is no recycle event to signal.
    ASSERT_NE(R.Token.Packet.RxData, nullptr);
    Bs->SignalEvent(R.Token.Packet.RxData->RecycleEvent);
  }

  // Config is taken by value so that the result of MnpConfig can be passed directly and still has
  // an address for Configure.
  EFI_MANAGED_NETWORK_PROTOCOL *Configured(EFI_MANAGED_NETWORK_CONFIG_DATA Config, EFI_HANDLE *Handle = nullptr) {
    EFI_MANAGED_NETWORK_PROTOCOL *Mnp = NewMnpChild(Handle);
    EXPECT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
    return Mnp;
  }
};

TEST_F(MnpTest, ModeDataIsFilledEvenWhenNotStarted) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = NewMnpChild();
  EFI_SIMPLE_NETWORK_MODE Mode;
  // The pattern exposes fields that the call leaves unwritten: an untouched MaxPacketSize would
  // read 0xAAAAAAAA instead of 1500.
  std::memset(&Mode, 0xAA, sizeof(Mode));
  ASSERT_EQ(Mnp->GetModeData(Mnp, nullptr, &Mode), EFI_NOT_STARTED);
  EXPECT_EQ(Mode.MaxPacketSize, 1500u);
  EXPECT_EQ(Mode.HwAddressSize, 6u);
  EXPECT_TRUE(Mode.MediaPresent);
  EXPECT_EQ(std::memcmp(Mode.CurrentAddress.Addr, kNicMac.data(), 6), 0);
  EXPECT_EQ(std::memcmp(Mode.BroadcastAddress.Addr, host::kBroadcastMac.data(), 6), 0);

  // The same child must report the change at its next call, without being configured or
  // reconnected in between.
  Nic->SetMediaPresent(false);
  ASSERT_EQ(Mnp->GetModeData(Mnp, nullptr, &Mode), EFI_NOT_STARTED);
  EXPECT_FALSE(Mode.MediaPresent);

  EFI_MANAGED_NETWORK_CONFIG_DATA Config = MnpConfig(0x0800), Back = {};
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  ASSERT_EQ(Mnp->GetModeData(Mnp, &Back, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Back.ProtocolTypeFilter, 0x0800);
  // The null This pointer is refused even though the child behind it is configured and the other
  // arguments are valid.
  EXPECT_EQ(Mnp->GetModeData(nullptr, nullptr, &Mode), EFI_INVALID_PARAMETER);
}

TEST_F(MnpTest, TransmitCompletesOnceAndPutsTheFrameOnTheWire) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured(MnpConfig(0x0800));
  std::vector<uint8_t> A = Bytes(20, 1), B = Bytes(7, 100);
  Tx T;
  Counter Done;
  FillTx(T, Done, A);
  // Two fragments: the frame is their concatenation behind the header.
  T.Data.DataLength = UINT32(A.size() + B.size());
  // DataLength has to equal the sum over both entries, here 20 + 7 = 27; a mismatch is refused, as
  // the test of bad requests shows.
  T.Data.FragmentCount = 2;
  EFI_MANAGED_NETWORK_FRAGMENT_DATA *Table = T.Data.FragmentTable;  // the second entry lies in T.More
  Table[1].FragmentLength = UINT32(B.size());
  Table[1].FragmentBuffer = B.data();
  ASSERT_EQ(Mnp->Transmit(Mnp, &T.Token), EFI_SUCCESS);
  P->Advance(50);
  EXPECT_EQ(Done.Count, 1);
  EXPECT_EQ(T.Token.Status, EFI_SUCCESS);
  ASSERT_EQ(Peer->Received().size(), 1u);
  const Frame &F = Peer->Received()[0];
  auto Eth = host::ParseEthernet(F);
  ASSERT_TRUE(Eth);
  EXPECT_EQ(Eth->Destination, kPeerMac);
  EXPECT_EQ(Eth->Source, kNicMac);
  EXPECT_EQ(Eth->EtherType, 0x0800);
  EXPECT_EQ(F.size(), 60u);  // padded to the Ethernet minimum
  std::vector<uint8_t> Want = A;
  Want.insert(Want.end(), B.begin(), B.end());
  // The 14-byte header and 27 bytes of data make 41, so 19 bytes of padding follow. Comparing only
  // up to the end of Want leaves the padding out.
  EXPECT_TRUE(std::equal(Want.begin(), Want.end(), Eth->Payload.begin()));
}

TEST_F(MnpTest, TransmitWithCallerBuiltHeader) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured(MnpConfig(0x0800));
  // 14 + 50 = 64 bytes is already above the 60-byte minimum, so no padding is needed and the
  // received frame can be compared whole with Built.
  Frame Built = host::BuildEthernet(kPeerMac, kNicMac, 0x88B5, Bytes(50, 3), false);
  Tx T;
  Counter Done;
  FillTx(T, Done, Built);
  // With a ready header the destination is taken from the frame itself. The type 0x88B5 must
  // survive as well, although FillTx set ProtocolType to 0x0800.
  T.Data.DestinationAddress = nullptr;
  T.Data.HeaderLength = 14;
  // DataLength leaves the header out: the fragment is 64 bytes long, the header 14, the data 50.
  T.Data.DataLength = UINT32(Built.size() - 14);
  ASSERT_EQ(Mnp->Transmit(Mnp, &T.Token), EFI_SUCCESS);
  P->Advance(10);
  EXPECT_EQ(Done.Count, 1);
  ASSERT_EQ(Peer->Received().size(), 1u);
  EXPECT_EQ(Peer->Received()[0], Built);
}

TEST_F(MnpTest, TransmitRejectsBadRequestsWithoutSignalling) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured(MnpConfig(0x0800));
  std::vector<uint8_t> Payload = Bytes(40, 0);
  // Break spoils a request that FillTx has just made valid, so a refusal can be traced to that one
  // change.
  struct Case {
    const char *Name;
    void (*Break)(Tx &);
  };
  const Case Cases[] = {
      {"no fragments", [](Tx &T) { T.Data.FragmentCount = 0; }},
      {"empty fragment", [](Tx &T) { T.Data.FragmentTable[0].FragmentLength = 0; }},
      {"null fragment", [](Tx &T) { T.Data.FragmentTable[0].FragmentBuffer = nullptr; }},
      {"length mismatch", [](Tx &T) { T.Data.DataLength += 1; }},
      {"no destination", [](Tx &T) { T.Data.DestinationAddress = nullptr; }},
      {"odd header length", [](Tx &T) { T.Data.HeaderLength = 3; }},
      {"larger than the link", [](Tx &T) {
         // Both lengths change together, otherwise the request would already fail as a length
         // mismatch. 1501 is one byte above the link's 1500.
         T.Data.DataLength = 1501;
         T.Data.FragmentTable[0].FragmentLength = 1501;
       }},
      {"no event", [](Tx &T) { T.Token.Event = nullptr; }},
      {"no transmit data", [](Tx &T) { T.Token.Packet.TxData = nullptr; }},
  };
  // Backs the oversize case with real memory. The lambdas are plain function pointers and cannot
  // capture this buffer, so the loop puts it in place.
  std::vector<uint8_t> Big(1501);
  for (const Case &C : Cases) {
    Tx T;
    Counter Done;
    FillTx(T, Done, Payload);
    C.Break(T);
    if (T.Data.DataLength == 1501) {
      T.Data.FragmentTable[0].FragmentBuffer = Big.data();
    }
    EXPECT_EQ(Mnp->Transmit(Mnp, &T.Token), EFI_INVALID_PARAMETER) << C.Name;
    P->Advance(10);
    // A refused request reports through the return value alone. Signalling the event too would
    // make the caller handle the same request twice.
    EXPECT_EQ(Done.Count, 0) << C.Name;
  }
  EXPECT_TRUE(Peer->Received().empty());
  EXPECT_EQ(Mnp->Transmit(Mnp, nullptr), EFI_INVALID_PARAMETER);

  // The request is valid this time, so the status can only come from the child not being
  // configured.
  EFI_MANAGED_NETWORK_PROTOCOL *Idle = NewMnpChild();
  Tx T;
  Counter Done;
  FillTx(T, Done, Payload);
  EXPECT_EQ(Idle->Transmit(Idle, &T.Token), EFI_NOT_STARTED);
}

TEST_F(MnpTest, TransmitWithoutMediaCompletesWithNoMedia) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured(MnpConfig(0x0800));
  Nic->SetMediaPresent(false);
  std::vector<uint8_t> Payload = Bytes(30, 0);
  Tx T;
  Counter Done;
  FillTx(T, Done, Payload);
  // Missing media is not an error of the call: the request is accepted, and the outcome arrives
  // through the token's status and event.
  ASSERT_EQ(Mnp->Transmit(Mnp, &T.Token), EFI_SUCCESS);
  P->Advance(10);
  EXPECT_EQ(Done.Count, 1);
  EXPECT_EQ(T.Token.Status, EFI_NO_MEDIA);
  EXPECT_TRUE(Peer->Received().empty());

  Nic->SetMediaPresent(true);
  // The child is not configured again after the media returns; the next transmit has to work by
  // itself.
  Tx Again;
  Counter DoneAgain;
  FillTx(Again, DoneAgain, Payload);
  ASSERT_EQ(Mnp->Transmit(Mnp, &Again.Token), EFI_SUCCESS);
  P->Advance(10);
  EXPECT_EQ(Again.Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Peer->Received().size(), 1u);
}

TEST_F(MnpTest, TransmitCompletesWhileTheDeviceHoldsItsBuffers) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured(MnpConfig(0x0800));
  Nic->HoldTransmitRecycle(true);
  std::vector<uint8_t> Payload = Bytes(30, 0);
  // Each request lives in its own allocation because the vector moves its elements when it grows,
  // and a Tx points into itself.
  std::vector<std::unique_ptr<Tx>> Sent;
  std::vector<std::unique_ptr<Counter>> Done;
  for (int I = 0; I < 20; I++) {
    Sent.push_back(std::make_unique<Tx>());
    Done.push_back(std::make_unique<Counter>());
    FillTx(*Sent.back(), *Done.back(), Payload);
    // Time does not advance inside the loop and the device returns nothing, so the 20 requests
    // compete for whatever buffers the driver has.
    ASSERT_EQ(Mnp->Transmit(Mnp, &Sent.back()->Token), EFI_SUCCESS);
  }
  P->Advance(10);
  int Ok = 0;
  for (int I = 0; I < 20; I++) {
    EXPECT_EQ(Done[I]->Count, 1);
    Ok += Sent[I]->Token.Status == EFI_SUCCESS;
  }
  // The driver's buffers run out while the device keeps them; those
  // frames complete with EFI_NOT_READY rather than hanging.
  EXPECT_GT(Ok, 0);
  // The statuses must be truthful: the peer got exactly as many frames as there are tokens
  // reporting success.
  EXPECT_EQ(size_t(Ok), Peer->Received().size());
  Nic->HoldTransmitRecycle(false);
  Tx Later;
  Counter LaterDone;
  FillTx(Later, LaterDone, Payload);
  // Once the device lets go of its buffers the driver must be able to send again, with no reset of
  // the child.
  ASSERT_EQ(Mnp->Transmit(Mnp, &Later.Token), EFI_SUCCESS);
  EXPECT_EQ(Later.Token.Status, EFI_SUCCESS);
}

TEST_F(MnpTest, ReceiveGivesTheFrameWithItsFieldsAndRecycleEvent) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured(MnpConfig(0x0800));
  Rx R;
  Post(Mnp, R);
  // The token started out zeroed, which reads as EFI_SUCCESS, so this shows that Receive marks it
  // as pending.
  EXPECT_EQ(R.Token.Status, EFI_NOT_READY);
  std::vector<uint8_t> Payload = Bytes(100, 7);
  Peer->SendEthernet(kNicMac, 0x0800, Payload);
  P->Advance(20);
  ASSERT_EQ(R.Done.Count, 1);
  ASSERT_EQ(R.Token.Status, EFI_SUCCESS);
  EFI_MANAGED_NETWORK_RECEIVE_DATA *D = R.Token.Packet.RxData;
  ASSERT_NE(D, nullptr);
  // 14 bytes of header plus 100 of payload.
  EXPECT_EQ(D->PacketLength, 114u);
  EXPECT_EQ(D->HeaderLength, 14u);
  EXPECT_EQ(D->AddressLength, 6u);
  EXPECT_EQ(D->DataLength, 100u);
  EXPECT_FALSE(D->BroadcastFlag);
  EXPECT_FALSE(D->MulticastFlag);
  EXPECT_FALSE(D->PromiscuousFlag);
  EXPECT_EQ(D->ProtocolType, 0x0800);
  EXPECT_EQ(std::memcmp(D->DestinationAddress, kNicMac.data(), 6), 0);
  EXPECT_EQ(std::memcmp(D->SourceAddress, kPeerMac.data(), 6), 0);
  EXPECT_EQ(std::memcmp(D->PacketData, Payload.data(), Payload.size()), 0);
  // Header and payload lie in one buffer, with the data directly behind the 14 header bytes.
  EXPECT_EQ(static_cast<UINT8 *>(D->MediaHeader) + 14, D->PacketData);
  ASSERT_NE(D->RecycleEvent, nullptr);
  Recycle(R);
  P->Advance(20);
  EXPECT_TRUE(ViolationsMatching("MNP").empty());
}

// Which frames a child's filter takes, and the flags they carry.
TEST_F(MnpTest, ReceiveFiltersAndFlags) {
  // The lowest bit of the first byte marks a group address: 0x01 has it, 0x02 does not. Group and
  // Unjoined differ only in the last byte, so a filter has to compare the whole address.
  const host::MacAddress Group = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x05};
  const host::MacAddress Other = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
  const host::MacAddress Unjoined = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x06};
  struct FrameCase {
    const char *Name;
    host::MacAddress To;
    uint16_t Type;
  };
  const FrameCase Frames[] = {
      {"unicast", kNicMac, 0x0800},     {"broadcast", host::kBroadcastMac, 0x0800}, {"joined group", Group, 0x0800},
      {"other group", Unjoined, 0x0800}, {"other station", Other, 0x0800},            {"other type", kNicMac, 0x86DD},
  };
  struct ChildCase {
    const char *Name;
    EFI_MANAGED_NETWORK_CONFIG_DATA Config;
    // Expected per frame: 0 not delivered, else 1 + flags (B=2, M=4, P=8).
    int Want[6];
  };
  // 13 is 1 + 4 + 8, a multicast frame taken only through promiscuous mode; 9 is 1 + 8, another
  // station's unicast. The promiscuous child's broadcast is 3, without the 8, because its filter
  // accepts broadcasts anyway. Promiscuous mode does not lift the type filter, hence the 0 in the
  // last column, while type 0 in the last row takes both types.
  const ChildCase Children[] = {
      {"unicast only", MnpConfig(0x0800, true, false, false), {1, 0, 0, 0, 0, 0}},
      {"unicast+broadcast", MnpConfig(0x0800, true, false, true), {1, 3, 0, 0, 0, 0}},
      {"multicast", MnpConfig(0x0800, false, true, false), {0, 0, 5, 0, 0, 0}},
      {"promiscuous", MnpConfig(0x0800, true, false, true, true), {1, 3, 13, 13, 9, 0}},
      {"any type", MnpConfig(0, true, false, false), {1, 0, 0, 0, 0, 1}},
  };
  struct Child {
    EFI_MANAGED_NETWORK_PROTOCOL *Mnp;
    Rx R[6];
  };
  std::vector<std::unique_ptr<Child>> Kids;
  for (const ChildCase &C : Children) {
    auto K = std::make_unique<Child>();
    K->Mnp = Configured(C.Config);
    EFI_MAC_ADDRESS G = {};
    std::memcpy(G.Addr, Group.data(), 6);
    // Every child joins, including those with multicast reception off. Their 0 for the joined
    // group shows that joining alone is not enough.
    ASSERT_EQ(K->Mnp->Groups(K->Mnp, TRUE, &G), EFI_SUCCESS);
    // One receive per frame sent, so a frame accepted by mistake finds a free token and shows up
    // as an extra completion.
    for (Rx &R : K->R) {
      Post(K->Mnp, R);
    }
    Kids.push_back(std::move(K));
  }
  for (const FrameCase &F : Frames) {
    Peer->SendEthernet(F.To, F.Type, Bytes(46, 0));
    P->Advance(20);
  }
  for (size_t C = 0; C < Kids.size(); C++) {
    // Tokens complete in order; match each completion to its frame by
    // destination and type.
    size_t Next = 0;
    for (size_t F = 0; F < 6; F++) {
      int Want = Children[C].Want[F];
      if (Want == 0) {
        continue;
      }
      // Next moves on only for frames the child should get. The multicast child, for example,
      // finds the third frame in its first token.
      Rx &R = Kids[C]->R[Next++];
      ASSERT_EQ(R.Done.Count, 1) << Children[C].Name << " / " << Frames[F].Name;
      EFI_MANAGED_NETWORK_RECEIVE_DATA *D = R.Token.Packet.RxData;
      ASSERT_NE(D, nullptr);
      EXPECT_EQ(std::memcmp(D->DestinationAddress, Frames[F].To.data(), 6), 0) << Children[C].Name << " / " << Frames[F].Name;
      EXPECT_EQ(D->ProtocolType, Frames[F].Type);
      // Bit 0 of Want only says delivered, so the flag bits can be tested without subtracting the
      // 1: 3 has bit 2 set and means broadcast.
      EXPECT_EQ(bool(D->BroadcastFlag), bool(Want & 2)) << Children[C].Name << " / " << Frames[F].Name;
      EXPECT_EQ(bool(D->MulticastFlag), bool(Want & 4)) << Children[C].Name << " / " << Frames[F].Name;
      EXPECT_EQ(bool(D->PromiscuousFlag), bool(Want & 8)) << Children[C].Name << " / " << Frames[F].Name;
      Recycle(R);
    }
    for (size_t Rest = Next; Rest < 6; Rest++) {
      EXPECT_EQ(Kids[C]->R[Rest].Done.Count, 0) << Children[C].Name << " got an extra frame";
    }
    // The driver still holds the unused tokens, which live in Kids, so they are withdrawn before
    // that memory goes.
    Kids[C]->Mnp->Cancel(Kids[C]->Mnp, nullptr);
  }
}

TEST_F(MnpTest, FiltersHoldWhenTheDeviceCannotFilter) {
  // The options count only when a controller is made, so the one from SetUp is replaced. The
  // drivers are still running and only have to be connected to the new one.
  Nic.reset();
  host::NetworkControllerOptions Options;
  Options.ReceiveFiltersUnsupported = true;
  MakeController(Options);
  Nic->Connect();
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured(MnpConfig(0x0800, true, false, false));
  Rx R[2];
  Post(Mnp, R[0]);
  Post(Mnp, R[1]);
  // The two unwanted frames go first. If the driver relied on the device to filter, the other
  // station's frame would land in R[0] and the broadcast in R[1].
  Peer->SendEthernet({0x02, 0, 0, 0, 0, 0x55}, 0x0800, Bytes(46, 0));
  Peer->SendEthernet(host::kBroadcastMac, 0x0800, Bytes(46, 0));
  Peer->SendEthernet(kNicMac, 0x0800, Bytes(46, 9));
  P->Advance(30);
  ASSERT_EQ(R[0].Done.Count, 1);
  EXPECT_EQ(std::memcmp(R[0].Token.Packet.RxData->DestinationAddress, kNicMac.data(), 6), 0);
  EXPECT_EQ(R[1].Done.Count, 0);
  Recycle(R[0]);
  Mnp->Cancel(Mnp, nullptr);
}

TEST_F(MnpTest, EveryChildGetsItsOwnReceiveDataAndRecycle) {
  EFI_MANAGED_NETWORK_PROTOCOL *A = Configured(MnpConfig(0x0800));
  EFI_MANAGED_NETWORK_PROTOCOL *B = Configured(MnpConfig(0x0800));
  Rx Ra, Rb;
  Post(A, Ra);
  Post(B, Rb);
  std::vector<uint8_t> Payload = Bytes(64, 0x40);
  // The test compares differences from this snapshot, so frames counted earlier do not matter.
  MNP_STATS Before = Stats();
  Peer->SendEthernet(host::kBroadcastMac, 0x0800, Payload);
  P->Advance(20);
  ASSERT_EQ(Ra.Done.Count, 1);
  ASSERT_EQ(Rb.Done.Count, 1);
  // The first child has the received buffer itself; only the second costs a copy.
  EXPECT_EQ(Stats().FramesCopied - Before.FramesCopied, 1u);
  // Delivery is counted per child, not per frame: one broadcast to two children adds 2.
  EXPECT_EQ(Stats().FramesDelivered - Before.FramesDelivered, 2u);
  Peer->SendEthernet(host::kBroadcastMac, 0x88B5, Payload);  // a type neither child takes
  P->Advance(20);
  EXPECT_EQ(Stats().Drops[MnpDropNoReceiver] - Before.Drops[MnpDropNoReceiver], 1u);
  EFI_MANAGED_NETWORK_RECEIVE_DATA *Da = Ra.Token.Packet.RxData, *Db = Rb.Token.Packet.RxData;
  EXPECT_NE(Da, Db);
  EXPECT_NE(Da->RecycleEvent, Db->RecycleEvent);
  // A child may rewrite what it was handed (the IPv4 driver turns headers
  // to host order in place): the other child's bytes must not change.
  EXPECT_NE(Da->PacketData, Db->PacketData);
  std::memset(Da->PacketData, 0xEE, Da->DataLength);
  EXPECT_EQ(std::memcmp(Db->PacketData, Payload.data(), Payload.size()), 0);
  Recycle(Ra);
  P->Advance(10);
  // The other child's data stays valid until it recycles too.
  EXPECT_EQ(std::memcmp(Db->PacketData, Payload.data(), Payload.size()), 0);
  Recycle(Rb);
  P->Advance(10);
  EXPECT_TRUE(ViolationsMatching("MNP").empty());
}

TEST_F(MnpTest, RecyclingTwiceIsReported) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured(MnpConfig(0x0800));
  Rx R;
  Post(Mnp, R);
  Peer->SendEthernet(kNicMac, 0x0800, Bytes(46, 0));
  P->Advance(20);
  ASSERT_EQ(R.Done.Count, 1);
  // Announced before it happens, because TearDown fails the test for any violation that is not
  // expected.
  ExpectViolation("recycled twice");
  // The handle is saved because the receive data, including this field, goes back to the driver
  // with the first signal.
  EFI_EVENT Recycle = R.Token.Packet.RxData->RecycleEvent;
  Bs->SignalEvent(Recycle);
  P->Advance(1);
  // The first recycle is legitimate, so the report must come from the second one alone.
  EXPECT_TRUE(ViolationsMatching("recycled twice").empty());
  Bs->SignalEvent(Recycle);
  P->Advance(1);
  EXPECT_EQ(ViolationsMatching("recycled twice").size(), 1u);
}

TEST_F(MnpTest, NeverRecycledIsReportedWhenTheChildGoes) {
  EFI_HANDLE Child;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = MnpConfig(0x0800);
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = NewMnpChild(&Child);
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  Rx R;
  Post(Mnp, R);
  Peer->SendEthernet(kNicMac, 0x0800, Bytes(46, 0));
  P->Advance(20);
  ASSERT_EQ(R.Done.Count, 1);
  ExpectViolation("never recycled");
  // The child goes while the test still holds its receive data, and that is what has to be
  // reported.
  DestroyMnpChild(Child);
  EXPECT_FALSE(ViolationsMatching("never recycled").empty());
}

TEST_F(MnpTest, ResetKeepsDeliveredDataValidUntilRecycled) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured(MnpConfig(0x0800));
  Rx R;
  Post(Mnp, R);
  std::vector<uint8_t> Payload = Bytes(46, 1);
  Peer->SendEthernet(kNicMac, 0x0800, Payload);
  P->Advance(20);
  ASSERT_EQ(R.Done.Count, 1);
  // Configuring with null resets the child. Data already handed out belongs to the receiver until
  // recycled, so the bytes must survive and the recycle event must still work.
  ASSERT_EQ(Mnp->Configure(Mnp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(R.Token.Packet.RxData->PacketData, Payload.data(), Payload.size()), 0);
  Recycle(R);
  P->Advance(1);
  EXPECT_TRUE(ViolationsMatching("MNP").empty());
}

VOID EFIAPI MarkDpc(VOID *Context) { *static_cast<bool *>(Context) = true; }
// Shared by the two callbacks: Signals counts completions of the token, and Ran turns true only
// when the deferred call queued by that completion has run.
struct DpcProbe {
  EFI_DPC_PROTOCOL *Dpc;
  bool Ran = false;
  int Signals = 0;
};
// Completes the token the way a layered driver does, by queueing the real work as a deferred call.
// Queueing alone does not run MarkDpc; the queue must also be dispatched.
VOID EFIAPI QueueOnSignal(EFI_EVENT, VOID *Context) {
  auto *Probe = static_cast<DpcProbe *>(Context);
  Probe->Signals++;
  Probe->Dpc->QueueDpc(Probe->Dpc, TPL_CALLBACK, MarkDpc, &Probe->Ran);
}

TEST_F(MnpTest, CancelCompletesTheTokenAndRunsDeferredCallsBeforeReturning) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured(MnpConfig(0x0800));
  DpcProbe Probe;
  ASSERT_EQ(Bs->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Probe.Dpc)), EFI_SUCCESS);
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token = {};
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, QueueOnSignal, &Probe, &Token.Event), EFI_SUCCESS);
  // This event was not made by NewCounter, so it has to be handed over for TearDown to close.
  Events.push_back(Token.Event);
  ASSERT_EQ(Mnp->Receive(Mnp, &Token), EFI_SUCCESS);
  // The token is still posted; accepting it again would complete one token twice.
  EXPECT_EQ(Mnp->Receive(Mnp, &Token), EFI_ACCESS_DENIED);
  ASSERT_EQ(Mnp->Cancel(Mnp, &Token), EFI_SUCCESS);
  // No time passes between Cancel and these checks, so both the signal and the deferred call must
  // have happened inside Cancel.
  EXPECT_EQ(Probe.Signals, 1);
  EXPECT_TRUE(Probe.Ran);
  EXPECT_EQ(Token.Status, EFI_ABORTED);
  EXPECT_EQ(Token.Packet.RxData, nullptr);
  EXPECT_EQ(Mnp->Cancel(Mnp, &Token), EFI_NOT_FOUND);
  P->Advance(10);
  // Letting time pass must not complete the cancelled token a second time.
  EXPECT_EQ(Probe.Signals, 1);

  // Cancel with no token aborts every posted receive.
  Rx R[3];
  for (Rx &One : R) {
    Post(Mnp, One);
  }
  ASSERT_EQ(Mnp->Cancel(Mnp, nullptr), EFI_SUCCESS);
  for (Rx &One : R) {
    EXPECT_EQ(One.Done.Count, 1);
    EXPECT_EQ(One.Token.Status, EFI_ABORTED);
  }
  EFI_MANAGED_NETWORK_PROTOCOL *Idle = NewMnpChild();
  EXPECT_EQ(Idle->Cancel(Idle, nullptr), EFI_NOT_STARTED);
}

TEST_F(MnpTest, GroupsJoinAndLeave) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = NewMnpChild();
  EFI_MAC_ADDRESS G = {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}};
  // The first byte, 0x02, has the group bit clear, so this is a station address and cannot be
  // joined.
  EFI_MAC_ADDRESS Unicast = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, &G), EFI_NOT_STARTED);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = MnpConfig(0x0800, true, true, true);
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, &Unicast), EFI_INVALID_PARAMETER);

  Rx Before;
  Post(Mnp, Before);
  Peer->SendEthernet({0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 0x0800, Bytes(46, 0));
  P->Advance(20);
  // Multicast reception is enabled but the group is not joined yet, so the frame is dropped. The
  // receive stays posted and takes the same frame after the join.
  EXPECT_EQ(Before.Done.Count, 0);

  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, &G), EFI_SUCCESS);
  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, &G), EFI_ALREADY_STARTED);
  // The device was told about the group.
  ASSERT_EQ(Nic->Mode().MCastFilterCount, 1u);
  EXPECT_EQ(std::memcmp(Nic->Mode().MCastFilter[0].Addr, G.Addr, 6), 0);
  Peer->SendEthernet({0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 0x0800, Bytes(46, 0));
  P->Advance(20);
  ASSERT_EQ(Before.Done.Count, 1);
  EXPECT_TRUE(Before.Token.Packet.RxData->MulticastFlag);
  Recycle(Before);

  EXPECT_EQ(Mnp->Groups(Mnp, FALSE, &G), EFI_SUCCESS);
  EXPECT_EQ(Mnp->Groups(Mnp, FALSE, &G), EFI_NOT_FOUND);
  // Leaving must reach the device as well, not just the child's own list.
  EXPECT_EQ(Nic->Mode().MCastFilterCount, 0u);
  // A null address leaves all groups, and succeeds even with none left to leave.
  EXPECT_EQ(Mnp->Groups(Mnp, FALSE, nullptr), EFI_SUCCESS);
}

TEST_F(MnpTest, McastIpToMacMapsTheLow23Bits) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = NewMnpChild();
  EFI_IP_ADDRESS Ip = {};
  EFI_MAC_ADDRESS Mac;
  Ip.v4 = {{224, 0, 0, 1}};
  EXPECT_EQ(Mnp->McastIpToMac(Mnp, FALSE, &Ip, &Mac), EFI_NOT_STARTED);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = MnpConfig(0x0800);
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  struct Case {
    EFI_IPv4_ADDRESS Group;
    EFI_STATUS Status;
    host::MacAddress Want;
  };
  const Case Cases[] = {
      {{{224, 0, 0, 1}}, EFI_SUCCESS, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}},
      {{{239, 255, 255, 250}}, EFI_SUCCESS, {0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFA}},
      {{{225, 128, 1, 2}}, EFI_SUCCESS, {0x01, 0x00, 0x5E, 0x00, 0x01, 0x02}},
      {{{10, 0, 0, 1}}, EFI_INVALID_PARAMETER, {}},
      {{{255, 255, 255, 255}}, EFI_INVALID_PARAMETER, {}},
  };
  for (const Case &C : Cases) {
    Ip.v4 = C.Group;
    std::memset(&Mac, 0xCC, sizeof(Mac));
    ASSERT_EQ(Mnp->McastIpToMac(Mnp, FALSE, &Ip, &Mac), C.Status);
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(std::memcmp(Mac.Addr, C.Want.data(), 6), 0);
      // The buffer was filled with 0xCC, so a zero here means the call also cleared the byte
      // behind the six address bytes.
      EXPECT_EQ(Mac.Addr[6], 0);
    }
  }
  EXPECT_EQ(Mnp->McastIpToMac(Mnp, FALSE, nullptr, &Mac), EFI_INVALID_PARAMETER);
}

TEST_F(MnpTest, PollReceivesAtOnce) {
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = MnpConfig(0x0800);
  // Without this the driver could fetch the frame on its own timer, and the test could not credit
  // Poll with it.
  Config.DisableBackgroundPolling = TRUE;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured(Config);
  Rx R;
  Post(Mnp, R);
  Peer->SendEthernet(kNicMac, 0x0800, Bytes(46, 0));
  // No time passes: only Poll can have brought the frame in.
  EXPECT_EQ(R.Done.Count, 0);
  // Poll fetches the frame and also completes the waiting token before it returns.
  EXPECT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
  EXPECT_EQ(R.Done.Count, 1);
  // The only frame is used up, so a further poll reports that nothing was there.
  EXPECT_EQ(Mnp->Poll(Mnp), EFI_NOT_READY);
  Recycle(R);
  EFI_MANAGED_NETWORK_PROTOCOL *Idle = NewMnpChild();
  EXPECT_EQ(Idle->Poll(Idle), EFI_NOT_STARTED);
}

TEST_F(MnpTest, UnreadFramesAreBoundedAndAgeOut) {
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = MnpConfig(0x0800);
  Config.ReceivedQueueTimeoutValue = 500000;  // 0.5 s
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured(Config);
  for (int I = 0; I < 300; I++) {
    // The first payload byte carries the frame's number modulo 256, which later tells which frame
    // was kept.
    Peer->SendEthernet(kNicMac, 0x0800, Bytes(46, uint8_t(I)));
    P->Advance(1);
  }
  // Only the newest frames wait; after the time-out none are left.
  Rx R;
  Post(Mnp, R);
  // A frame was already waiting, so posting completes the token at once.
  ASSERT_EQ(R.Done.Count, 1);
  // With 128 frames kept, the oldest left is number 300 - 128 = 172, so its first byte is 172.
  // With nothing dropped it would be 0, and the newest frame, 299, would show 43.
  EXPECT_GT(static_cast<UINT8 *>(R.Token.Packet.RxData->PacketData)[0], 100);
  Recycle(R);
  P->Advance(1000);
  Rx Late;
  Post(Mnp, Late);
  EXPECT_EQ(Late.Done.Count, 0);
  Mnp->Cancel(Mnp, nullptr);
  // 300 frames for a queue of 128: the oldest gave way, the rest aged out.
  MNP_STATS S = Stats();
  // 300 - 128 = 172 frames were pushed out by newer ones.
  EXPECT_EQ(S.Drops[MnpDropQueueFull], 300u - PcdMnpMaxQueuedFramesPerChild);
  // One of the 128 kept frames was delivered to R, so 127 remained to time out.
  EXPECT_EQ(S.Drops[MnpDropQueueTimeout], PcdMnpMaxQueuedFramesPerChild - 1);
}

TEST_F(MnpTest, StoppingTheControllerRemovesEverything) {
  EFI_HANDLE Child;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = NewMnpChild(&Child);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = MnpConfig(0x0800);
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  Rx R;
  Post(Mnp, R);
  ASSERT_EQ(Nic->Disconnect(), EFI_SUCCESS);
  // The posted token was aborted and the protocols are gone.
  EXPECT_EQ(R.Done.Count, 1);
  EXPECT_EQ(R.Token.Status, EFI_ABORTED);
  VOID *Any;
  EXPECT_NE(Bs->HandleProtocol(Nic->Handle(), &gEfiManagedNetworkServiceBindingProtocolGuid, &Any), EFI_SUCCESS);
  EXPECT_NE(Bs->HandleProtocol(Nic->Handle(), &gEfiArpServiceBindingProtocolGuid, &Any), EFI_SUCCESS);
  // Both images are still loaded here. Stopping must free all they hold for the controller,
  // without waiting for the unload.
  EXPECT_TRUE(P->LeakReport(MnpImage).empty()) << ::testing::PrintToString(P->LeakReport(MnpImage));
  EXPECT_TRUE(P->LeakReport(ArpImage).empty()) << ::testing::PrintToString(P->LeakReport(ArpImage));
  // And it binds again.
  Nic->Connect();
  Nic->Connect();
  EXPECT_EQ(Bs->HandleProtocol(Nic->Handle(), &gEfiArpServiceBindingProtocolGuid, &Any), EFI_SUCCESS);
}

// Starts no drivers in SetUp, so each test can pick the linked route or register an image of its
// own.
class MnpLinkedTest : public LinkTest {};

TEST_F(MnpLinkedTest, DriversLinkedIntoTheTestWorkToo) {
  StartDrivers(DriverRoute::Linked);
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = NewMnpChild();
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = MnpConfig(0x0800);
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token = {};
  Counter Done;
  Token.Event = NewCounter(Done);
  ASSERT_EQ(Mnp->Receive(Mnp, &Token), EFI_SUCCESS);
  Peer->SendEthernet(kNicMac, 0x0800, Bytes(46, 0));
  P->Advance(20);
  ASSERT_EQ(Done.Count, 1);
  Bs->SignalEvent(Token.Packet.RxData->RecycleEvent);
}

// The receive path with each allocation and each event creation failing
// in turn, the driver's kept buffers and records released first so that it
// must make new ones: the frame met by the fault is dropped (counted as no
// memory) or delivered, the next frame is delivered, and nothing is left
// allocated.
TEST_F(MnpLinkedTest, ReceiveRefillsItsKeptRecordsAfterEveryFault) {
  // The drivers must be linked in, because the test calls the MNP driver's own functions and reads
  // its service record directly.
  StartDrivers(DriverRoute::Linked);
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = NewMnpChild();
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = MnpConfig(0x0800);
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  VOID *Binding = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Nic->Handle(), &gEfiManagedNetworkServiceBindingProtocolGuid, &Binding), EFI_SUCCESS);
  // The binding protocol is a member embedded in the service record, so its address leads back to
  // the record around it.
  MNP_SERVICE *Service = RecordFromMember(static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Binding), &MNP_SERVICE::ServiceBinding);
  // Empties the driver's reserves so that the next frame has to allocate. With reserves left, an
  // armed fault might never be met.
  auto Cold = [&] {
    MnpReleaseSpares(Service);
    MnpReleaseOrphans(Service, FALSE);  // the window of recycled records
  };
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token = {};
  Counter Done;
  Token.Event = NewCounter(Done);
  uint8_t Seed = 0;
  // Runs one receive from post to recycle and tells whether the frame arrived intact. It leaves
  // Token free again however the receive ended, so it can be called repeatedly.
  auto Deliver = [&](const std::function<void()> &Arm) {
    int Before = Done.Count;
    EXPECT_EQ(Mnp->Receive(Mnp, &Token), EFI_SUCCESS);
    // A new seed each time keeps a stale buffer from passing for the frame just sent.
    std::vector<uint8_t> Sent = Bytes(46, ++Seed);
    if (Arm) {
      // Armed after the post, so the fault's count starts with the arrival of the frame and not
      // with Receive's own allocations.
      Arm();
    }
    Peer->SendEthernet(kNicMac, 0x0800, Sent);
    P->Advance(20);
    // Removes a fault that was not met, which would otherwise hit a later delivery.
    P->ClearFaults();
    bool Got = Done.Count == Before + 1 && Token.Status == EFI_SUCCESS &&
               std::memcmp(Token.Packet.RxData->PacketData, Sent.data(), Sent.size()) == 0;
    if (Done.Count == Before + 1 && Token.Status == EFI_SUCCESS) {
      Bs->SignalEvent(Token.Packet.RxData->RecycleEvent);
    } else if (Done.Count == Before) {
      // The frame was dropped and the token is still posted. Without the cancel the next Receive
      // would be refused with EFI_ACCESS_DENIED.
      Mnp->Cancel(Mnp, &Token);
    }
    return Got;
  };
  // A first delivery without faults shows that the path works before anything is measured.
  ASSERT_TRUE(Deliver({}));
  Cold();
  uint64_t Allocations = 0, Events = 0;
  // A fault-free run from empty reserves measures the work: the callback takes the counts just
  // before the frame is sent, and the lines below turn them into differences.
  ASSERT_TRUE(Deliver([&] {
    Allocations = P->AllocationCount();
    Events = P->ServiceCallCount("CreateEvent");
  }));
  Allocations = P->AllocationCount() - Allocations;
  Events = P->ServiceCallCount("CreateEvent") - Events;
  // With zero there would be no faults to try, and the loop below would pass without testing
  // anything.
  ASSERT_GT(Allocations, 0u);
  ASSERT_GT(Events, 0u);
  // One entry per allocation and per event creation. With 3 allocations and 2 events, for example,
  // there would be 5 runs, each failing a single call.
  std::vector<std::pair<std::string, std::function<void()>>> Faults;
  for (uint64_t N = 1; N <= Allocations; N++) {
    Faults.push_back({"allocation " + std::to_string(N), [this, N] { P->FailAllocation(N); }});
  }
  for (uint64_t N = 1; N <= Events; N++) {
    Faults.push_back({"CreateEvent " + std::to_string(N), [this, N] { P->FailService("CreateEvent", N); }});
  }
  for (auto &[Where, Arm] : Faults) {
    SCOPED_TRACE(Where);
    Cold();
    // Taken with the reserves empty, and compared in the same state after the run, so kept buffers
    // do not count as leaks.
    size_t Held = P->LeakReport().size();
    UINT64 NoMemory = Service->Stats.Drops[MnpDropNoMemory];
    // A fault may also be absorbed and the frame delivered. Only a lost frame must raise the
    // no-memory count, and by exactly one.
    if (!Deliver(Arm)) {
      EXPECT_EQ(Service->Stats.Drops[MnpDropNoMemory], NoMemory + 1);
    }
    // The driver must recover by itself: the next frame arrives without a reset.
    EXPECT_TRUE(Deliver({}));
    Cold();
    EXPECT_EQ(P->LeakReport().size(), Held);
  }
  Mnp->Cancel(Mnp, nullptr);
}

}  // namespace
}  // namespace linktest

namespace linktest {
namespace {

TEST_F(MnpTest, MoreGroupsThanTheDeviceListsStillFilterPerChild) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured(MnpConfig(0x0800, false, true, false));
  // Simple Network's mode has room for 16 multicast addresses, so 20 groups cannot all be listed
  // and the driver has to ask for all multicast instead.
  for (UINT8 I = 1; I <= 20; I++) {
    EFI_MAC_ADDRESS G = {{0x01, 0x00, 0x5E, 0x00, 0x01, I}};
    ASSERT_EQ(Mnp->Groups(Mnp, TRUE, &G), EFI_SUCCESS);
  }
  EXPECT_TRUE(Nic->Mode().ReceiveFilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST);
  Rx R[2];
  Post(Mnp, R[0]);
  Post(Mnp, R[1]);
  // The device now lets this frame through. It is sent first, so a driver that skipped its own
  // group check would put it in R[0].
  Peer->SendEthernet({0x01, 0x00, 0x5E, 0x00, 0x02, 0x01}, 0x0800, Bytes(46, 0));  // not joined
  Peer->SendEthernet({0x01, 0x00, 0x5E, 0x00, 0x01, 20}, 0x0800, Bytes(46, 0));    // joined
  P->Advance(20);
  ASSERT_EQ(R[0].Done.Count, 1);
  EXPECT_EQ(static_cast<UINT8 *>(R[0].Token.Packet.RxData->DestinationAddress)[5], 20);
  EXPECT_EQ(R[1].Done.Count, 0);
  Recycle(R[0]);
  Mnp->Cancel(Mnp, nullptr);
}

TEST_F(MnpTest, RuntAndOversizeFramesNeverReachChildren) {
  // Any type and promiscuous mode accept everything by address and type, so only a check of the
  // length can keep the bad frames out.
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured(MnpConfig(0, true, false, true, true));
  Rx R;
  Post(Mnp, R);
  // Ten bytes do not even hold the 14-byte Ethernet header.
  Peer->Send(host::Frame(10, 0xFF));
  // 1600 bytes of payload exceed the link's limit of 1500.
  Peer->Send(host::BuildEthernet(kNicMac, kPeerMac, 0x0800, std::vector<uint8_t>(1600), false));
  P->Advance(30);
  EXPECT_EQ(R.Done.Count, 0);
  // The largest payload allowed still gets through, and it takes the same receive that the bad
  // frames left untouched.
  Peer->SendEthernet(kNicMac, 0x0800, std::vector<uint8_t>(1500));
  P->Advance(30);
  ASSERT_EQ(R.Done.Count, 1);
  EXPECT_EQ(R.Token.Packet.RxData->DataLength, 1500u);
  Recycle(R);
}

}  // namespace
}  // namespace linktest

#include "platform/drivers/arp/ArpDriver.h"
#include "platform/drivers/mnp/MnpDriver.h"

namespace linktest {
namespace {

// Runs both entry points on one image handle, MNP first. If MNP fails, ARP is not started and the
// error is returned.
EFI_STATUS EFIAPI BothDriversEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = MnpDriverEntry(Image, SystemTable);
  return EFI_ERROR(Status) ? Status : ArpDriverEntry(Image, SystemTable);
}

TEST_F(MnpLinkedTest, OneImageCanCarryBothDrivers) {
  MakeController();
  // The handle stays local. MnpImage and ArpImage remain null, so TearDown does not try to unload
  // this image.
  EFI_HANDLE Image = P->RegisterImage(BothDriversEntry);
  ASSERT_EQ(P->StartImage(Image), EFI_SUCCESS);
  // One call per layer, for platforms that connect only one at a time: ARP needs MNP's binding to
  // be there first.
  Nic->Connect();
  Nic->Connect();
  EFI_ARP_PROTOCOL *Arp = NewArpChild();
  ASSERT_NE(Arp, nullptr);
  ASSERT_EQ(ConfigureArp(Arp, kNicIp), EFI_SUCCESS);
  Peer->SendArpRequest(kNicIp);
  P->Advance(50);
  // The peer can learn this address only from an answer, so the request passed up through MNP to
  // ARP and the reply came back down.
  EXPECT_EQ(Peer->Learned(kNicIp), kNicMac);
  // The drivers go with the controller; the image itself stays (it has no
  // unload of its own here).
  Nic.reset();
}

}  // namespace
}  // namespace linktest

namespace linktest {
namespace {

// A device whose mode names no broadcast address (some firmware's Simple
// Network leaves it zero): the children still see all ones as the link's
// broadcast address, and broadcast frames reach a child that asked only for
// broadcasts.
class MnpZeroBroadcastTest : public MnpTest {
 protected:
  // Calls LinkTest's SetUp and skips MnpTest's, which would start the drivers before the address
  // is cleared.
  void SetUp() override {
    LinkTest::SetUp();
    MakeController();
    // Has to come before StartDrivers, so that the drivers already find the zero address when they
    // bind. StartDrivers keeps this controller because Nic is set.
    std::memset(&Nic->Mode().BroadcastAddress, 0, sizeof(EFI_MAC_ADDRESS));
    StartDrivers();
  }
};

TEST_F(MnpZeroBroadcastTest, AllOnesIsTheBroadcastAddress) {
  // Unicast and multicast are off, so the frame can arrive only if it is recognised as a
  // broadcast.
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured(MnpConfig(0x0800, false, false, true));
  EFI_SIMPLE_NETWORK_MODE Mode;
  ASSERT_EQ(Mnp->GetModeData(Mnp, nullptr, &Mode), EFI_SUCCESS);
  for (int Index = 0; Index < 6; Index++) EXPECT_EQ(Mode.BroadcastAddress.Addr[Index], 0xFF) << Index;
  Rx R;
  Post(Mnp, R);
  Peer->SendEthernet(host::kBroadcastMac, 0x0800, Bytes(64, 0x11));
  P->Advance(20);
  ASSERT_EQ(R.Done.Count, 1);
  EXPECT_TRUE(R.Token.Packet.RxData->BroadcastFlag);
  // All ones also has the group bit set, so the driver must test for broadcast before it calls a
  // frame multicast.
  EXPECT_FALSE(R.Token.Packet.RxData->MulticastFlag);
  Recycle(R);
  P->Advance(10);
}

}  // namespace
}  // namespace linktest
