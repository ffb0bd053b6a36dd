// DHCP-driven configuration through the DHCPv4 driver and the in-process
// DHCP server on the virtual wire.
#include <functional>
#include <map>

#include "tests/ip4config/Config2Fixture.h"

namespace config2test {
namespace {

using Config2DhcpTest = Config2Test;

host::DhcpServerConfig FullLease() {
  host::DhcpServerConfig C;
  C.PoolStart = {10, 0, 0, 5};
  C.Router = host::Ipv4Address{10, 0, 0, 1};
  C.DnsServers = {host::Ipv4Address{10, 0, 0, 2}};
  return C;
}

// Replaces the options with code Code of a reply by Replacement (whole
// options, code and length included), put in front of the end option.
void RewriteOption(Bytes &Message, uint8_t Code, const Bytes &Replacement) {
  Bytes Out(Message.begin(), Message.begin() + 240);
  size_t N = 240;
  while (N < Message.size() && Message[N] != 255) {
    if (Message[N] == 0) {
      N++;
      continue;
    }
    if (N + 1 >= Message.size()) break;
    size_t Len = Message[N + 1];
    if (Message[N] != Code) Out.insert(Out.end(), Message.begin() + N, Message.begin() + N + 2 + Len);
    N += 2 + Len;
  }
  Out.insert(Out.end(), Replacement.begin(), Replacement.end());
  Out.push_back(255);
  Message = Out;
}

int DhcpChildren(EFI_HANDLE Controller) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiDhcp4ProtocolGuid, nullptr, &Count, &Handles))) {
    return 0;
  }
  gBS->FreePool(Handles);
  return int(Count);
}

TEST_F(Config2DhcpTest, LeaseWithRouterAndDnsConfiguresTheInterface) {
  StartPlatform({.Server = FullLease()});
  StartService();
  Counter Dns;
  Config()->RegisterDataNotify(Config(), Ip4Config2DataTypeDnsServer, NewCounter(Dns));
  uint64_t WritesBefore = Writes();
  ASSERT_EQ(Config2BeginDhcp(State()), EFI_SUCCESS);
  EXPECT_EQ(Service->State, IP4_SERVICE_CONFIGURING);
  // Started twice while running: still one child.
  ASSERT_EQ(Config2BeginDhcp(State()), EFI_SUCCESS);
  EXPECT_EQ(DhcpChildren(Nic->Handle()), 1);
  ASSERT_TRUE(WaitConfigured());
  Info I = ReadInfo();
  EXPECT_EQ(I.Station, "10.0.0.5");
  EXPECT_EQ(I.Mask, "255.255.255.0");
  EXPECT_EQ(I.Routes, (std::vector<std::string>{"10.0.0.0/24 via 0.0.0.0", "0.0.0.0/0 via 10.0.0.1"}));
  Bytes Data;
  ASSERT_EQ(Get(Ip4Config2DataTypeDnsServer, Data), EFI_SUCCESS);
  EXPECT_EQ(Addresses(Data), (std::vector<std::string>{"10.0.0.2"}));
  EXPECT_EQ(State()->Dhcp4ChildHandle, nullptr);
  EXPECT_EQ(State()->Dhcp4DoneEvent, nullptr);
  EXPECT_EQ(DhcpChildren(Nic->Handle()), 0);
  // The learned DNS list waits for the next write of the record.
  EXPECT_EQ(Writes(), WritesBefore);
  EXPECT_EQ(Dns.Count, 0);
  // The request asked for mask, router and DNS servers, and no release
  // message was sent.
  ASSERT_FALSE(Server->Received().empty());
  EXPECT_EQ(Server->Received().front().ParameterList, (Bytes{1, 3, 6}));
  for (auto &M : Server->Received()) EXPECT_NE(M.Type, host::kDhcpRelease);
}

TEST_F(Config2DhcpTest, LeaseWithoutRouterHasNoDefaultRoute) {
  host::DhcpServerConfig C = FullLease();
  C.Router.reset();
  C.DnsServers.clear();
  StartPlatform({.Server = C});
  StartService();
  ASSERT_EQ(Config2BeginDhcp(State()), EFI_SUCCESS);
  ASSERT_TRUE(WaitConfigured());
  EXPECT_EQ(ReadInfo().Routes, (std::vector<std::string>{"10.0.0.0/24 via 0.0.0.0"}));
  Bytes Data;
  EXPECT_EQ(Get(Ip4Config2DataTypeDnsServer, Data), EFI_NOT_FOUND);
}

