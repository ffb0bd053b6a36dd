// Fault injection over the UDPv4 driver's operations: every allocation and
// every platform call that Start, CreateChild, Configure, Transmit and
// Receive make (theirs and those of the layers below they call), and those
// made while a datagram arrives, fails once in turn. Each
// failure gives an error and leaves nothing behind; an operation that
// still succeeds is undone as usual; and the next attempt after the faults
// succeeds.
#include <algorithm>
#include <functional>

#include "tests/udp4/Udp4Fixture.h"

namespace udp4test {
namespace {

// Services that acquire something or report an error of their own. A
// failing release would leak by design, and a signal the platform drops
// loses a completion no driver can see.
const char *const kServices[] = {"OpenProtocol", "CreateEvent", "SetTimer", "InstallMultipleProtocolInterfaces",
                                 "InstallProtocolInterface", "HandleProtocol", "LocateHandleBuffer",
                                 "OpenProtocolInformation"};

class Udp4FaultTest : public Udp4Test {
 protected:
  struct Operation {
    std::function<void()> Prepare;  // before the fault is armed
    std::function<EFI_STATUS()> Run;
    std::function<void()> Undo;                    // after a success
    std::function<void(EFI_STATUS)> AfterFailure;  // checks and clean-up of a failed attempt
  };

  void Attempt(Operation &Op, const std::string &Where, const std::function<void()> &Arm) {
    if (Op.Prepare) {
      Op.Prepare();
    }
    size_t Before = Leaks();
    Arm();
    EFI_STATUS Status = Op.Run();
    P.ClearFaults();
    if (EFI_ERROR(Status)) {
      Failures++;
      if (Op.AfterFailure) {
        Op.AfterFailure(Status);
      }
      EXPECT_EQ(Leaks(), Before) << Where << ": " << (P.LeakReport().empty() ? "" : P.LeakReport().back());
    } else {
      Op.Undo();
      EXPECT_EQ(Leaks(), Before) << Where << " (succeeded)";
    }
    EXPECT_TRUE(P.Violations().empty()) << Where << ": " << (P.Violations().empty() ? "" : P.Violations().front());
  }

  void Sweep(Operation Op) {
    std::vector<uint64_t> Calls;
    if (Op.Prepare) {
      Op.Prepare();
    }
    uint64_t Allocations = P.AllocationCount();
    for (const char *Name : kServices) {
      Calls.push_back(P.ServiceCallCount(Name));
    }
    ASSERT_EQ(Op.Run(), EFI_SUCCESS);
    Allocations = P.AllocationCount() - Allocations;
    for (size_t Index = 0; Index < Calls.size(); Index++) {
      Calls[Index] = P.ServiceCallCount(kServices[Index]) - Calls[Index];
    }
    Op.Undo();
    ASSERT_GT(Allocations, 0u);
    for (uint64_t N = 1; N <= Allocations; N++) {
      Attempt(Op, "allocation " + std::to_string(N), [&] { P.FailAllocation(N); });
    }
    for (size_t Index = 0; Index < Calls.size(); Index++) {
      for (uint64_t N = 1; N <= Calls[Index]; N++) {
        Attempt(Op, std::string(kServices[Index]) + " " + std::to_string(N),
                [&] { P.FailService(kServices[Index], N, EFI_DEVICE_ERROR); });
      }
    }
    EXPECT_GT(Failures, 0);
    if (Op.Prepare) {
      Op.Prepare();
    }
    ASSERT_EQ(Op.Run(), EFI_SUCCESS);
    Op.Undo();
  }

  EFI_DRIVER_BINDING_PROTOCOL *DriverBinding() {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    gBS->HandleProtocol(DriverImage, &gEfiDriverBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding));
    return Binding;
  }

