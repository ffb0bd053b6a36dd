// Per-datagram cost of the IPv4 datapath: receive to the instance queue,
// instance to link transmit, reassembly of the largest datagram, and route
// lookups with a warm cache and with 1000 routes and a cold cache. The link
// is the tests' stand-in: it hands frames in and takes them out without
// copying them.
//
//   ipv4_bench [benchmark options]       timings (Google Benchmark)
//   ipv4_bench --count=SCENARIO:N        runs one scenario N times and nothing
//                                        else, for instruction counts:
//   valgrind --tool=callgrind ipv4_bench --count=rx64:0     (set-up only)
//   valgrind --tool=callgrind ipv4_bench --count=rx64:1000  (difference / 1000)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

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

// One measured step of a scenario, with its set-up and tear-down around it.
struct Scenario {
  virtual ~Scenario() { B.Stop(); }
  virtual bool Step() = 0;
  Bench B;
};

struct Receive : Scenario {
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

struct Transmit : Scenario {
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

struct Reassemble : Scenario {
  Reassemble() {
    B.Start();
    I = B.AddInstance(Bench::Config(17));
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

struct WarmLookup : Scenario {
  WarmLookup() { B.Start(); }
  bool Step() override {
    IP4_RT_CACHE_ENTRY *E = Ip4RtLookup(B.Svc()->DefaultRouteTable, 0x08080808, Bench::kLocal);
    benchmark::DoNotOptimize(E->NextHop);
    Ip4RtCacheEntryRelease(E);
    return true;
  }
};

struct ColdLookup : Scenario {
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

const std::map<std::string, std::function<std::unique_ptr<Scenario>()>> kScenarios = {
    {"rx64", [] { return std::make_unique<Receive>(64); }},
    {"rx1472", [] { return std::make_unique<Receive>(1472); }},
    {"tx64", [] { return std::make_unique<Transmit>(64); }},
    {"tx1472", [] { return std::make_unique<Transmit>(1472); }},
    {"reassemble", [] { return std::make_unique<Reassemble>(); }},
    {"warm", [] { return std::make_unique<WarmLookup>(); }},
    {"cold", [] { return std::make_unique<ColdLookup>(); }},
};

void Run(benchmark::State &State, const char *Name) {
  auto S = kScenarios.at(Name)();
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
BENCHMARK_CAPTURE(Run, RouteLookupWarmCache, "warm");
BENCHMARK_CAPTURE(Run, RouteLookup1000RoutesColdCache, "cold");

}  // namespace

int main(int argc, char **argv) {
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
    for (long K = 0; K < Count; K++) {
      if (!S->Step()) {
        fprintf(stderr, "step failed\n");
        return 1;
      }
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
