// Cost of reassembly: the largest UDP datagram (65507 bytes of payload,
// 65535 with its headers) from 45 fragments of 1480 bytes, through the
// receive checks and the reassembly to the instance queue, with the table
// empty and with the table full of stalled entries (a flood of first
// fragments that never complete); and the cost of one flood fragment once
// the table is at its budget (lookup, eviction, insertion). The link is
// the tests' stand-in, which hands frames in without copying them.
//
//   ipv4_reassembly_bench [benchmark options]     timings (Google Benchmark)
//   ipv4_reassembly_bench --count=SCENARIO:N      N steps of one scenario, for
//                                                 instruction counts:
//   valgrind --tool=callgrind --toggle-collect='Ip4FrameReceivedHandler*' \
//       ipv4_reassembly_bench --count=largest:100      (instructions / 100)
// scripts/bench-reassembly runs the callgrind measurement of each scenario.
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

// A frame delivered in place: the receive path turns the header to host
// order where it lies, so the header is put back before each delivery.
struct Frame {
  Bytes Data;
  Bytes Pristine;
  void Deliver(FakeMnp &Link) {
    memcpy(Data.data(), Pristine.data(), IP4_MIN_HEADLEN);
    Link.DeliverInPlace(Data.data(), Data.size());
  }
};

Frame MakeFrame(uint32_t Src, uint16_t Id, uint16_t Fragmentation, const Bytes &Payload) {
  IpFields F;
  F.Src = Src;
  F.Dst = Bench::kLocal;
  F.Id = Id;
  F.Fragmentation = Fragmentation;
  Bytes B = BuildIp(F, Payload);
  return {B, B};
}

struct Scenario {
  virtual ~Scenario() { B.Stop(); }
  virtual bool Step() = 0;
  Bench B;
};

// Fills the table with stalled single-fragment entries up to its budget.
void FillWithStalled(Bench &B, uint32_t Count) {
  for (uint32_t N = 0; N < Count; N++) {
    Frame F = MakeFrame(Bench::kPeer + 1 + (N >> 16), uint16_t(N), IP4_HEAD_MF_MASK, Pattern(8));
    F.Deliver(B.Link());
  }
}

struct Largest : Scenario {
  explicit Largest(uint32_t Stalled) {
    B.Start();
    I = B.AddInstance(Bench::Config(17));
    FillWithStalled(B, Stalled);
    Bytes Data = Pattern(65515);  // UDP header and 65507 bytes
    for (size_t S = 0; S < Data.size(); S += 1480) {
      size_t E = std::min(Data.size(), S + 1480);
      Frames.push_back(MakeFrame(Bench::kPeer, 99, uint16_t((E < Data.size() ? IP4_HEAD_MF_MASK : 0) | (S / 8)),
                                 Bytes(Data.begin() + S, Data.begin() + E)));
    }
  }
  bool Step() override {
    for (Frame &F : Frames) F.Deliver(B.Link());
    bool Done = !IsListEmpty(&I->ReceivedList);
    B.DropQueued(I);
    return Done;
  }
  IP4_INSTANCE *I;
  std::vector<Frame> Frames;
};

// One new first fragment into a table at its budget: each evicts the
// entry longest without growth.
struct FloodFragment : Scenario {
  FloodFragment() {
    B.Start();
    FillWithStalled(B, 20000);
    F = MakeFrame(Bench::kPeer + 9, 0, IP4_HEAD_MF_MASK, Pattern(8));
  }
  bool Step() override {
    Id++;
    F.Pristine[4] = uint8_t(Id >> 8);
    F.Pristine[5] = uint8_t(Id);
    // The header checksum covers the identification: keep it right.
    F.Pristine[10] = F.Pristine[11] = 0;
    uint16_t C = Checksum(F.Pristine.data(), IP4_MIN_HEADLEN);
    F.Pristine[10] = uint8_t(C >> 8);
    F.Pristine[11] = uint8_t(C);
    F.Deliver(B.Link());
    return B.Svc()->ReassemblyTable.BytesCharged <= IP4_REASSEMBLY_BUDGET;
  }
  Frame F;
  uint16_t Id = 0;
};

const std::map<std::string, std::function<std::unique_ptr<Scenario>()>> kScenarios = {
    {"largest", [] { return std::make_unique<Largest>(0); }},
    {"largest-flooded", [] { return std::make_unique<Largest>(20000); }},
    {"flood-fragment", [] { return std::make_unique<FloodFragment>(); }},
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

BENCHMARK_CAPTURE(Run, Reassemble65507ByteUdpFrom45Fragments, "largest");
BENCHMARK_CAPTURE(Run, Reassemble65507ByteUdpWithTheTableFullOfStalledEntries, "largest-flooded");
BENCHMARK_CAPTURE(Run, FloodFragmentIntoAFullTable, "flood-fragment");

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