TEST_F(Config2DhcpTest, OnlyTheFirstDnsOptionIsLookedAt) {
  struct Case {
    const char *Name;
    Bytes Options;
    std::vector<std::string> Expected;
  };
  for (const Case &K : std::vector<Case>{
           {"length 6, then a good one", {6, 6, 10, 0, 0, 2, 10, 0, 6, 4, 10, 0, 0, 3}, {}},
           {"two servers", {6, 8, 10, 0, 0, 2, 10, 0, 0, 3}, {"10.0.0.2", "10.0.0.3"}},
           {"empty", {6, 0}, {}},
           {"a server that is not unicast", {6, 4, 224, 0, 0, 1}, {}},
       }) {
    SCOPED_TRACE(K.Name);
    StartPlatform({.Server = FullLease()});
    Bytes Replacement = K.Options;
    Server->SetReplyEditor([Replacement](Bytes &Message, uint8_t) { RewriteOption(Message, 6, Replacement); });
    StartService();
    ASSERT_EQ(Config2BeginDhcp(State()), EFI_SUCCESS);
    ASSERT_TRUE(WaitConfigured());
    Bytes Data;
    EFI_STATUS S = Get(Ip4Config2DataTypeDnsServer, Data);
    if (K.Expected.empty()) {
      EXPECT_EQ(S, EFI_NOT_FOUND);
    } else {
      EXPECT_EQ(Addresses(Data), K.Expected);
    }
    StopPlatform();
  }
}

TEST_F(Config2DhcpTest, DhcpDriverLoadedLaterConfiguresTheController) {
  StartPlatform({.WithDhcpDriver = false, .Server = FullLease()});
  StartService();
  EXPECT_EQ(Config2BeginDhcp(State()), EFI_UNSUPPORTED);
  EXPECT_NE(State()->Dhcp4ServiceNotifyEvent, nullptr);
  EXPECT_EQ(Config2BeginDhcp(State()), EFI_UNSUPPORTED) << "one notify only";
  StartDhcpDriver();
  P->ConnectAll();
  ASSERT_TRUE(WaitConfigured());
  EXPECT_EQ(ReadInfo().Station, "10.0.0.5");
  EXPECT_EQ(State()->Dhcp4ServiceNotifyEvent, nullptr);
}

// An attempt that ends without a lease leaves the service unconfigured,
// not busy: the next policy change to DHCP is a new attempt.
TEST_F(Config2DhcpTest, AttemptWithoutLeaseIsRepeatedByAPolicyRoundTrip) {
  StartPlatform({.Server = FullLease()});
  Server->SetSilent(true);
  StartService();
  ASSERT_EQ(Config2BeginDhcp(State()), EFI_SUCCESS);
  ASSERT_TRUE(AdvanceUntil(600000, [&] { return State()->Dhcp4ChildHandle == nullptr; }));
  EXPECT_EQ(Service->State, IP4_SERVICE_UNCONFIGURED);
  EXPECT_EQ(ReadInfo().Station, "0.0.0.0");
  EXPECT_EQ(Service->Stats.ConfigFailures, 1u);

  Server->SetSilent(false);
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  ASSERT_TRUE(WaitConfigured());
  EXPECT_EQ(ReadInfo().Station, "10.0.0.5");
}

