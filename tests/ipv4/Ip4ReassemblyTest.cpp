// Fragment reassembly.
#include <algorithm>
#include <cstring>
#include <random>

#include "tests/ipv4/Ip4Fixture.h"

namespace ip4test {
namespace {

class Ip4ReassemblyTest : public Ip4Test {
 protected:
  // A fragment [Start, Start + Data.size()) of datagram Id from the peer.
  Bytes Fragment(size_t Start, const Bytes &Data, bool More, uint16_t Id = 7, Bytes Options = {}) {
    IpFields F;
    F.Src = kPeer;
    F.Dst = kLocal;
    F.Id = Id;
    F.Fragmentation = uint16_t((More ? IP4_HEAD_MF_MASK : 0) | (Start / 8));
    F.Options = std::move(Options);
    return BuildIp(F, Data);
  }
  // Runs one datagram through the receive checks as the receive path does;
  // returns the complete datagram, or null.
  NET_BUFFER *Feed(const Bytes &Datagram) {
    NET_BUFFER *Packet = NetBufferAllocate(UINT32(Datagram.size()));
    memcpy(NetBufferAllocateSpace(Packet, UINT32(Datagram.size()), FALSE), Datagram.data(), Datagram.size());
    auto *Head = reinterpret_cast<IP4_HEAD *>(NetBufferByteAt(Packet, 0, nullptr));
    UINT32 OptLen = Head->HeaderLength * 4 - 20;
    EFI_STATUS Status = Ip4CheckReceived(Service, &Packet, Head, OptLen ? reinterpret_cast<UINT8 *>(Head) + 20 : nullptr,
                                         OptLen, 0);
    if (EFI_ERROR(Status)) {
      if (Packet != nullptr) {
        NetBufferRelease(Packet);
      }
      return nullptr;
    }
    return Packet;
  }
  IP4_REASSEMBLY_ENTRY *Entry() {
    for (auto &Bucket : Service->ReassemblyTable.Bucket) {
      if (!IsListEmpty(&Bucket)) {
        return RecordFromMember(Bucket.ForwardLink, &IP4_REASSEMBLY_ENTRY::Link);
      }
    }
    return nullptr;
  }
  // Pieces held by the entry, as [Start, End) pairs.
  std::vector<std::pair<INTN, INTN>> Pieces() {
    std::vector<std::pair<INTN, INTN>> Out;
    IP4_REASSEMBLY_ENTRY *E = Entry();
    if (E == nullptr) {
      return Out;
    }
    LIST_ENTRY *Node;
    LIST_FOR_EACH(Node, &E->Pieces) {
      NET_BUFFER *P = RecordFromMember(Node, &NET_BUFFER::Link);
      IP4_PACKET_INFO *Info = Ip4PacketInfo(P);
      EXPECT_EQ(INTN(P->TotalSize), Info->Length);
      Out.push_back({Info->Start, Info->End});
    }
    return Out;
  }
  static Bytes Flat(NET_BUFFER *Packet) {
    Bytes B(Packet->TotalSize);
    NetBufferCopyOut(Packet, 0, Packet->TotalSize, B.data());
    return B;
  }
  static Bytes Slice(const Bytes &B, size_t Start, size_t End) { return Bytes(B.begin() + Start, B.begin() + End); }
  uint64_t Drops(IP4_DROP_REASON Reason) const { return Service->Stats.Drops[Reason]; }
  // Bytes of pool memory held now beyond what the fixture started with.
  size_t PoolBytes() {
    size_t Sum = 0;
    for (const std::string &Line : P.LeakReport()) Sum += std::stoul(Line);
    return Sum;
  }
  // An ICMP echo request from Src to this host.
  Bytes Echo(uint32_t Src, uint16_t Seq) {
    IpFields F;
    F.Src = Src;
    F.Dst = kLocal;
    F.Protocol = IP4_PROTO_ICMP;
    return BuildIp(F, BuildIcmp(ICMP_ECHO_REQUEST, 0, 0x00010000u | Seq, Pattern(56)));
  }
  size_t EchoReplies() {
    size_t N = 0;
    for (const SentFrame &F : Mnp.Sent) N += F.Protocol() == IP4_PROTO_ICMP && F.Payload()[0] == ICMP_ECHO_REPLY;
    return N;
  }
};

TEST_F(Ip4ReassemblyTest, OutOfOrderCompletesWithTheFirstFragmentsHeader) {
  Bytes Data = Pattern(40);
  EXPECT_EQ(Feed(Fragment(32, Slice(Data, 32, 40), false)), nullptr);
  EXPECT_EQ(Feed(Fragment(0, Slice(Data, 0, 16), true, 7, {0x94, 0x04, 0x00, 0x00})), nullptr);
  NET_BUFFER *Whole = Feed(Fragment(16, Slice(Data, 16, 32), true));
  ASSERT_NE(Whole, nullptr);
  EXPECT_EQ(Whole->TotalSize, 40u);
  EXPECT_EQ(Flat(Whole), Data);
  IP4_HEAD *Head = Ip4PacketHead(Whole);
  EXPECT_EQ(Head->HeaderLength, 6);  // the first fragment's header, with its option
  EXPECT_EQ(Head->SourceAddress, kPeer);
  EXPECT_EQ(Ip4PacketInfo(Whole)->Start, 0);
  EXPECT_EQ(Entry(), nullptr);
  NetBufferRelease(Whole);
}

TEST_F(Ip4ReassemblyTest, OverlapsAndDuplicates) {
  Bytes Data = Pattern(64, 3);
  // A duplicate adds nothing.
  EXPECT_EQ(Feed(Fragment(8, Slice(Data, 8, 24), true)), nullptr);
  EXPECT_EQ(Feed(Fragment(8, Slice(Data, 8, 24), true)), nullptr);
  EXPECT_EQ(Entry()->BytesHeld, 16);
  // [16, 40) after [8, 24) is clipped to [24, 40).
  EXPECT_EQ(Feed(Fragment(16, Slice(Data, 16, 40), true)), nullptr);
  EXPECT_EQ(Pieces(), (std::vector<std::pair<INTN, INTN>>{{8, 24}, {24, 40}}));
  // Same start, shorter: dropped.
  EXPECT_EQ(Feed(Fragment(24, Slice(Data, 24, 32), true)), nullptr);
  EXPECT_EQ(Entry()->BytesHeld, 32);
  // One fragment covering both held ones replaces them.
  EXPECT_EQ(Feed(Fragment(0, Slice(Data, 0, 48), true)), nullptr);
  EXPECT_EQ(Pieces(), (std::vector<std::pair<INTN, INTN>>{{0, 48}}));
  EXPECT_EQ(Entry()->BytesHeld, 48);
  NET_BUFFER *Whole = Feed(Fragment(48, Slice(Data, 48, 64), false));
  ASSERT_NE(Whole, nullptr);
  EXPECT_EQ(Flat(Whole), Data);
  NetBufferRelease(Whole);

  // [0, 16) after a held [8, 24) is clipped to [0, 8).
  EXPECT_EQ(Feed(Fragment(8, Slice(Data, 8, 24), true, 8)), nullptr);
  EXPECT_EQ(Feed(Fragment(0, Slice(Data, 0, 16), true, 8)), nullptr);
  EXPECT_EQ(Pieces(), (std::vector<std::pair<INTN, INTN>>{{0, 8}, {8, 24}}));
  Whole = Feed(Fragment(24, Slice(Data, 24, 64), false, 8));
  ASSERT_NE(Whole, nullptr);
  EXPECT_EQ(Flat(Whole), Data);
  NetBufferRelease(Whole);
}

TEST_F(Ip4ReassemblyTest, RandomOverlappingFragmentsNeverHoldAByteTwice) {
  std::mt19937 Rng(1234);
  for (int Round = 0; Round < 40; Round++) {
    SCOPED_TRACE(Round);
    const size_t Len = 8 * (1 + Rng() % 200) + Rng() % 8;
    Bytes Data = Pattern(Len, uint8_t(Round));
    // Overlapping pieces on 8-byte boundaries covering everything, shuffled.
    std::vector<std::pair<size_t, size_t>> Cuts;
    for (size_t Start = 0; Start < Len;) {
      size_t End = std::min(Len, Start + 8 * (1 + Rng() % 20));
      if (End < Len && End % 8 != 0) End -= End % 8;
      Cuts.push_back({Start, End});
      size_t Back = 8 * (Rng() % 3);
      Start = End >= Len ? Len : std::max<size_t>(End - std::min(Back, End), Start + 8);
    }
    std::shuffle(Cuts.begin(), Cuts.end(), Rng);
    NET_BUFFER *Whole = nullptr;
    for (size_t I = 0; I < Cuts.size(); I++) {
      auto [S, E] = Cuts[I];
      NET_BUFFER *R = Feed(Fragment(S, Slice(Data, S, E), E != Len, uint16_t(Round)));
      if (R != nullptr) {
        EXPECT_EQ(Whole, nullptr);
        Whole = R;
      }
    }
    ASSERT_NE(Whole, nullptr);
    EXPECT_EQ(Flat(Whole), Data);
    NetBufferRelease(Whole);
    EXPECT_EQ(Entry(), nullptr);
  }
}

// Fragments that disagree on where the datagram ends are not of one
// datagram: what was held goes, and the fragment that disagrees starts the
// datagram afresh (a sender that reused the identification goes on with
// its new datagram).
TEST_F(Ip4ReassemblyTest, MalformedEndsAreDropped) {
  Bytes Data = Pattern(48);
  using Ranges = std::vector<std::pair<INTN, INTN>>;
  // A last fragment ending before data already held.
  EXPECT_EQ(Feed(Fragment(16, Slice(Data, 16, 48), true)), nullptr);
  EXPECT_EQ(Feed(Fragment(8, Slice(Data, 8, 16), false)), nullptr);
  EXPECT_EQ(Pieces(), (Ranges{{8, 16}}));
  EXPECT_EQ(Entry()->DatagramLength, 16);
  EXPECT_EQ(Drops(Ip4DropReassemblyBadLength), 1u);
  Ip4ReassemblyTableClean(&Service->ReassemblyTable);
  // Two different last fragments.
  EXPECT_EQ(Feed(Fragment(8, Slice(Data, 8, 16), false, 8)), nullptr);
  EXPECT_EQ(Feed(Fragment(16, Slice(Data, 16, 24), false, 8)), nullptr);
  EXPECT_EQ(Pieces(), (Ranges{{16, 24}}));
  // Data past a known end.
  EXPECT_EQ(Feed(Fragment(24, Slice(Data, 24, 40), true, 8)), nullptr);
  EXPECT_EQ(Pieces(), (Ranges{{24, 40}}));
  EXPECT_EQ(Entry()->DatagramLength, 0);
  EXPECT_EQ(Drops(Ip4DropReassemblyBadLength), 3u);
  Ip4ReassemblyTableClean(&Service->ReassemblyTable);
  // An end beyond 65535, a non-last fragment whose length is not a multiple
  // of 8, and don't-fragment on a fragment are refused before reassembly.
  EXPECT_EQ(Feed(Fragment(65528, Pattern(16), false, 9)), nullptr);
  EXPECT_EQ(Feed(Fragment(0, Pattern(12), true, 9)), nullptr);
  IpFields F;
  F.Src = kPeer;
  F.Dst = kLocal;
  F.Fragmentation = IP4_HEAD_DF_MASK | IP4_HEAD_MF_MASK;
  EXPECT_EQ(Feed(BuildIp(F, Pattern(16))), nullptr);
  EXPECT_EQ(Entry(), nullptr);
}

TEST_F(Ip4ReassemblyTest, IncompleteDatagramExpiresAfter120Ticks) {
  EXPECT_EQ(Feed(Fragment(0, Pattern(16), true)), nullptr);
  for (int I = 0; I < 119; I++) {
    Ip4ReassemblyTick(&Service->ReassemblyTable);
  }
  ASSERT_NE(Entry(), nullptr);
  EXPECT_EQ(Feed(Fragment(32, Pattern(8), false)), nullptr);  // later arrivals do not extend the life
  Ip4ReassemblyTick(&Service->ReassemblyTable);
  EXPECT_EQ(Entry(), nullptr);
}

TEST_F(Ip4ReassemblyTest, LargestDatagramFrom45Fragments) {
  Bytes Data = Pattern(65515);  // 65535 with its header
  const size_t Size = 1480;
  std::vector<size_t> Starts;
  for (size_t S = 0; S < Data.size(); S += Size) Starts.push_back(S);
  ASSERT_EQ(Starts.size(), 45u);
  std::reverse(Starts.begin(), Starts.end());
  NET_BUFFER *Whole = nullptr;
  for (size_t S : Starts) {
    size_t E = std::min(Data.size(), S + Size);
    NET_BUFFER *R = Feed(Fragment(S, Slice(Data, S, E), E != Data.size()));
    if (R != nullptr) Whole = R;
  }
  ASSERT_NE(Whole, nullptr);
  EXPECT_EQ(Flat(Whole), Data);
  NetBufferRelease(Whole);
}

// A fragment that carries no data adds nothing: if it is not the last one
// it is dropped before reassembly; an empty last one only fixes the end,
// and repeating it holds nothing more.
TEST_F(Ip4ReassemblyTest, EmptyFragmentsHoldNothing) {
  for (int I = 0; I < 1000; I++) {
    EXPECT_EQ(Feed(Fragment(8, {}, true)), nullptr);
  }
  EXPECT_EQ(Entry(), nullptr);
  EXPECT_EQ(Drops(Ip4DropFragmentEmpty), 1000u);

  Bytes Data = Pattern(16);
  for (int I = 0; I < 1000; I++) {
    EXPECT_EQ(Feed(Fragment(16, {}, false)), nullptr);
  }
  ASSERT_NE(Entry(), nullptr);
  EXPECT_EQ(Entry()->PieceCount, 0u);
  EXPECT_EQ(Entry()->DatagramLength, 16);
  EXPECT_EQ(Drops(Ip4DropFragmentDuplicate), 999u);
  EXPECT_EQ(Feed(Fragment(8, Slice(Data, 8, 16), true)), nullptr);
  NET_BUFFER *Whole = Feed(Fragment(0, Slice(Data, 0, 8), true));
  ASSERT_NE(Whole, nullptr);
  EXPECT_EQ(Flat(Whole), Data);
  NetBufferRelease(Whole);
}

// Overlapping pieces with the same bytes are a retransmission and are
// trimmed; with different bytes they are not of one datagram (a reused
// identification, or a forgery), and the whole datagram goes rather than
// being delivered as a mixture.
TEST_F(Ip4ReassemblyTest, OverlapsThatDisagreeDropTheDatagram) {
  struct Case {
    const char *Name;
    size_t HeldStart, HeldEnd, NewStart, NewEnd;
  };
  const Case Cases[] = {
      {"same range", 8, 24, 8, 24},
      {"new one inside", 0, 32, 8, 16},
      {"new one covers", 8, 16, 0, 32},
      {"overlaps the front", 16, 32, 8, 24},
      {"overlaps the back", 8, 24, 16, 32},
  };
  uint16_t Id = 100;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes Old = Pattern(40, 1);
    Bytes New = Old;
    New[std::max(C.HeldStart, C.NewStart)] ^= 0xFF;  // one byte differs inside the overlap
    uint64_t Before = Drops(Ip4DropReassemblyConflict);
    EXPECT_EQ(Feed(Fragment(C.HeldStart, Slice(Old, C.HeldStart, C.HeldEnd), true, Id)), nullptr);
    EXPECT_EQ(Feed(Fragment(C.NewStart, Slice(New, C.NewStart, C.NewEnd), true, Id)), nullptr);
    // Nothing of the held piece is left; the new one starts afresh.
    EXPECT_EQ(Pieces(), (std::vector<std::pair<INTN, INTN>>{{INTN(C.NewStart), INTN(C.NewEnd)}}));
    EXPECT_EQ(Drops(Ip4DropReassemblyConflict), Before + 1);
    Ip4ReassemblyTableClean(&Service->ReassemblyTable);
    Id++;
  }
  EXPECT_EQ(Service->ReassemblyTable.BytesCharged, 0u);
}

// IPv4's ID-reuse hazard (RFC 4963): a piece left over from an earlier,
// incomplete datagram must never end up inside a later one with the same
// identification.
TEST_F(Ip4ReassemblyTest, StalePiecesOfAnEarlierDatagramAreNeverMerged) {
  Bytes Earlier = Pattern(48, 7);
  Bytes Later = Pattern(48, 9);
  EXPECT_EQ(Feed(Fragment(16, Slice(Earlier, 16, 32), true)), nullptr);  // its other pieces were lost
  // The later datagram's first fragment disagrees with the remnant, which
  // goes; its last fragment completes it, all of it the later one's.
  EXPECT_EQ(Feed(Fragment(0, Slice(Later, 0, 24), true)), nullptr);
  EXPECT_EQ(Drops(Ip4DropReassemblyConflict), 1u);
  NET_BUFFER *Whole = Feed(Fragment(24, Slice(Later, 24, 48), false));
  ASSERT_NE(Whole, nullptr);
  EXPECT_EQ(Flat(Whole), Later);
  NetBufferRelease(Whole);
}

// The remnant of a datagram its sender has moved on from does not fill the
// hole a lost fragment leaves in the sender's later datagram with the same
// identification, where no overlap would show the mixture.
TEST_F(Ip4ReassemblyTest, ARemnantLeftBehindByItsSenderIsNotMergedIntoItsNextDatagram) {
  Bytes Earlier = Pattern(48, 7);
  Bytes Later = Pattern(48, 9);
  EXPECT_EQ(Feed(Fragment(16, Slice(Earlier, 16, 24), true, 5)), nullptr);
  // The sender goes on with other datagrams...
  for (uint16_t Id = 100; Id < 100 + IP4_REASSEMBLY_MAX_DISORDER + 1; Id++) {
    EXPECT_EQ(Feed(Fragment(0, Pattern(8), true, Id)), nullptr);
    NET_BUFFER *Other = Feed(Fragment(8, Pattern(8), false, Id));
    ASSERT_NE(Other, nullptr);
    NetBufferRelease(Other);
  }
  // ...(spoofed first fragments from its address, which complete nothing,
  // do not count)...
  for (uint16_t Id = 200; Id < 300; Id++) {
    EXPECT_EQ(Feed(Fragment(0, Pattern(8), true, Id)), nullptr);
  }
  // ...and reuses identification 5; its fragment [16, 24) is lost.
  EXPECT_EQ(Feed(Fragment(0, Slice(Later, 0, 16), true, 5)), nullptr);
  EXPECT_EQ(Feed(Fragment(24, Slice(Later, 24, 48), false, 5)), nullptr) << "a mixture was delivered";
  EXPECT_EQ(Drops(Ip4DropReassemblyStale), 1u);
  NET_BUFFER *Whole = Feed(Fragment(16, Slice(Later, 16, 24), true, 5));  // its retransmission
  ASSERT_NE(Whole, nullptr);
  EXPECT_EQ(Flat(Whole), Later);
  NetBufferRelease(Whole);
}

TEST_F(Ip4ReassemblyTest, ADatagramOfTooManyPiecesIsDroppedWhole) {
  for (size_t Piece = 0; Piece < IP4_REASSEMBLY_MAX_PIECES; Piece++) {
    EXPECT_EQ(Feed(Fragment(8 * (2 * Piece + 1), Pattern(8), true)), nullptr);  // every other 8 bytes
  }
  ASSERT_NE(Entry(), nullptr);
  EXPECT_EQ(Entry()->PieceCount, IP4_REASSEMBLY_MAX_PIECES);
  EXPECT_EQ(Feed(Fragment(0, Pattern(8), true)), nullptr);
  EXPECT_EQ(Entry(), nullptr);
  EXPECT_EQ(Drops(Ip4DropReassemblyTooManyPieces), 1u);
  EXPECT_EQ(Service->ReassemblyTable.BytesCharged, 0u);
}

// A flood of first fragments that never complete, each with its own
// identification: the table stays within its budget (the pool shows it),
// evicts the longest-stalled entries, keeps the buckets short, and a ping
// and a fragmented datagram that arrive in the middle of it get through.
TEST_F(Ip4ReassemblyTest, FloodOfDistinctFirstFragmentsStaysWithinTheBudget) {
  IP4_INSTANCE *Udp = AddInstance(Config(17));
  const size_t PoolBefore = PoolBytes();
  size_t PoolPeak = 0;
  auto Flood = [&](uint32_t From, uint32_t Count) {
    for (uint32_t N = From; N < From + Count; N++) {
      IpFields F;
      F.Src = kPeer + 1 + (N >> 16);
      F.Dst = kLocal;
      F.Id = uint16_t(N);
      F.Fragmentation = IP4_HEAD_MF_MASK;
      Receive(BuildIp(F, Pattern(8, uint8_t(N))));
      if (N % 4096 == 0) PoolPeak = std::max(PoolPeak, PoolBytes());
    }
  };
  Flood(0, 10000);
  const IP4_REASSEMBLY_TABLE &Table = Service->ReassemblyTable;
  EXPECT_LE(Table.BytesCharged, IP4_REASSEMBLY_BUDGET);
  EXPECT_GT(Drops(Ip4DropReassemblyEvicted), 0u);
  EXPECT_LE(PoolPeak - PoolBefore, IP4_REASSEMBLY_BUDGET);
  EXPECT_EQ(size_t(Mnp.Outstanding()), Table.EntryCount);  // one frame held per entry, no more
  size_t Longest = 0;
  for (const LIST_ENTRY &Bucket : Table.Bucket) Longest = std::max(Longest, ListLength(&Bucket));
  EXPECT_LE(Longest, 3 * Table.EntryCount / IP4_REASSEMBLY_BUCKETS + 8) << "a bucket holds a long chain";

  // A fragmented datagram interleaved with the flood completes: it keeps
  // growing, the flood's entries do not.
  Bytes Data = Pattern(3000, 4);
  for (size_t Start = 0; Start < Data.size(); Start += 1000) {
    IpFields F;
    F.Src = kPeer;
    F.Dst = kLocal;
    F.Id = 0xBEEF;
    F.Fragmentation = uint16_t((Start + 1000 < Data.size() ? IP4_HEAD_MF_MASK : 0) | (Start / 8));
    Receive(BuildIp(F, Slice(Data, Start, Start + 1000)));
    Flood(20000 + uint32_t(Start), 1000);
  }
  auto Got = Queued(Udp);
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0], Data);
  DropQueued(Udp);

  size_t RepliesBefore = EchoReplies();
  Receive(Echo(kPeer, 1));
  EXPECT_EQ(EchoReplies(), RepliesBefore + 1) << "ping not answered during the flood";
  EXPECT_LE(Table.BytesCharged, IP4_REASSEMBLY_BUDGET);
}

