// quorlin-host's address configuration as a user sees it: --static and the
// setup form write the controller's configuration through the driver, the
// variable store file keeps it, and the next run comes up with it before
// any DHCP (a DHCP server on the wire that would hand out another address).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/qhost/QhostRunner.h"

namespace {

using qhost_test::RunHost;
using qhost_test::RunResult;

size_t Count(const std::string &Text, const std::string &What) {
  size_t N = 0;
  for (size_t At = Text.find(What); At != std::string::npos; At = Text.find(What, At + 1)) {
    N++;
  }
  return N;
}

#define EXPECT_CLEAN(R)                                                     \
  do {                                                                      \
    EXPECT_EQ((R).Exit, 0) << (R).Out << (R).Err;                           \
    EXPECT_NE((R).Err.find("0 leaks, 0 violations"), std::string::npos) << (R).Err; \
  } while (0)

class QhostConfigTest : public ::testing::Test {
 protected:
  void TearDown() override { std::remove(Vars.c_str()); }
  // The restart: a DHCP server is on the wire and the DHCPv4 driver runs,
  // so a lost static configuration would show up as the server's address.
  RunResult Restart(std::vector<std::string> Extra = {}) {
    std::vector<std::string> Args = {"--nic", "wire", "--vars", Vars, "--dhcp-server", "10.0.0.1/24", "--show", "--for", "3"};
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    return RunHost(Args);
  }
  std::string Vars = qhost_test::TempPath("vars");
};

struct StaticCase {
  const char *Option;
  const char *Expected;  // the --show block
};

TEST_F(QhostConfigTest, StaticConfigurationSurvivesRestart) {
  const StaticCase Cases[] = {
      {"10.0.0.5/24,gw=10.0.0.1,dns=10.0.0.8+10.0.0.9",
       "address 10.0.0.5/24 gateway 10.0.0.1\n"
       "interface eth0 mac 02:51:52:4c:00:01 policy static\n"
       "  address 10.0.0.5/24 mask 255.255.255.0\n"
       "  route 10.0.0.0/24 gateway 0.0.0.0\n"
       "  route 0.0.0.0/0 gateway 10.0.0.1\n"
       "  dns 10.0.0.8\n"
       "  dns 10.0.0.9\n"},
      // Replacing it with one without gateway and DNS servers clears those.
      {"10.0.0.77/25",
       "address 10.0.0.77/25 gateway 0.0.0.0\n"
       "interface eth0 mac 02:51:52:4c:00:01 policy static\n"
       "  address 10.0.0.77/25 mask 255.255.255.128\n"
       "  route 10.0.0.0/25 gateway 0.0.0.0\n"
       "  dns none\n"},
  };
  for (const StaticCase &C : Cases) {
    SCOPED_TRACE(C.Option);
    RunResult First = RunHost({"--nic", "wire", "--vars", Vars, "--static", C.Option, "--show"});
    EXPECT_CLEAN(First);
    EXPECT_NE(First.Out.find(C.Expected), std::string::npos) << First.Out;

    RunResult Second = Restart();
    EXPECT_CLEAN(Second);
    EXPECT_NE(Second.Out.find(C.Expected), std::string::npos) << Second.Out;
    EXPECT_EQ(Count(Second.Out, "address "), 2u) << "one address line and one in --show: " << Second.Out;
  }
#ifdef FW_VARS_PATH
  // fw-vars reads the record the driver wrote, and deleting it leaves the
  // next run with the driver's default (the DHCP policy: the server's lease,
  // not the stored address).
  int Exit = -1;
  std::string Shown = qhost_test::Output(std::string(FW_VARS_PATH) + " " + Vars + " show 0251524C0001", &Exit);
  EXPECT_EQ(Exit, 0) << Shown;
  EXPECT_NE(Shown.find("checksum 0x"), std::string::npos) << Shown;
  EXPECT_NE(Shown.find(" good, 2 entries\n    policy static\n    manual address 10.0.0.77/25\n"), std::string::npos)
      << Shown;
  EXPECT_EQ(qhost_test::Sh(std::string(FW_VARS_PATH) + " " + Vars + " delete 0251524C0001"), 0);
  RunResult Unconfigured = Restart();
  EXPECT_CLEAN(Unconfigured);
  EXPECT_EQ(Unconfigured.Out.find("10.0.0.77"), std::string::npos) << Unconfigured.Out;
  EXPECT_NE(Unconfigured.Out.find("policy dhcp\n  address 10.0.0.100/24"), std::string::npos) << Unconfigured.Out;
#endif
  // Back to DHCP: the lease, and the policy is kept for the next run.
  RunResult Dhcp = Restart({"--dhcp"});
  EXPECT_CLEAN(Dhcp);
  EXPECT_NE(Dhcp.Out.find("address 10.0.0.100/24 gateway 0.0.0.0\ninterface eth0 mac 02:51:52:4c:00:01 policy dhcp\n"),
            std::string::npos)
      << Dhcp.Out;
  RunResult Again = Restart();
  EXPECT_CLEAN(Again);
  EXPECT_NE(Again.Out.find("policy dhcp\n  address 10.0.0.100/24"), std::string::npos) << Again.Out;
}

TEST_F(QhostConfigTest, FormSetsStaticAndItIsKept) {
  RunResult Form = RunHost({"--nic", "wire", "--vars", Vars, "--form", "--form-set", "Configured=1", "--form-set",
                        "Enable DHCP=0", "--form-set", "Local IP Address=192.168.10.12", "--form-set",
                        "Local NetMask=255.255.255.0", "--form-set", "260=192.168.10.1",  // by question id
                        "--form-set", "Local DNS Servers=192.168.10.8 192.168.10.9", "--form-save", "--show"});
  EXPECT_CLEAN(Form);
  const std::string Before =
      "form IPv4 Network Configuration (MAC:0251524C0001)\n"
      "IPv4 Network Configuration\n"
      "==  ==\n"
      "[ ] Configured\n"
      "\n"
      "> Save Changes and Exit\n";
  const std::string After =
      "[X] Configured\n"
      "[ ] Enable DHCP\n"
      "Local IP Address: \"192.168.10.12\"\n"
      "Local NetMask: \"255.255.255.0\"\n"
      "Local Gateway: \"192.168.10.1\"\n"
      "Local DNS Servers: \"192.168.10.8 192.168.10.9\"\n";
  const std::string Applied =
      "form saved\n"
      "address 192.168.10.12/24 gateway 192.168.10.1\n"
      "interface eth0 mac 02:51:52:4c:00:01 policy static\n"
      "  address 192.168.10.12/24 mask 255.255.255.0\n"
      "  route 192.168.10.0/24 gateway 0.0.0.0\n"
      "  route 0.0.0.0/0 gateway 192.168.10.1\n"
      "  dns 192.168.10.8\n"
      "  dns 192.168.10.9\n";
  EXPECT_NE(Form.Out.find(Before), std::string::npos) << Form.Out;
  EXPECT_NE(Form.Out.find(After), std::string::npos) << Form.Out;
  EXPECT_NE(Form.Out.find(Applied), std::string::npos) << Form.Out;

  RunResult Second = Restart({"--form"});
  EXPECT_CLEAN(Second);
  EXPECT_NE(Second.Out.find(Applied.substr(Applied.find('\n') + 1)), std::string::npos) << Second.Out;
  // The form reads the stored configuration back.
  EXPECT_NE(Second.Out.find(After), std::string::npos) << Second.Out;
}

TEST_F(QhostConfigTest, FormRefusesBadFieldsAndStoresNothing) {
  const std::vector<std::string> Bad = {"Local IP Address=10.0.0.300", "Local IP Address=224.0.0.1",
                                        "Local NetMask=255.0.255.0", "Local Gateway=gateway", "No Such Question=1",
                                        "Local DNS Servers=10.0.0.1 x"};
  for (const std::string &Set : Bad) {
    SCOPED_TRACE(Set);
    RunResult R = RunHost({"--nic", "wire", "--vars", Vars, "--form", "--form-set", "Configured=1", "--form-set",
                       "Enable DHCP=0", "--form-set", Set, "--form-save"});
    EXPECT_EQ(R.Exit, 1) << R.Out << R.Err;
    EXPECT_NE(R.Err.find("quorlin-host: form: "), std::string::npos) << R.Err;
    EXPECT_EQ(R.Out.find("form saved"), std::string::npos) << R.Out;
    EXPECT_NE(R.Err.find("0 leaks, 0 violations"), std::string::npos) << R.Err;
  }
  RunResult After = Restart();
  EXPECT_CLEAN(After);
  EXPECT_NE(After.Out.find("policy dhcp"), std::string::npos) << After.Out;
}

TEST(QhostDefaultAddressTest, PingFromTheConfiguredAddress) {
  // No --station: the ping goes from controller 0's static address.
  RunResult R = RunHost({"--nic", "wire", "--static", "10.0.0.2/24", "--nic", "wire", "--static", "10.0.0.3/24", "--ping",
                     "10.0.0.3,count=3,size=3000,interval=10"});
  EXPECT_CLEAN(R);
  EXPECT_NE(R.Out.find("address 10.0.0.2/24 gateway 0.0.0.0\n"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("reply from 10.0.0.3: bytes=3000 seq=3 time="), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("--- 10.0.0.3 ping statistics ---\n3 sent, 3 received, 0% loss, rtt min/avg/max = "),
            std::string::npos)
      << R.Out;
}

TEST_F(QhostConfigTest, DamagedStoreIsReplaced) {
  FILE *F = fopen(Vars.c_str(), "wb");
  ASSERT_NE(F, nullptr);
  fputs("HVARSTO1 not a variable store at all", F);
  fclose(F);
  RunResult First = RunHost({"--nic", "wire", "--vars", Vars, "--static", "10.0.0.5/24", "--show"});
  EXPECT_CLEAN(First);
  EXPECT_NE(First.Err.find("quorlin-host: warning: "), std::string::npos) << First.Err;
  // Kept aside, not written over: what may still be recovered stays.
  EXPECT_NE(First.Err.find("kept as " + Vars + ".bad"), std::string::npos) << First.Err;
  EXPECT_EQ(qhost_test::ReadFile(Vars + ".bad"), "HVARSTO1 not a variable store at all");
  std::remove((Vars + ".bad").c_str());
  RunResult Second = Restart();
  EXPECT_CLEAN(Second);
  EXPECT_EQ(Second.Err.find("warning"), std::string::npos) << Second.Err;
  EXPECT_NE(Second.Out.find("policy static\n  address 10.0.0.5/24"), std::string::npos) << Second.Out;
}

// A store path that cannot be used fails the run at once, with one line
// that names the path and the cause, before any controller is touched.
TEST(QhostVarsTest, UnusableStoreFailsAtOnceWithOneMessage) {
  std::string Folder = qhost_test::TempPath("folder");
  ASSERT_EQ(qhost_test::Sh("mkdir " + Folder), 0);
  const struct {
    std::string Path;
    const char *Cause;
  } Cases[] = {
      {Folder, "it is a folder"},
      {"/nonexistent-dir/vars", "No such file or directory"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Path);
    RunResult R = RunHost({"--nic", "wire", "--vars", C.Path, "--static", "10.0.0.5/24"});
    EXPECT_EQ(R.Exit, 1) << R.Out << R.Err;
    EXPECT_EQ(R.Out.find("ready"), std::string::npos) << R.Out;
    EXPECT_EQ(Count(R.Err, C.Path), 1u) << R.Err;
    EXPECT_NE(R.Err.find(C.Cause), std::string::npos) << R.Err;
  }
  qhost_test::Sh("rmdir " + Folder);
}

TEST(QhostPcapTest, CaptureThatCannotBeWrittenFailsTheRun) {
  const struct {
    const char *Path;
    const char *Cause;
  } Cases[] = {
      {"/nonexistent-dir/x.pcap", "cannot write the capture /nonexistent-dir/x.pcap: No such file or directory"},
      {"/dev/full", "cannot write the capture /dev/full: No space left on device"},
  };
  for (const auto &C : Cases) {
    RunResult R = RunHost({"--nic", "wire", "--static", "10.0.0.5/24", "--pcap", C.Path});
    EXPECT_EQ(R.Exit, 1) << R.Out << R.Err;
    EXPECT_NE(R.Err.find(C.Cause), std::string::npos) << R.Err;
  }
  // The disk fills during the run (a file size limit of 1 KiB): the run
  // says the capture is short instead of ending as if it were whole.
  std::string Pcap = qhost_test::TempPath("short.pcap");
  int Exit = -1;
  std::string Text = qhost_test::Output("trap '' XFSZ; ulimit -f 2; exec " QUORLIN_HOST_PATH
                                        " --nic wire --dhcp-server 10.0.0.1/24 --dhcp --wire-peer 10.0.0.50,pings=3,big=4000"
                                        " --pcap " + Pcap, &Exit);
  std::remove(Pcap.c_str());
  EXPECT_EQ(Exit, 1) << Text;
  EXPECT_NE(Text.find("quorlin-host: the capture " + Pcap + " is incomplete: a frame could not be written\n"),
            std::string::npos)
      << Text;
}

// The conventions: help on stdout with exit 0, the version from the build,
// an option error on stderr with exit 2.
TEST(QhostCommandLineTest, HelpVersionAndUsage) {
  RunResult Help = RunHost({"--help"});
  EXPECT_EQ(Help.Exit, 0);
  EXPECT_EQ(Help.Out.rfind("Usage: quorlin-host", 0), 0u) << Help.Out;
  EXPECT_EQ(Help.Err, "");
  RunResult Version = RunHost({"--version"});
  EXPECT_EQ(Version.Exit, 0);
  EXPECT_NE(Version.Out.find("(commit "), std::string::npos) << Version.Out;
  RunResult Bad = RunHost({"--nic", "wire", "--static", "10.0.0.5/33"});
  EXPECT_EQ(Bad.Exit, 2);
  EXPECT_EQ(Bad.Out, "");
  EXPECT_NE(Bad.Err.find("quorlin-host: bad --static address: 10.0.0.5/33\nusage:"), std::string::npos) << Bad.Err;
}

// A wait that can take long says what it waits for and gives up on --timeout.
TEST(QhostWaitTest, DhcpWithoutServerGivesUpOnTimeout) {
  auto Start = std::chrono::steady_clock::now();
  RunResult R = RunHost({"--nic", "wire", "--dhcp", "--timeout", "1"});
  double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  EXPECT_EQ(R.Exit, 1) << R.Out << R.Err;
  EXPECT_LT(Seconds, 10.0);
  EXPECT_NE(R.Err.find("quorlin-host: wire0: waiting for a DHCP lease (up to 1 s)\n"), std::string::npos) << R.Err;
  EXPECT_NE(R.Err.find("quorlin-host: wire0: no address: no DHCP lease within 1 s (Time out)\n"), std::string::npos)
      << R.Err;
  EXPECT_NE(R.Err.find("0 leaks, 0 violations"), std::string::npos) << R.Err;
}

// Errors name the cause in words, then the status.
TEST(QhostWaitTest, PingWithoutRouteOrNeighbourSaysSo) {
  RunResult R = RunHost({"--nic", "wire", "--station", "10.0.0.2/24", "--ping", "192.168.5.5,count=1"});
  EXPECT_EQ(R.Exit, 1);
  EXPECT_NE(R.Err.find("quorlin-host: ping 192.168.5.5 transmit: no route to the host (Not Found)\n"),
            std::string::npos)
      << R.Err;
  EXPECT_NE(R.Out.find("1 sent, 0 received, 100% loss\n"), std::string::npos) << R.Out;
  // On the subnet but nobody there (virtual time: the ARP retries pass at once).
  RunResult Gone = RunHost({"--nic", "wire", "--dhcp-server", "10.0.0.1/24", "--dhcp", "--ping", "10.0.0.9,count=4"});
  EXPECT_EQ(Gone.Exit, 1);
  EXPECT_NE(Gone.Err.find("quorlin-host: ping 10.0.0.9 delivery: host unreachable: no ARP reply from the next hop (No "
                          "mapping)\n"),
            std::string::npos)
      << Gone.Err;
}

// A ping cut short by --for reports what it did, not zeros, and (like ping
// with a count and a deadline) fails when fewer replies came than asked for.
TEST(QhostWaitTest, PingStoppedEarlyReportsWhatItDid) {
  RunResult R = RunHost({"--nic", "wire", "--station", "10.0.0.2/24", "--nic", "wire", "--station", "10.0.0.3/24",
                         "--ping", "10.0.0.3,count=1000,interval=50", "--for", "1"});
  size_t At = R.Out.find("--- 10.0.0.3 ping statistics ---\n");
  ASSERT_NE(At, std::string::npos) << R.Out;
  unsigned Sent = 0, Received = 0;
  ASSERT_EQ(sscanf(R.Out.c_str() + At, "--- 10.0.0.3 ping statistics ---\n%u sent, %u received", &Sent, &Received), 2)
      << R.Out;
  EXPECT_GE(Sent, 10u) << R.Out;
  EXPECT_LE(Sent, 21u) << R.Out;
  EXPECT_GE(Received + 1, Sent) << "at most the last request still out: " << R.Out;
  EXPECT_EQ(R.Exit, 1) << "fewer replies than the count asked for: " << R.Out;
  EXPECT_NE(R.Err.find("0 leaks, 0 violations"), std::string::npos) << R.Err;
}

// --show lists each station's routes and the controller's ARP cache, here
// at the end of a ping run (the stations never get a default address).
TEST(QhostShowTest, StationRoutesAndArpCache) {
  RunResult R = RunHost({"--nic", "wire", "--station", "10.0.0.2/24,gw=10.0.0.1", "--nic", "wire", "--station",
                         "10.0.0.3/24", "--ping", "10.0.0.3,count=2,interval=10", "--show"});
  EXPECT_CLEAN(R);
  EXPECT_NE(R.Out.find("station 10.0.0.2/24\n"
                       "  route 10.0.0.0/24 gateway 0.0.0.0\n"
                       "  route 0.0.0.0/0 gateway 10.0.0.1\n"
                       "  arp 10.0.0.3 at 02:51:52:4c:00:02 dynamic\n"),
            std::string::npos)
      << R.Out;
  EXPECT_NE(R.Out.find("station 10.0.0.3/24\n"
                       "  route 10.0.0.0/24 gateway 0.0.0.0\n"
                       "  arp 10.0.0.2 at 02:51:52:4c:00:01 dynamic\n"),
            std::string::npos)
      << R.Out;
}

// --stats: the service's counters like netstat -s, drops under their
// reasons. The second controller is on another subnet of the same wire, so
// the first one's DHCP broadcasts reach it and are not for it.
TEST(QhostStatsTest, CountersAndDropReasons) {
  RunResult R = RunHost({"--nic", "wire", "--dhcp-server", "10.0.0.1/24", "--dhcp", "--wire-peer",
                         "10.0.0.50,pings=2,big=4000", "--nic", "wire", "--static", "10.9.0.1/24", "--stats"});
  EXPECT_CLEAN(R);
  EXPECT_NE(R.Out.find("Ip (wire0):\n"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("    3 fragments received\n    1 datagrams reassembled\n"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("    2 echo requests answered\n"), std::string::npos) << R.Out;
  size_t Second = R.Out.find("Ip (wire1):\n");
  ASSERT_NE(Second, std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find(" dropped:\n        2 not for this host\n", Second), std::string::npos) << R.Out;
  // The link drivers' blocks follow each controller's: the peer's ARP
  // request was answered, and MNP passed frames to more than one child.
  size_t Mnp = R.Out.find("Mnp (wire0):\n"), Arp = R.Out.find("Arp (wire0):\n");
  ASSERT_NE(Mnp, std::string::npos) << R.Out;
  ASSERT_NE(Arp, std::string::npos) << R.Out;
  EXPECT_LT(Mnp, Arp);
  EXPECT_LT(Arp, Second);
  EXPECT_NE(R.Out.find("    1 requests answered\n", Arp), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("Mnp (wire1):\n", Second), std::string::npos) << R.Out;
}

// The demo server's settings reach the wire: the lease time, the boot file
// and next server, and (with a short lease) the renewal.
TEST(QhostDhcpServerTest, LeaseTimeAndBootFileReachTheClient) {
  RunResult R = RunHost({"--nic", "wire", "--dhcp-server", "10.0.0.1/24,lease=3600,pool=2,file=boot/bootaa64.efi,next-server=10.0.0.2",
                         "--dhcp"});
  EXPECT_CLEAN(R);
  EXPECT_NE(R.Out.find("dhcp-server ack 10.0.0.100 lease 3600 s file boot/bootaa64.efi next-server 10.0.0.2\n"),
            std::string::npos)
      << R.Out;
}

}  // namespace
