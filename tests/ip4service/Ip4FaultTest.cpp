// Fault injection over the driver's operations: every allocation and every
// platform call that Start, CreateChild, Configure, Transmit, Receive and
// Groups make fails once in turn. Each failure gives an error and leaves
// nothing behind; an operation that still succeeds is undone as usual; and
// the next attempt after the faults succeeds.
#include <functional>

#include "tests/ip4service/Ip4ServiceFixture.h"

namespace ip4svc {
namespace {

using ip4test::Bytes;
using ip4test::Pattern;

// Services that acquire something or report an error of their own. A
// failing release would leak by design, and a signal or deferred call that
// the platform drops loses a completion no driver can see.
const char *const kServices[] = {"OpenProtocol",
                                 "CreateEvent",
                                 "SetTimer",
                                 "InstallMultipleProtocolInterfaces",
                                 "InstallProtocolInterface",
                                 "HandleProtocol",
                                 "LocateProtocol",
                                 "LocateHandleBuffer",
                                 "OpenProtocolInformation",
                                 "GetVariable",
                                 "SetVariable"};

class Ip4FaultTest : public Ip4ServiceTest {
 protected:
  // Allocations still held, not counting the records the datapath keeps
  // for reuse (they are released first).
  size_t Outstanding() {
    Ip4FreeListsFlush();
    return Leaks();
  }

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
    size_t Before = Outstanding();
    Arm();
    EFI_STATUS Status = Op.Run();
    P.ClearFaults();
    if (EFI_ERROR(Status)) {
      Failures++;
      if (Op.AfterFailure) {
        Op.AfterFailure(Status);
      }
      EXPECT_EQ(Outstanding(), Before) << Where << ": " << (P.LeakReport().empty() ? "" : P.LeakReport().back());
    } else {
      Op.Undo();
      EXPECT_EQ(Outstanding(), Before) << Where << " (succeeded)";
    }
    EXPECT_TRUE(P.Violations().empty()) << Where << ": " << (P.Violations().empty() ? "" : P.Violations().front());
  }

