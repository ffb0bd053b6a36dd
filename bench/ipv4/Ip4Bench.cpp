// Per-datagram cost of the IPv4 datapath: receive to the instance queue,
// instance to link transmit, reassembly of the largest datagram, and route
// lookups with a warm cache and with 1000 routes and a cold cache. The link
// is the tests' stand-in: it hands frames in and takes them out without
// copying them.
#include <benchmark/benchmark.h>

#include <cstring>

#include "tests/ipv4/Ip4Fixture.h"

namespace {

using namespace ip4test;

// The test fixture, driven by hand.
class Bench : public Ip4Test {
 public:
  void TestBody() override {}
  void Start() { SetUp(); }
  void Stop() { TearDown(); }
  using Ip4Test::AddInstance;
  using Ip4Test::Config;
  using Ip4Test::DropQueued;
  using Ip4Test::kLocal;
  using Ip4Test::kPeer;
  FakeMnp &Link() { return Mnp; }
  IP4_SERVICE_RECORD *Svc() { return Service; }
};

Bytes UdpDatagram(size_t Payload) {
  IpFields F;
  F.Src = Bench::kPeer;
  F.Dst = Bench::kLocal;
  Bytes Udp(8 + Payload);
  return BuildIp(F, Pattern(Udp.size()));
}

void BM_ReceiveToInstanceQueue(benchmark::State &State) {
  Bench B;
  B.Start();
  IP4_INSTANCE *I = B.AddInstance(Bench::Config(17));
  Bytes Frame = UdpDatagram(size_t(State.range(0)));
  for (auto _ : State) {
    B.Link().Deliver(Frame);
    B.DropQueued(I);
  }
  State.SetItemsProcessed(State.iterations());
  B.Stop();
}
BENCHMARK(BM_ReceiveToInstanceQueue)->Arg(64)->Arg(1472);

struct SendDone {
  static VOID Callback(IP4_INSTANCE *, NET_BUFFER *Packet, EFI_STATUS, UINT32, VOID *) { NetBufferRelease(Packet); }
};
VOID EFIAPI NoFree(VOID *) {}

void BM_InstanceToLinkTransmit(benchmark::State &State) {
  Bench B;
  B.Start();
  IP4_INSTANCE *I = B.AddInstance(Bench::Config(17));
  B.Link().KeepFramesWithoutCopy = true;
  Bytes Payload = Pattern(8 + size_t(State.range(0)));
  NET_EXT_FRAGMENT Fragment = {UINT32(Payload.size()), Payload.data()};
  for (auto _ : State) {
    // As a client's transmit is wrapped: its fragments without a copy.
    NET_BUFFER *Packet = NetBufferFromExternal(&Fragment, 1, IP4_MAX_HEADLEN, 0, NoFree, nullptr);
    IP4_HEAD Head = {};
    Head.DestinationAddress = Bench::kPeer;
    Head.SourceAddress = Bench::kLocal;
    Head.Protocol = 17;
    Head.TimeToLive = 64;
    if (Ip4SendDatagram(B.Svc(), I, Packet, &Head, nullptr, 0, 0, SendDone::Callback, nullptr) != EFI_SUCCESS) {
      State.SkipWithError("send failed");
      NetBufferRelease(Packet);
      break;
    }
    DpcDispatch();
  }
  State.SetItemsProcessed(State.iterations());
  B.Stop();
}
BENCHMARK(BM_InstanceToLinkTransmit)->Arg(64)->Arg(1472);

void BM_Reassemble65535From45Fragments(benchmark::State &State) {
  Bench B;
  B.Start();
  IP4_INSTANCE *I = B.AddInstance(Bench::Config(17));
  Bytes Data = Pattern(65515);
  std::vector<Bytes> Frames;
  for (size_t S = 0; S < Data.size(); S += 1480) {
    size_t E = std::min(Data.size(), S + 1480);
    IpFields F;
    F.Src = Bench::kPeer;
    F.Dst = Bench::kLocal;
    F.Id = 99;
    F.Fragmentation = uint16_t((E < Data.size() ? IP4_HEAD_MF_MASK : 0) | (S / 8));
    Frames.push_back(BuildIp(F, Bytes(Data.begin() + S, Data.begin() + E)));
  }
  for (auto _ : State) {
    for (const Bytes &F : Frames) {
      B.Link().Deliver(F);
    }
    if (IsListEmpty(&I->ReceivedList)) {
      State.SkipWithError("not reassembled");
      break;
    }
    B.DropQueued(I);
  }
  State.SetItemsProcessed(State.iterations());
  B.Stop();
}
BENCHMARK(BM_Reassemble65535From45Fragments);

void BM_RouteLookupWarmCache(benchmark::State &State) {
  Bench B;
  B.Start();
  IP4_RT_TABLE *Table = B.Svc()->DefaultRouteTable;
  for (auto _ : State) {
    IP4_RT_CACHE_ENTRY *E = Ip4RtLookup(Table, 0x08080808, Bench::kLocal);
    benchmark::DoNotOptimize(E->NextHop);
    Ip4RtCacheEntryRelease(E);
  }
  B.Stop();
}
BENCHMARK(BM_RouteLookupWarmCache);

void BM_RouteLookup1000RoutesColdCache(benchmark::State &State) {
  Bench B;
  B.Start();
  IP4_RT_TABLE *Table = Ip4RtTableCreate();
  // 1000 routes over prefixes /9 to /30 that the destinations never match,
  // and the match at /8: every miss walks all of them.
  for (uint32_t K = 0; K < 1000; K++) {
    uint32_t Prefix = 9 + K % 22;
    uint32_t Mask = NetPrefixMasks[Prefix];
    Ip4RtAdd(Table, (0xC0000000u + (K << 10)) & Mask, Mask, 0x0A000001);
  }
  Ip4RtAdd(Table, 0x0B000000, 0xFF000000, 0x0A000001);
  uint32_t Source = 1;
  for (auto _ : State) {
    // A new (destination, source) pair each time: always a cache miss.
    IP4_RT_CACHE_ENTRY *E = Ip4RtLookup(Table, 0x0B000001 + (Source & 0xFFFF), Source);
    Source++;
    benchmark::DoNotOptimize(E->NextHop);
    Ip4RtCacheEntryRelease(E);
  }
  Ip4RtTableRelease(Table);
  B.Stop();
}
BENCHMARK(BM_RouteLookup1000RoutesColdCache);

}  // namespace

BENCHMARK_MAIN();