TEST_F(Ip4ReassemblyTest, EvictionTakesTheEntryLongestWithoutGrowthFirst) {
  // Fill the budget with single-piece entries, A first, then let A grow.
  Bytes Piece = Pattern(1000);
  uint16_t Id = 1;
  EXPECT_EQ(Feed(Fragment(0, Piece, true, Id)), nullptr);  // A
  while (Service->ReassemblyTable.BytesCharged + 2048 < IP4_REASSEMBLY_BUDGET) {
    EXPECT_EQ(Feed(Fragment(0, Piece, true, ++Id)), nullptr);
  }
  const uint16_t SecondOldest = 2;
  EXPECT_EQ(Feed(Fragment(1000, Piece, true, 1)), nullptr);  // A grows: now the newest
  EXPECT_EQ(Feed(Fragment(0, Piece, true, ++Id)), nullptr);  // needs room
  EXPECT_EQ(Feed(Fragment(0, Piece, true, ++Id)), nullptr);
  auto Holds = [&](uint16_t Which) {
    for (auto &Bucket : Service->ReassemblyTable.Bucket) {
      LIST_ENTRY *Node;
      LIST_FOR_EACH(Node, &Bucket) {
        if (RecordFromMember(Node, &IP4_REASSEMBLY_ENTRY::Link)->Identification == Which) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(Holds(1)) << "the growing datagram was evicted";
  EXPECT_FALSE(Holds(SecondOldest));
  EXPECT_GT(Drops(Ip4DropReassemblyEvicted), 0u);
  EXPECT_LE(Service->ReassemblyTable.BytesCharged, IP4_REASSEMBLY_BUDGET);
}

}  // namespace
}  // namespace ip4test