// Every single allocation or service failure while an attempt is started,
// and every allocation failure from then until the lease is applied, ends
// with the DHCP child gone and the service unconfigured (or, where the
// failure was absorbed, configured), the failure returned or counted; a
// policy round trip afterwards configures the controller.
TEST_F(Config2DhcpTest, EveryFaultInAnAttemptLeavesAServiceThatConfiguresNextTime) {
  // What one attempt does, fault-free.
  StartPlatform({.Server = FullLease()});
  StartService();
  uint64_t Allocations = P->AllocationCount();
  std::map<std::string, uint64_t> Calls;
  const char *Services[] = {"OpenProtocol", "CreateEvent", "InstallMultipleProtocolInterfaces"};
  for (const char *Name : Services) Calls[Name] = P->ServiceCallCount(Name);
  ASSERT_EQ(Config2BeginDhcp(State()), EFI_SUCCESS);
  uint64_t StartAllocations = P->AllocationCount() - Allocations;
  for (const char *Name : Services) Calls[Name] = P->ServiceCallCount(Name) - Calls[Name];
  Allocations = P->AllocationCount();
  ASSERT_TRUE(WaitConfigured());
  uint64_t RunAllocations = P->AllocationCount() - Allocations;
  StopService();
  StopPlatform();
  ASSERT_GT(StartAllocations, 0u);

  auto Attempt = [&](const std::string &What, std::function<void()> Arm, bool DuringRun) {
    SCOPED_TRACE(What);
    StartPlatform({.Server = FullLease()});
    StartService();
    if (!DuringRun) Arm();
    EFI_STATUS Status = Config2BeginDhcp(State());
    if (DuringRun) Arm();
    if (EFI_ERROR(Status)) {
      EXPECT_EQ(Service->State, IP4_SERVICE_UNCONFIGURED);
      EXPECT_GE(Service->Stats.ConfigFailures, 1u);
    }
    AdvanceUntil(60000, [&] { return State()->Dhcp4ChildHandle == nullptr; });
    P->ClearFaults();
    EXPECT_EQ(State()->Dhcp4ChildHandle, nullptr);
    EXPECT_EQ(State()->Dhcp4DoneEvent, nullptr);
    EXPECT_EQ(DhcpChildren(Nic->Handle()), 0);
    EXPECT_NE(Service->State, IP4_SERVICE_CONFIGURING) << "left busy";
    if (Service->State != IP4_SERVICE_CONFIGURED) {
      EXPECT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
      EXPECT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
      EXPECT_TRUE(WaitConfigured()) << "the next attempt did not configure";
    }
    EXPECT_EQ(ReadInfo().Station, "10.0.0.5");
    StopService();
    StopPlatform();
  };
  for (uint64_t N = 1; N <= StartAllocations; N++) {
    Attempt("start, allocation " + std::to_string(N), [&] { P->FailAllocation(N); }, false);
  }
  for (const auto &[Name, Count] : Calls) {
    for (uint64_t N = 1; N <= Count; N++) {
      Attempt("start, " + Name + " " + std::to_string(N), [&, Name = Name] { P->FailService(Name, N, EFI_DEVICE_ERROR); },
              false);
    }
  }
  for (uint64_t N = 1; N <= RunAllocations; N++) {
    Attempt("run, allocation " + std::to_string(N), [&] { P->FailAllocation(N); }, true);
  }
}

// A policy switch that fails is reported and keeps the old policy (nothing
// is stored), so that asking for the new policy again runs the switch again.
TEST_F(Config2DhcpTest, AFailedPolicySwitchIsReportedAndTheNextOneWorks) {
  StartPlatform({.Server = FullLease()});
  StartService();
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(SetManual({{"192.168.1.5", "255.255.255.0"}}), EFI_SUCCESS);
  uint64_t WritesBefore = Writes();
  uint64_t Failed = 0;
  for (uint64_t N = 1;; N++) {
    SCOPED_TRACE(N);
    P->FailAllocation(N);
    EFI_STATUS Status = SetPolicy(Ip4Config2PolicyDhcp);
    P->ClearFaults();
    if (!EFI_ERROR(Status)) {
      break;  // past every allocation of the switch
    }
    Failed++;
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    Bytes Policy;
    ASSERT_EQ(Get(Ip4Config2DataTypePolicy, Policy), EFI_SUCCESS);
    EXPECT_EQ(Policy, (Bytes{0, 0, 0, 0})) << "the failed switch changed the policy";
    EXPECT_EQ(Writes(), WritesBefore);
    EXPECT_NE(Service->State, IP4_SERVICE_CONFIGURING);
    EXPECT_GE(Service->Stats.ConfigFailures, N);
    ASSERT_LT(N, 50u);
  }
  EXPECT_GT(Failed, 0u);
  ASSERT_TRUE(WaitConfigured());
  EXPECT_EQ(ReadInfo().Station, "10.0.0.5");
}

TEST_F(Config2DhcpTest, SwitchToStaticWhileRunningDestroysTheChild) {
  StartPlatform({.Server = FullLease()});
  Server->SetSilent(true);
  StartService();
  ASSERT_EQ(Config2BeginDhcp(State()), EFI_SUCCESS);
  ASSERT_NE(State()->Dhcp4ChildHandle, nullptr);
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  EXPECT_EQ(State()->Dhcp4ChildHandle, nullptr);
  EXPECT_EQ(State()->Dhcp4DoneEvent, nullptr);
  EXPECT_EQ(DhcpChildren(Nic->Handle()), 0);
  P->Advance(1000);
}

}  // namespace
}  // namespace config2test