  void Sweep(Operation Op) {
    // A clean run tells how many allocations and calls there are.
    uint64_t Allocations = P.AllocationCount();
    std::vector<uint64_t> Calls;
    for (const char *Name : kServices) {
      Calls.push_back(P.ServiceCallCount(Name));
    }
    if (Op.Prepare) {
      Op.Prepare();
    }
    Allocations = P.AllocationCount();
    for (size_t Index = 0; Index < Calls.size(); Index++) {
      Calls[Index] = P.ServiceCallCount(kServices[Index]);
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

  // A configured child with the peer's address already resolved.
  EFI_IP4_PROTOCOL *ConfiguredChild() {
    EFI_IP4_PROTOCOL *Ip4 = NewChild();
    EFI_IP4_CONFIG_DATA C = Station("10.0.0.2");
    EXPECT_EQ(Ip4->Configure(Ip4, &C), EFI_SUCCESS);
    Token Warm;
    Warm.SetTransmit("10.0.0.9", Pattern(10));
    EXPECT_EQ(Ip4->Transmit(Ip4, &Warm.T), EFI_SUCCESS);
    Run(50);
    EXPECT_EQ(Warm.T.Status, EFI_SUCCESS);
    return Ip4;
  }

  int Failures = 0;
};

TEST_F(Ip4FaultTest, Start) {
  StartDriver();
  ASSERT_EQ(DriverBinding->Stop(DriverBinding, MnpChild(), 0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Binding(), nullptr);
  Sweep({nullptr, [&] { return DriverBinding->Start(DriverBinding, Nic->Handle(), nullptr); },
         [&] { ASSERT_EQ(DriverBinding->Stop(DriverBinding, MnpChild(), 0, nullptr), EFI_SUCCESS); },
         [&](EFI_STATUS) {
           EXPECT_EQ(Binding(), nullptr);
           EXPECT_EQ(mIp4ServiceCount, 0u);
         }});
}

TEST_F(Ip4FaultTest, CreateChild) {
  StartDriver();
  EFI_HANDLE Child = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *B = Binding();
  Sweep({[&] { Child = nullptr; }, [&] { return B->CreateChild(B, &Child); },
         [&] { ASSERT_EQ(B->DestroyChild(B, Child), EFI_SUCCESS); },
         [&](EFI_STATUS) {
           EXPECT_EQ(Service()->ChildCount, 0u);
           EXPECT_EQ(Child, nullptr);
         }});
}

TEST_F(Ip4FaultTest, Configure) {
  StartDriver();
  EFI_IP4_PROTOCOL *Ip4 = NewChild();
  EFI_IP4_CONFIG_DATA C = Station("10.0.0.2");
  Sweep({nullptr, [&] { return Ip4->Configure(Ip4, &C); }, [&] { ASSERT_EQ(Ip4->Configure(Ip4, nullptr), EFI_SUCCESS); },
         [&](EFI_STATUS) {
           EXPECT_EQ(Instance(Ip4)->State, IP4_INSTANCE_UNCONFIGURED);
           EXPECT_EQ(Instance(Ip4)->Interface, nullptr);
           EXPECT_EQ(Instance(Ip4)->RouteTable, nullptr);
           EXPECT_EQ(InterfaceCount(), 1u);
         }});
}

TEST_F(Ip4FaultTest, Transmit) {
  StartDriver();
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredChild();
  std::unique_ptr<Token> T;
  // Empty free lists each time: the transmit must refill them (wrap,
  // buffer records, header blocks, link tokens with their events).
  Sweep({[&] {
           T = std::make_unique<Token>();
           T->SetTransmit("10.0.0.9", Pattern(3000), 2);  // fragmented
           Ip4FreeListsFlush();
         },
         [&] { return Ip4->Transmit(Ip4, &T->T); },
         [&] {
           Run(50);
           EXPECT_EQ(T->Signals, 1);
           T.reset();
         },
         [&](EFI_STATUS) {
           Run(50);
           EXPECT_EQ(T->Signals, 0);
           EXPECT_TRUE(NetTokenMapIsEmpty(&Instance(Ip4)->TransmitTokens));
           T.reset();
         }});
}

TEST_F(Ip4FaultTest, Receive) {
  StartDriver();
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredChild();
  // The receive token map gets its items with the first token.
  Token Warm;
  ASSERT_EQ(Ip4->Receive(Ip4, &Warm.T), EFI_SUCCESS);
  PeerSends(17, Pattern(100));
  ASSERT_EQ(Warm.T.Status, EFI_SUCCESS);
  Warm.Recycle();
  PeerSends(17, Pattern(100, 1));  // waits on the received list for each attempt
  std::unique_ptr<Token> T;
  // Each attempt starts with empty free lists, so that the delivery has to
  // refill them: a failure there must leave the datagram queued.
  Sweep({[&] {
           T = std::make_unique<Token>();
           Ip4FreeListsFlush();
         },
         [&] { return Ip4->Receive(Ip4, &T->T); },
         [&] {
           EXPECT_EQ(T->T.Status, EFI_SUCCESS);
           EXPECT_EQ(T->Received(), Pattern(100, 1));
           T->Recycle();
           T.reset();
           PeerSends(17, Pattern(100, 1));
         },
         [&](EFI_STATUS) {
           // The token may stay pending and the packet queued.
           Ip4->Cancel(Ip4, &T->T);
           Run(1);
           T.reset();
           EXPECT_FALSE(IsListEmpty(&Instance(Ip4)->ReceivedList));
         }});
  ASSERT_EQ(Ip4->Configure(Ip4, nullptr), EFI_SUCCESS);
}

// The receive path (link receive posted again, frame wrapped, datagram
// queued and delivered) with each of its allocations and service calls
// failing in turn, the driver's free lists emptied first so that they must
// be refilled: the datagram met by the fault may be lost, but the
// controller never goes deaf: after the service tick the next datagram
// reaches the child, and nothing is left allocated.
TEST_F(Ip4FaultTest, ReceivePathRecoversFromEveryFault) {
  StartDriver();
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredChild();
  uint8_t Seed = 0;
  // The fault is armed once the child's token is posted: what is swept is
  // the frame's way in.
  auto Deliver = [&](const std::function<void()> &Arm = {}) {
    Token T;
    EXPECT_EQ(Ip4->Receive(Ip4, &T.T), EFI_SUCCESS);
    Bytes Sent = Pattern(100, ++Seed);
    if (Arm) {
      Arm();
    }
    PeerSends(17, Sent);
    P.ClearFaults();
    bool Got = T.Signals == 1 && T.T.Status == EFI_SUCCESS && T.Received() == Sent;
    if (Got) {
      T.Recycle();
    } else {
      Ip4->Cancel(Ip4, &T.T);
    }
    Run(1);
    return Got;
  };
  // The link's own windows of recycled records fill up first, and it gets
  // the frame buffers for a few datagrams queued at once.
  for (int K = 0; K < 80; K++) {
    ASSERT_TRUE(Deliver());
  }
  for (int K = 0; K < 4; K++) {
    PeerSends(17, Pattern(10));
  }
  for (int K = 0; K < 4; K++) {
    Token T;
    ASSERT_EQ(Ip4->Receive(Ip4, &T.T), EFI_SUCCESS);
    ASSERT_EQ(T.Signals, 1);
    T.Recycle();
  }
  Ip4FreeListsFlush();
  uint64_t Allocations = 0;
  std::vector<uint64_t> Calls;
  ASSERT_TRUE(Deliver([&] {
    Allocations = P.AllocationCount();
    for (const char *Name : kServices) {
      Calls.push_back(P.ServiceCallCount(Name));
    }
  }));
  Allocations = P.AllocationCount() - Allocations;
  std::vector<std::pair<std::string, std::function<void()>>> Faults;
  for (uint64_t N = 1; N <= Allocations; N++) {
    Faults.push_back({"allocation " + std::to_string(N), [this, N] { P.FailAllocation(N); }});
  }
  for (size_t Index = 0; Index < Calls.size(); Index++) {
    const char *Name = kServices[Index];
    for (uint64_t N = 1; N <= P.ServiceCallCount(Name) - Calls[Index]; N++) {
      Faults.push_back({std::string(Name) + " " + std::to_string(N),
                        [this, Name, N] { P.FailService(Name, N, EFI_OUT_OF_RESOURCES); }});
    }
  }
  ASSERT_GE(Faults.size(), 4u);  // tokens, events and buffer records to refill
  int Lost = 0;
  for (auto &[Where, Arm] : Faults) {
    SCOPED_TRACE(Where);
    Ip4FreeListsFlush();
    size_t Before = Outstanding();
    Bytes Faulted = Pattern(100, uint8_t(Seed + 1));
    bool Got = Deliver(Arm);
    Run(1000 * IP4_RECEIVE_RETRY_MAX_TICKS);
    // Receiving again: a datagram the fault held back (queued, not lost)
    // comes first, then the new one.
    Bytes Next = Pattern(100, ++Seed);
    PeerSends(17, Next);
    std::vector<Bytes> Received;
    for (int K = 0; K < 3 && (Received.empty() || Received.back() != Next); K++) {
      Token T;
      EXPECT_EQ(Ip4->Receive(Ip4, &T.T), EFI_SUCCESS);
      Run(1);
      if (T.Signals == 0) {
        Ip4->Cancel(Ip4, &T.T);
        Run(1);
        break;
      }
      Received.push_back(T.Received());
      T.Recycle();
    }
    ASSERT_FALSE(Received.empty());
    EXPECT_EQ(Received.back(), Next);
    bool HeldBack = Received.size() == 2 && Received[0] == Faulted;
    EXPECT_TRUE(Received.size() == 1 || HeldBack);
    Lost += !Got && !HeldBack ? 1 : 0;
    Run(1);
    // Nothing more held than before (a record the link kept may have gone).
    EXPECT_LE(Outstanding(), Before) << (P.LeakReport().empty() ? "" : P.LeakReport().back());
    EXPECT_TRUE(P.Violations().empty()) << (P.Violations().empty() ? "" : P.Violations().front());
  }
  EXPECT_GT(Lost, 0);
  ASSERT_EQ(Ip4->Configure(Ip4, nullptr), EFI_SUCCESS);
}

TEST_F(Ip4FaultTest, Groups) {
  StartDriver();
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredChild();
  EFI_IPv4_ADDRESS Group = V4("239.5.5.5");
  Sweep({nullptr, [&] { return Ip4->Groups(Ip4, TRUE, &Group); },
         [&] {
           ASSERT_EQ(Ip4->Groups(Ip4, FALSE, &Group), EFI_SUCCESS);
           Run(50);  // the report and the leave go out
         },
         [&](EFI_STATUS) {
           Run(50);
           EXPECT_EQ(Instance(Ip4)->GroupCount, 0u);
           EXPECT_EQ(Ip4IgmpFindGroup(&Service()->IgmpState, 0xEF050505), nullptr);
         }});
}

}  // namespace
}  // namespace ip4svc
