// quorlin-host's address configuration as a user sees it: --static and the
// setup form write the controller's configuration through the driver, the
// variable store file keeps it, and the next run comes up with it before
// any DHCP (a DHCP server on the wire that would hand out another address).
#include <gtest/gtest.h>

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
  EXPECT_NE(R.Out.find("reply from 10.0.0.3: bytes=3000 seq=3\n"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("3 sent, 3 received\n"), std::string::npos) << R.Out;
}

TEST(QhostOptionTest, BadOptionsAreRefused) {
  const std::vector<std::vector<std::string>> Bad = {
      {"--nic", "wire", "--static", "10.0.0.5"},
      {"--nic", "wire", "--static", "10.0.0.5/33"},
      {"--nic", "wire", "--static", "224.0.0.5/24"},
      {"--nic", "wire", "--static", "10.0.0.5/24,gw=10.0.0"},
      {"--nic", "wire", "--static", "10.0.0.0/24"},    // the subnet's own address
      {"--nic", "wire", "--static", "10.0.0.255/24"},  // its broadcast address
      {"--nic", "wire", "--static", "10.0.0.5/24,gw=10.1.0.1"},  // not a neighbour
      {"--nic", "wire", "--static", "10.0.0.5/24,gw=10.0.0.5"},  // ourselves
      {"--nic", "wire", "--dhcp-server", "10.0.0.0/24"},
      {"--nic", "wire", "--static", "10.0.0.5/24,dns=10.0.0.1+"},
      {"--nic", "wire", "--static", "10.0.0.5/24,mtu=9000"},
      {"--nic", "wire", "--static", "10.0.0.5/24", "--dhcp"},
      {"--nic", "wire", "--vars", ""},
      {"--nic", "wire", "--form-save"},
      {"--nic", "wire", "--form", "--form-set", "=1"},
      {"--nic", "wire", "--form", "--form-set", "Configured"},
      {"--nic", "wire", "--dhcp-server", "10.0.0.1/30"},
      {"--nic", "wire", "--dhcp-server", "10.0.0.1/24,router=1.2.3"},
      {"--nic", "tap:q0", "--dhcp-server", "10.0.0.1/24"},
      {"--nic", "wire", "--wire-peer", "10.0.0.50,pings=x"},
      {"--nic", "wire", "--wire-peer", "10.0.0.50,big=0"},
      {"--nic", "wire", "--wire-peer", "10.0.0.50,udp=70000"},
      {"--nic", "wire", "--wire-peer", "nobody"},
      {"--nic", "wire", "--udp-echo", "7"},  // no address would ever come
      {"--nic", "wire", "--ping", "10.0.0.1"},
  };
  for (const auto &Args : Bad) {
    RunResult R = RunHost(Args);
    EXPECT_EQ(R.Exit, 2) << Args.back() << "\n" << R.Err;
    EXPECT_NE(R.Err.find("usage:"), std::string::npos) << R.Err;
  }
}

TEST_F(QhostConfigTest, DamagedStoreIsReplaced) {
  FILE *F = fopen(Vars.c_str(), "wb");
  ASSERT_NE(F, nullptr);
  fputs("HVARSTO1 not a variable store at all", F);
  fclose(F);
  RunResult First = RunHost({"--nic", "wire", "--vars", Vars, "--static", "10.0.0.5/24", "--show"});
  EXPECT_CLEAN(First);
  EXPECT_NE(First.Err.find("quorlin-host: warning: "), std::string::npos) << First.Err;
  RunResult Second = Restart();
  EXPECT_CLEAN(Second);
  EXPECT_EQ(Second.Err.find("warning"), std::string::npos) << Second.Err;
  EXPECT_NE(Second.Out.find("policy static\n  address 10.0.0.5/24"), std::string::npos) << Second.Out;
}

TEST(QhostVarsTest, UnwritableStoreIsAnError) {
  RunResult R = RunHost({"--nic", "wire", "--vars", "/nonexistent-dir/vars", "--static", "10.0.0.5/24"});
  EXPECT_NE(R.Exit, 0) << R.Out << R.Err;
  EXPECT_NE(R.Err.find("/nonexistent-dir/vars"), std::string::npos) << R.Err;
}

}  // namespace