  // The listener on the default address is configured once, by the first
  // default-address child; it stays for the service's life.
  void WarmUpListener() {
    EFI_HANDLE Handle = nullptr;
    EFI_UDP4_PROTOCOL *Udp = NewChild(&Handle);
    EFI_UDP4_CONFIG_DATA C = Station(1);
    C.UseDefaultAddress = TRUE;
    ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
    Token Tx;
    Tx.SetTransmit(Pattern(8), 1);
    C.RemoteAddress = V4("10.0.0.9");
    C.RemotePort = 7;
    ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
    ASSERT_EQ(Udp->Transmit(Udp, &Tx.T), EFI_SUCCESS);  // the peer's address gets resolved
    Run(50);
    ASSERT_EQ(Tx.T.Status, EFI_SUCCESS);
    ASSERT_EQ(Binding()->DestroyChild(Binding(), Handle), EFI_SUCCESS);
    PeerGot();
  }

  // Each attempt starts with nothing kept for reuse, so that it allocates
  // (and refills the child's lists) as the first datagram does.
  void EmptyKeptRecords(EFI_UDP4_PROTOCOL *Udp) {
    EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
    Udp4ReleaseCached(Instance(Udp));
    gBS->RestoreTPL(Old);
  }

  int Failures = 0;
};

TEST_F(Udp4FaultTest, Start) {
  EFI_DRIVER_BINDING_PROTOCOL *B = DriverBinding();
  ASSERT_EQ(B->Stop(B, Service()->IpChildHandle, 0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Binding(), nullptr);
  Sweep({nullptr, [&] { return B->Start(B, Nic->Handle(), nullptr); },
         [&] { ASSERT_EQ(B->Stop(B, Service()->IpChildHandle, 0, nullptr), EFI_SUCCESS); },
         [&](EFI_STATUS) { EXPECT_EQ(Binding(), nullptr); }});
}

TEST_F(Udp4FaultTest, CreateChild) {
  EFI_HANDLE Child = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *B = Binding();
  Sweep({[&] { Child = nullptr; }, [&] { return B->CreateChild(B, &Child); },
         [&] { ASSERT_EQ(B->DestroyChild(B, Child), EFI_SUCCESS); },
         [&](EFI_STATUS) {
           EXPECT_EQ(Service()->ChildCount, 0u);
           EXPECT_EQ(Child, nullptr);
         }});
}

TEST_F(Udp4FaultTest, Configure) {
  WarmUpListener();
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  for (BOOLEAN Default : {FALSE, TRUE}) {
    EFI_UDP4_CONFIG_DATA C = Station(69, "10.0.0.9", 7);
    C.UseDefaultAddress = Default;
    Sweep({nullptr, [&] { return Udp->Configure(Udp, &C); }, [&] { ASSERT_EQ(Udp->Configure(Udp, nullptr), EFI_SUCCESS); },
           [&](EFI_STATUS) {
             EXPECT_FALSE(Instance(Udp)->Configured);
             EXPECT_FALSE(Instance(Udp)->IpRxPosted);
           }});
  }
}

TEST_F(Udp4FaultTest, Transmit) {
  WarmUpListener();
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  EFI_UDP4_CONFIG_DATA C = Station(69, "10.0.0.9", 7);
  ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  std::unique_ptr<Token> T;
  Sweep({[&] {
           EmptyKeptRecords(Udp);
           T = std::make_unique<Token>();
           T->SetTransmit(Pattern(3000), 3);  // fragmented, in three pieces
         },
         [&] { return Udp->Transmit(Udp, &T->T); },
         [&] {
           Run(50);
           EXPECT_EQ(T->Signals, 1);
           T.reset();
           PeerGot();
           EmptyKeptRecords(Udp);
         },
         [&](EFI_STATUS) {
           Run(50);
           EXPECT_EQ(T->Signals, 0);
           EXPECT_TRUE(IsListEmpty(&Instance(Udp)->Transmitting));
           T.reset();
           EmptyKeptRecords(Udp);
           PeerGot();
         }});
}

TEST_F(Udp4FaultTest, Receive) {
  WarmUpListener();
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  EFI_UDP4_CONFIG_DATA C = Station(7);
  ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  UdpFields F;
  PeerSendsUdp(F, Pattern(100));  // queued for every attempt
  std::unique_ptr<Token> T;
  Sweep({[&] {
           EmptyKeptRecords(Udp);
           T = std::make_unique<Token>();
         },
         [&] { return Udp->Receive(Udp, &T->T); },
         [&] {
           Run(1);
           EXPECT_EQ(T->T.Status, EFI_SUCCESS);
           EXPECT_EQ(T->Received(), Pattern(100));
           T->Recycle();
           Run(1);
           T.reset();
           PeerSendsUdp(F, Pattern(100));
           EmptyKeptRecords(Udp);
         },
         [&](EFI_STATUS) {
           Run(1);
           EXPECT_EQ(T->Signals, 0);
           T.reset();
           EXPECT_EQ(Instance(Udp)->ReceivedCount, 1u);  // the datagram waits on
           EmptyKeptRecords(Udp);
         }});
}

// What the arrival of a datagram allocates and calls (the layers below,
// the receive wrap, its recycle event) fails in turn. A layer may drop the
// datagram or keep it queued for later; once everything queued has been
// taken, this driver (linked into the test, so its memory is the test's)
// holds nothing more than before. The layers below keep bounded caches
// (MNP holds up to 64 recycled receive records before it reuses one), so
// their count is not compared.
TEST_F(Udp4FaultTest, DatagramArrival) {
  WarmUpListener();
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  EFI_UDP4_CONFIG_DATA C = Station(7);
  ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  UdpFields F;
  Bytes Frame = BuildIpv4(kPeer, kLocal, 17, BuildUdp(F, Pattern(700)), 321);
  // Takes every datagram that arrives or waits anywhere below.
  auto Drain = [&] {
    for (int Round = 0; Round < 5; Round++) {
      Token T;
      ASSERT_EQ(Udp->Receive(Udp, &T.T), EFI_SUCCESS);
      Run(100);
      if (T.T.Status == EFI_SUCCESS) {
        EXPECT_EQ(T.Received(), Pattern(700));
        T.Recycle();
        Run(1);
        continue;
      }
      EXPECT_EQ(Udp->Cancel(Udp, &T.T), EFI_SUCCESS);
      Run(1);
    }
  };
  auto Arrive = [&] {
    Peer->SendEthernet(Nic->CurrentMac(), 0x0800, Frame);
    Run(20);
  };
  Arrive();
  Drain();
  // The wrap and its recycle event are made afresh for every arrival swept
  // (the child's kept records emptied first), and those kept are not
  // counted as held.
  EmptyKeptRecords(Udp);
  std::vector<std::string> Before = P.LeakReport();
  uint64_t Allocations = P.AllocationCount();
  std::vector<uint64_t> Calls;
  for (const char *Name : kServices) Calls.push_back(P.ServiceCallCount(Name));
  Token First;
  ASSERT_EQ(Udp->Receive(Udp, &First.T), EFI_SUCCESS);
  Arrive();
  ASSERT_EQ(First.T.Status, EFI_SUCCESS);
  First.Recycle();
  Run(1);
  Allocations = P.AllocationCount() - Allocations;
  for (size_t Index = 0; Index < Calls.size(); Index++) Calls[Index] = P.ServiceCallCount(kServices[Index]) - Calls[Index];
  ASSERT_GT(Allocations, 0u);
  for (uint64_t N = 1; N <= Allocations; N++) {
    EmptyKeptRecords(Udp);
    P.FailAllocation(N);
    Arrive();
    P.ClearFaults();
    Drain();
  }
  for (size_t Index = 0; Index < Calls.size(); Index++) {
    for (uint64_t N = 1; N <= Calls[Index]; N++) {
      EmptyKeptRecords(Udp);
      P.FailService(kServices[Index], N, EFI_DEVICE_ERROR);
      Arrive();
      P.ClearFaults();
      Drain();
    }
  }
  Drain();
  EmptyKeptRecords(Udp);
  std::string Added;
  for (const std::string &Line : P.LeakReport()) {
    if (Line.size() > 8 && Line.compare(Line.size() - 8, 8, " by test") == 0 &&
        std::find(Before.begin(), Before.end(), Line) == Before.end()) {
      Added += Line + "\n";
    }
  }
  EXPECT_TRUE(Added.empty()) << Added;
  EXPECT_TRUE(P.Violations().empty()) << (P.Violations().empty() ? "" : P.Violations().front());
  EXPECT_EQ(Instance(Udp)->ReceivedCount, 0u);
  EXPECT_TRUE(IsListEmpty(&Instance(Udp)->Delivered));
}

}  // namespace
}  // namespace udp4test
