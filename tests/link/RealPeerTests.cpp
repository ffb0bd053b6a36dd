// The link drivers against the real Linux stack: a network namespace with
// the Linux side of a TAP device (or of a veth pair read through a packet
// socket). Linux's ARP must resolve the stand-in's station address, and
// the stand-in's ARP must resolve Linux's. Needs root, network namespaces
// and /dev/net/tun; skipped with the reason where the machine lacks them.
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/devices/HostLinks.h"
#include "tests/link/LinkFixture.h"
#include "tests/support/RealPeer.h"

namespace linktest {
namespace {

using realpeer::Sh;

enum class Backend { Tap, PacketSocket };

void PrintTo(Backend B, std::ostream *Os) { *Os << (B == Backend::Tap ? "Tap" : "PacketSocket"); }

class RealPeerTest : public LinkTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    std::string Why = realpeer::Missing({}, GetParam() == Backend::Tap);
    if (!Why.empty() || !Namespace.Create("qlink", Why)) {
      GTEST_SKIP() << Why;
    }
    std::shared_ptr<host::LinkPort> Port;
    if (GetParam() == Backend::Tap) {
      LinuxSide = realpeer::UniqueName("qtap");
      Port = realpeer::TapInto(Namespace, LinuxSide, "10.77.0.1/24", Why);
    } else {
      std::string Ours = realpeer::UniqueName("qva");
      LinuxSide = realpeer::UniqueName("qvb");
      std::string Error;
      if (Veth.Create(Namespace, Ours, LinuxSide, "10.77.0.1/24", Why)) {
        Port = host::PacketSocketLink::Open(Ours, &Error);
        Why = "no packet socket: " + Error;
      }
    }
    if (!Port) {
      GTEST_SKIP() << Why;
    }
    Nic = host::NetworkController::Create(*P, Port, kNicMac);
    ASSERT_NE(Nic, nullptr);
    StartDrivers();
  }

  // Drives virtual time from the wall clock until Done or the time is up.
  template <typename Until>
  bool Run(int Milliseconds, Until Done) {
    auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
    while (std::chrono::steady_clock::now() < End) {
      P->Advance(5);
      if (Done()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  realpeer::Namespace Namespace;
  realpeer::VethPair Veth;
  std::string LinuxSide;
};

TEST_P(RealPeerTest, LinuxAndTheStandInResolveEachOther) {
  EFI_ARP_PROTOCOL *Arp = NewArpChild();
  ASSERT_EQ(ConfigureArp(Arp, {10, 77, 0, 2}), EFI_SUCCESS);

  // Linux asks for the stand-in's address: a ping makes the kernel resolve
  // it (the echo itself goes unanswered; only the neighbour entry counts).
  std::string Why;
  realpeer::Process Ping;
  ASSERT_TRUE(Ping.Start(Namespace, "ping", "ping -c 1 -W 2 10.77.0.2", Why)) << Why;
  Run(5000, [&] { return Ping.Exited(); });
  Ping.Stop();
  std::string Neigh = Namespace.Output("ip neigh show 10.77.0.2");
  EXPECT_NE(Neigh.find(host::ToString(kNicMac)), std::string::npos) << "ip neigh: " << Neigh;
  if (Sh("command -v arping") == 0) {
    // arping needs real replies to succeed.
    realpeer::Process Arping;
    ASSERT_TRUE(Arping.Start(Namespace, "arping", "arping -c 1 -w 3 -I " + LinuxSide + " 10.77.0.2", Why)) << Why;
    int Answered = -1;
    Run(5000, [&] { return Arping.Exited(&Answered); });
    EXPECT_EQ(Answered, 0) << "arping got no reply: " << Arping.Log();
  }

  // The stand-in asks for Linux's address.
  std::string LinuxMac = Namespace.Output("cat /sys/class/net/" + LinuxSide + "/address");
  LinuxMac = LinuxMac.substr(0, 17);
  Counter Done;
  NewCounter(Done);
  host::Ipv4Address Target = {10, 77, 0, 1};
  EFI_MAC_ADDRESS Mac = {};
  EFI_STATUS Status = Arp->Request(Arp, Target.data(), Done.Event, &Mac);
  ASSERT_TRUE(Status == EFI_NOT_READY || Status == EFI_SUCCESS);
  ASSERT_TRUE(Run(5000, [&] { return Done.Count > 0; })) << "no answer from Linux";
  host::MacAddress Got;
  std::memcpy(Got.data(), Mac.Addr, 6);
  EXPECT_EQ(host::ToString(Got), LinuxMac);
}

INSTANTIATE_TEST_SUITE_P(Backends, RealPeerTest, ::testing::Values(Backend::Tap, Backend::PacketSocket),
                         [](const ::testing::TestParamInfo<Backend> &Info) { return Info.param == Backend::Tap ? "Tap" : "PacketSocket"; });

}  // namespace
}  // namespace linktest
