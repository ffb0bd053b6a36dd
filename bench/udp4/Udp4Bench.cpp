// Per-datagram cost of the UDPv4 driver through the whole stack on the
// virtual wire: a datagram from the peer to a child's Receive and back to
// the link (rx), and a child's Transmit to the peer (tx), 1472 bytes (one
// full frame) and 8000 bytes (six fragments). The wire, the scripted peer
// and the platform's bookkeeping are in the figure too.
//
// Goals on the development machine (x86-64, release build): rx and tx of
// one full frame under 20 us each, so that the stack's own work stays a
// small part of a lock-step TFTP block (about 160 us per block round trip
// under QEMU).
//
//   build/release/bench/udp4/udp4_bench
#include <benchmark/benchmark.h>

#include "tests/udp4/Udp4Fixture.h"

namespace {

using namespace udp4test;

class Bench : public Udp4Test {
 public:
  void TestBody() override {}
  void Start() { SetUp(); }
  void Stop() { TearDown(); }
  EFI_UDP4_PROTOCOL *Child(uint16_t Port) {
    EFI_UDP4_PROTOCOL *Udp = NewChild();
    EFI_UDP4_CONFIG_DATA C = Station(Port, "10.0.0.9", 5000);
    Udp->Configure(Udp, &C);
    return Udp;
  }
  using Udp4Test::Nic;
  using Udp4Test::Peer;
  using Udp4Test::Run;
  using Udp4Test::PeerGot;
};

void Receive(benchmark::State &State) {
  Bench B;
  B.Start();
  EFI_UDP4_PROTOCOL *Udp = B.Child(7);
  size_t Size = size_t(State.range(0));
  UdpFields F;
  Bytes Udp4Message = BuildUdp(F, Pattern(Size));
  std::vector<Bytes> Pieces;
  for (size_t Offset = 0; Offset < Udp4Message.size(); Offset += 1480) {
    size_t End = std::min(Udp4Message.size(), Offset + 1480);
    Bytes Piece(Udp4Message.begin() + Offset, Udp4Message.begin() + End);
    Pieces.push_back(BuildIpv4(0x0A000009, 0x0A000002, 17, Piece, 9,
                               uint16_t((End < Udp4Message.size() ? 0x2000 : 0) | (Offset / 8))));
  }
  Token Rx;
  for (auto _ : State) {
    Udp->Receive(Udp, &Rx.T);
    for (const Bytes &Piece : Pieces) B.Peer->SendEthernet(B.Nic->CurrentMac(), 0x0800, Piece);
    for (int Ms = 0; Ms < 50 && Rx.T.Status == EFI_NOT_READY; Ms++) B.Run(1);
    if (Rx.T.Status != EFI_SUCCESS) {
      State.SkipWithError("no datagram");
      break;
    }
    Rx.Recycle();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(Size));
  Udp->Configure(Udp, nullptr);
  B.Stop();
}

void Transmit(benchmark::State &State) {
  Bench B;
  B.Start();
  EFI_UDP4_PROTOCOL *Udp = B.Child(7);
  size_t Size = size_t(State.range(0));
  Token Tx;
  Tx.SetTransmit(Pattern(Size));
  Udp->Transmit(Udp, &Tx.T);
  B.Run(20);  // the peer's address gets resolved
  B.Peer->TakeReceived();
  for (auto _ : State) {
    Udp->Transmit(Udp, &Tx.T);
    for (int Ms = 0; Ms < 50 && Tx.T.Status == EFI_NOT_READY; Ms++) B.Run(1);
    if (Tx.T.Status != EFI_SUCCESS) {
      State.SkipWithError("not sent");
      break;
    }
    B.Peer->TakeReceived();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(Size));
  Udp->Configure(Udp, nullptr);
  B.Stop();
}

BENCHMARK(Receive)->Name("rx")->Arg(1472)->Arg(8000)->Unit(benchmark::kMicrosecond);
BENCHMARK(Transmit)->Name("tx")->Arg(1472)->Arg(8000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
