// Per-datagram cost of the IPv4 datapath. Two kinds of scenario:
// - over the tests' link stand-in (the datapath alone): receive to the
//   instance queue, instance to link transmit, reassembly of the largest
//   datagram (with the reassembly table empty, and full of stalled entries
//   as a flood of first fragments leaves it), one flood fragment into a
//   full table, route lookups with a warm cache and with 1000 routes and a
//   cold cache; the stand-in hands frames in and takes them out without
//   copying them;
// - the full stack ("stack-..."): the driver images over the Simple Network
//   stand-in, a configured child, real Receive and Transmit tokens
//   (Ip4StackBench.cpp).
//
//   ipv4_bench [benchmark options]       timings (Google Benchmark)
//   ipv4_bench --count=SCENARIO:N        warms the scenario up, then runs N
//                                        steps and prints the platform
//                                        service calls per step. Under
//                                        callgrind only those N steps are
//                                        collected:
//   valgrind --tool=callgrind --collect-atstart=no ipv4_bench --count=rx64:1000
// scripts/bench-datapath runs every scenario that way and prints the table.
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "bench/ipv4/BenchScenario.h"
#include "tests/ipv4/Ip4Fixture.h"

namespace {

using namespace ip4test;
using ip4bench::Scenario;
using ip4bench::ScenarioMaker;

// The test fixture, driven by hand.
class Bench : public Ip4Test {
 public:
  void TestBody() override {}
  // The free lists run as they do under a started driver.
  void Start() {
    SetUp();
    Ip4FreeListsStart();
  }
  void Stop() {
    Ip4FreeListsStop();
    TearDown();
  }
  using Ip4Test::AddInstance;
  using Ip4Test::Config;
  using Ip4Test::DropQueued;
  using Ip4Test::kLocal;
  using Ip4Test::kPeer;
  FakeMnp &Link() { return Mnp; }
  IP4_SERVICE_RECORD *Svc() { return Service; }
  host::Platform &Plat() { return P; }
};

// A scenario over the test fixture, with its set-up and tear-down around it.
struct FixtureScenario : Scenario {
  ~FixtureScenario() override { B.Stop(); }
  host::Platform &Plat() override { return B.Plat(); }
  Bench B;
};

struct Receive : FixtureScenario {
  explicit Receive(size_t Payload) {
    B.Start();
    I = B.AddInstance(Bench::Config(17));
    IpFields F;
    F.Src = Bench::kPeer;
    F.Dst = Bench::kLocal;
    Frame = BuildIp(F, Pattern(8 + Payload));  // UDP header and payload
    Pristine = Frame;
  }
  bool Step() override {
    // The receive path turns the header to host order where it lies: put
    // the wire header back (20 bytes) as a fresh frame would have it.
    memcpy(Frame.data(), Pristine.data(), IP4_MIN_HEADLEN);
    B.Link().DeliverInPlace(Frame.data(), Frame.size());
    bool Queued = !IsListEmpty(&I->ReceivedList);
    B.DropQueued(I);
    return Queued;
  }
  IP4_INSTANCE *I;
  Bytes Frame;
  Bytes Pristine;
};

VOID EFIAPI NoFree(VOID *) {}
VOID SendDone(IP4_INSTANCE *, NET_BUFFER *Packet, EFI_STATUS, UINT32, VOID *) { NetBufferRelease(Packet); }

struct Transmit : FixtureScenario {
  explicit Transmit(size_t Payload) {
    B.Start();
    I = B.AddInstance(Bench::Config(17));
    B.Link().KeepFramesWithoutCopy = true;
    Data = Pattern(8 + Payload);
  }
  bool Step() override {
    // As a client's transmit is wrapped: its fragments without a copy.
    NET_EXT_FRAGMENT Fragment = {UINT32(Data.size()), Data.data()};
    NET_BUFFER *Packet = NetBufferFromExternal(&Fragment, 1, IP4_MAX_HEADLEN, 0, NoFree, nullptr);
    IP4_HEAD Head = {};
    Head.DestinationAddress = Bench::kPeer;
    Head.SourceAddress = Bench::kLocal;
    Head.Protocol = 17;
    Head.TimeToLive = 64;
    if (Ip4SendDatagram(B.Svc(), I, Packet, &Head, nullptr, 0, 0, SendDone, nullptr) != EFI_SUCCESS) {
      NetBufferRelease(Packet);
      return false;
    }
    DpcDispatch();
    return true;
  }
  IP4_INSTANCE *I;
  Bytes Data;
};

// A first fragment of datagram Id from Src that will never complete.
Bytes StalledFragment(uint32_t Src, uint16_t Id) {
  IpFields F;
  F.Src = Src;
  F.Dst = Bench::kLocal;
  F.Id = Id;
  F.Fragmentation = IP4_HEAD_MF_MASK;
  return BuildIp(F, Pattern(8));
}

// Fills the reassembly table with Count stalled entries (up to its budget;
// past it they evict each other), as a flood of first fragments leaves it.
void FillWithStalled(Bench &B, uint32_t Count) {
  for (uint32_t N = 0; N < Count; N++) {
    Bytes Frame = StalledFragment(Bench::kPeer + 1 + (N >> 16), uint16_t(N));
    B.Link().DeliverInPlace(Frame.data(), Frame.size());
  }
}

// The largest UDP datagram (65507 bytes, 65535 with its headers) from 45
// fragments, with the table empty or full of stalled entries (then each
// fragment evicts some: the cost of making room).
struct Reassemble : FixtureScenario {
  explicit Reassemble(uint32_t Stalled = 0) {
    B.Start();
    I = B.AddInstance(Bench::Config(17));
    FillWithStalled(B, Stalled);
    Bytes Data = Pattern(65515);
    for (size_t S = 0; S < Data.size(); S += 1480) {
      size_t E = std::min(Data.size(), S + 1480);
      IpFields F;
      F.Src = Bench::kPeer;
      F.Dst = Bench::kLocal;
      F.Id = 99;
      F.Fragmentation = uint16_t((E < Data.size() ? IP4_HEAD_MF_MASK : 0) | (S / 8));
      Frames.push_back(BuildIp(F, Bytes(Data.begin() + S, Data.begin() + E)));
    }
    Pristine = Frames;
  }
  bool Step() override {
    for (size_t K = 0; K < Frames.size(); K++) {
      memcpy(Frames[K].data(), Pristine[K].data(), IP4_MIN_HEADLEN);
      B.Link().DeliverInPlace(Frames[K].data(), Frames[K].size());
    }
    bool Done = !IsListEmpty(&I->ReceivedList);
    B.DropQueued(I);
    return Done;
  }
  IP4_INSTANCE *I;
  std::vector<Bytes> Frames;
  std::vector<Bytes> Pristine;
};

// One new first fragment into a table at its budget: lookup, eviction of
// the entry longest without growth, insertion.
struct FloodFragment : FixtureScenario {
  FloodFragment() {
    B.Start();
    FillWithStalled(B, 20000);
  }
  bool Step() override {
    Bytes Frame = StalledFragment(Bench::kPeer + 9, ++Id);
    B.Link().DeliverInPlace(Frame.data(), Frame.size());
    return B.Svc()->ReassemblyTable.BytesCharged <= IP4_REASSEMBLY_BUDGET;
  }
  uint16_t Id = 0;
};

struct WarmLookup : FixtureScenario {
  WarmLookup() { B.Start(); }
  bool Step() override {
    IP4_RT_CACHE_ENTRY *E = Ip4RtLookup(B.Svc()->DefaultRouteTable, 0x08080808, Bench::kLocal);
    benchmark::DoNotOptimize(E->NextHop);
    Ip4RtCacheEntryRelease(E);
    return true;
  }
};

struct ColdLookup : FixtureScenario {
  ColdLookup() {
    B.Start();
    Table = Ip4RtTableCreate();
    // 1000 routes over prefixes /9 to /30 that the destinations never
    // match, and the match at /8: every miss walks all of them.
    for (uint32_t K = 0; K < 1000; K++) {
      uint32_t Mask = NetPrefixMasks[9 + K % 22];
      Ip4RtAdd(Table, (0xC0000000u + (K << 10)) & Mask, Mask, 0x0A000001);
    }
    Ip4RtAdd(Table, 0x0B000000, 0xFF000000, 0x0A000001);
  }
  ~ColdLookup() override { Ip4RtTableRelease(Table); }
  bool Step() override {
    // A new (destination, source) pair each time: always a cache miss.
    IP4_RT_CACHE_ENTRY *E = Ip4RtLookup(Table, 0x0B000001 + (Source & 0xFFFF), Source);
    Source++;
    benchmark::DoNotOptimize(E->NextHop);
    Ip4RtCacheEntryRelease(E);
    return true;
  }
  IP4_RT_TABLE *Table;
  uint32_t Source = 1;
};

std::map<std::string, ScenarioMaker> kScenarios = {
    {"rx64", [] { return std::make_unique<Receive>(64); }},
    {"rx1472", [] { return std::make_unique<Receive>(1472); }},
    {"tx64", [] { return std::make_unique<Transmit>(64); }},
    {"tx1472", [] { return std::make_unique<Transmit>(1472); }},
    {"reassemble", [] { return std::make_unique<Reassemble>(); }},
    {"reassemble-flooded", [] { return std::make_unique<Reassemble>(20000); }},
    {"flood-fragment", [] { return std::make_unique<FloodFragment>(); }},
    {"warm", [] { return std::make_unique<WarmLookup>(); }},
    {"cold", [] { return std::make_unique<ColdLookup>(); }},
};

void Run(benchmark::State &State, const char *Name) {
  auto S = kScenarios.at(Name)();
  if (!S->WarmUp()) {
    State.SkipWithError("warm-up failed");
    return;
  }
  for (auto _ : State) {
    if (!S->Step()) {
      State.SkipWithError("step failed");
      break;
    }
  }
  State.SetItemsProcessed(State.iterations());
}

BENCHMARK_CAPTURE(Run, ReceiveToInstanceQueue_64, "rx64");
BENCHMARK_CAPTURE(Run, ReceiveToInstanceQueue_1472, "rx1472");
BENCHMARK_CAPTURE(Run, InstanceToLinkTransmit_64, "tx64");
BENCHMARK_CAPTURE(Run, InstanceToLinkTransmit_1472, "tx1472");
BENCHMARK_CAPTURE(Run, Reassemble65535From45Fragments, "reassemble");
BENCHMARK_CAPTURE(Run, Reassemble65535WithTheTableFullOfStalledEntries, "reassemble-flooded");
BENCHMARK_CAPTURE(Run, FloodFragmentIntoAFullReassemblyTable, "flood-fragment");
BENCHMARK_CAPTURE(Run, RouteLookupWarmCache, "warm");
BENCHMARK_CAPTURE(Run, RouteLookup1000RoutesColdCache, "cold");
BENCHMARK_CAPTURE(Run, StackReceiveToken_64, "stack-rx64");
BENCHMARK_CAPTURE(Run, StackReceiveToken_1472, "stack-rx1472");
BENCHMARK_CAPTURE(Run, StackTransmitToken_64, "stack-tx64");
BENCHMARK_CAPTURE(Run, StackTransmitToken_1472, "stack-tx1472");
BENCHMARK_CAPTURE(Run, StackEchoReply_56, "stack-echo56");

// ---- Cost as the tables grow (three sizes each; the time per item stays
// flat when the cost per item does not grow with the table) ----

// N routes over prefixes /9 to /30 in 10.0.0.0/8.
void AddRoutes(IP4_RT_TABLE *Table, int64_t N) {
  for (int64_t K = 0; K < N; K++) {
    uint32_t Mask = NetPrefixMasks[9 + K % 22];
    Ip4RtAdd(Table, (0x0A000000u + uint32_t(K << 8)) & Mask, Mask, 0x0A000001u + uint32_t(K % 200));
  }
}

void RouteTableBuild(benchmark::State &State) {
  Bench B;
  B.Start();
  for (auto _ : State) {
    IP4_RT_TABLE *Table = Ip4RtTableCreate();
    AddRoutes(Table, State.range(0));
    benchmark::DoNotOptimize(Table->RouteCount);
    Ip4RtTableRelease(Table);
  }
  State.SetItemsProcessed(State.iterations() * State.range(0));
  B.Stop();
}

// Lookups with a cold cache (a new source each time) in a table of N routes.
void RouteLookupCold(benchmark::State &State) {
  Bench B;
  B.Start();
  IP4_RT_TABLE *Table = Ip4RtTableCreate();
  AddRoutes(Table, State.range(0));
  Ip4RtAdd(Table, 0x0B000000, 0xFF000000, 0x0A000001);
  uint32_t Source = 1;
  for (auto _ : State) {
    IP4_RT_CACHE_ENTRY *E = Ip4RtLookup(Table, 0x0B000001 + (Source & 0xFFFF), Source);
    Source++;
    benchmark::DoNotOptimize(E->NextHop);
    Ip4RtCacheEntryRelease(E);
  }
  Ip4RtTableRelease(Table);
  B.Stop();
}

BENCHMARK(RouteTableBuild)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(RouteLookupCold)->Arg(100)->Arg(1000)->Arg(10000);

// Runs Count steps after the warm-up, collected by callgrind when it runs
// the program, and prints the platform services called per step.
int CountSteps(Scenario &S, long Count) {
  if (!S.WarmUp()) {
    fprintf(stderr, "warm-up failed\n");
    return 1;
  }
  auto Before = S.Plat().ServiceCallCounts();
  CALLGRIND_TOGGLE_COLLECT;
  for (long K = 0; K < Count; K++) {
    if (!S.Step()) {
      CALLGRIND_TOGGLE_COLLECT;
      fprintf(stderr, "step %ld failed\n", K);
      return 1;
    }
  }
  CALLGRIND_TOGGLE_COLLECT;
  auto After = S.Plat().ServiceCallCounts();
  std::sort(After.begin(), After.end());
  for (const auto &[Name, Calls] : After) {
    uint64_t Was = 0;
    for (const auto &E : Before) {
      if (E.first == Name) Was = E.second;
    }
    if (Calls != Was && Count > 0) {
      printf("service %s %.2f\n", Name.c_str(), double(Calls - Was) / double(Count));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  ip4bench::AddStackScenarios(kScenarios);
  ip4bench::AddServiceScenarios(kScenarios);
  if (argc == 2 && strncmp(argv[1], "--count=", 8) == 0) {
    std::string Arg = argv[1] + 8;
    size_t Colon = Arg.find(':');
    auto It = kScenarios.find(Arg.substr(0, Colon));
    if (Colon == std::string::npos || It == kScenarios.end()) {
      fprintf(stderr, "usage: --count=SCENARIO:N\n");
      return 2;
    }
    long Count = strtol(Arg.c_str() + Colon + 1, nullptr, 10);
    auto S = It->second();
    return CountSteps(*S, Count);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
