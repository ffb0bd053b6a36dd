// quorlin-host against the real Linux stack: a network namespace with a
// TAP device whose Linux side has 10.79.0.1/24; quorlin-host runs in the
// namespace on the TAP with station 10.79.0.2/24 and a UDP echo on port 7.
// Linux pings it (with fragmentation and reassembly both ways), sends UDP
// datagrams of every interesting size and checks they come back unchanged,
// and quorlin-host pings Linux. Each run must end with no leak. Needs
// root, iproute2, network namespaces and /dev/net/tun; skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/qhost/QhostRunner.h"
#include "tests/support/RealPeer.h"

namespace {

using qhost_test::ReadFile;
using qhost_test::Runner;

const char *kUdpClient = R"PY(
import socket, sys
sizes = [int(s) for s in sys.argv[1].split(',')]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
s.settimeout(3)
bad = 0
for n in sizes:
    data = bytes((i * 7 + n) & 0xff for i in range(n))
    ok = False
    for attempt in range(3):
        s.sendto(data, ('10.79.0.2', 7))
        try:
            got, peer = s.recvfrom(70000)
        except socket.timeout:
            continue
        ok = got == data and peer == ('10.79.0.2', 7)
        break
    print('size %d %s' % (n, 'ok' if ok else 'FAILED'))
    bad += 0 if ok else 1
sys.exit(1 if bad else 0)
)PY";

class LinuxPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Skip = realpeer::Missing();
    Namespace = std::make_unique<realpeer::Namespace>();
    if (!Skip.empty() || !Namespace->Create("qip4s", Skip)) {
      return;
    }
    Ns = Namespace->Name();
    // A persistent TAP device in the namespace, configured on the Linux
    // side; quorlin-host attaches to it.
    Namespace->AddTap("qh0", "10.79.0.1/24", Skip);
  }
  static void TearDownTestSuite() {
    Namespace.reset();
    Ns.clear();
  }
  void SetUp() override {
    if (!Skip.empty()) {
      GTEST_SKIP() << Skip;
    }
  }
  static int InNs(const std::string &Command) { return Namespace->Run(Command); }
  static std::string OutNs(const std::string &Command, int *Exit = nullptr) { return Namespace->Output(Command, Exit, true); }

  // A runner on the TAP with the station and the echo; waits until it is up.
  void StartServer(Runner &R) {
    ASSERT_TRUE(R.Start({"--nic", "tap:qh0,mac=02:00:00:79:00:02", "--station", "10.79.0.2/24", "--udp-echo",
                             "7", "--for", "300"}, Ns));
    ASSERT_TRUE(R.WaitFor("address 10.79.0.2/24", 20000)) << R.Stdout() << R.Stderr();
    EXPECT_NE(R.Stdout().find("ready qh0 02:00:00:79:00:02"), std::string::npos) << R.Stdout();
  }
  void ExpectCleanEnd(Runner &R, int Exit) {
    EXPECT_EQ(Exit, 0) << R.Stdout() << R.Stderr();
    EXPECT_NE(R.Stderr().find("0 leaks, 0 violations"), std::string::npos) << R.Stderr();
  }

  static std::unique_ptr<realpeer::Namespace> Namespace;
  static std::string Ns;
  static std::string Skip;
};
std::unique_ptr<realpeer::Namespace> LinuxPeerTest::Namespace;
std::string LinuxPeerTest::Ns;
std::string LinuxPeerTest::Skip;

TEST_F(LinuxPeerTest, LinuxPingsAndEchoesUdpThroughFragmentation) {
  Runner R;
  StartServer(R);
  if (HasFatalFailure()) {
    return;
  }
  // Pings of the default size, and ones that are fragmented both ways.
  for (const char *Size : {"56", "8000", "65000"}) {
    int Exit = -1;
    std::string Text = OutNs(std::string("ping -c 3 -i 0.2 -W 5 -s ") + Size + " 10.79.0.2", &Exit);
    EXPECT_EQ(Exit, 0) << "ping -s " << Size << ":\n" << Text;
    EXPECT_NE(Text.find("3 packets transmitted, 3 received"), std::string::npos) << Text;
  }
  // UDP datagrams of every size that matters come back unchanged.
  std::string Script = "/tmp/quorlin-udp-" + std::to_string(getpid()) + ".py";
  {
    std::ofstream F(Script);
    F << kUdpClient;
  }
  int Exit = -1;
  std::string Text = OutNs("python3 " + Script + " 1,1472,1473,8000,65507", &Exit);
  unlink(Script.c_str());
  EXPECT_EQ(Exit, 0) << Text;
  for (const char *Size : {"1", "1472", "1473", "8000", "65507"}) {
    EXPECT_NE(Text.find(std::string("size ") + Size + " ok"), std::string::npos) << Text;
  }
  ExpectCleanEnd(R, R.Finish(true));
}

// The reassembly soak in small: hand-built fragments, shuffled, some twice,
// identifications reused all the time and some datagrams left incomplete,
// without a UDP checksum so that a datagram reassembled from pieces of two
// would come back altered. Every complete datagram comes back unchanged.
TEST_F(LinuxPeerTest, FragmentsWithReusedIdentificationsNeverComeBackMixed) {
  Runner R;
  StartServer(R);
  if (HasFatalFailure()) {
    return;
  }
  int Exit = -1;
  std::string Text = OutNs(std::string("python3 ") + SOURCE_DIR + "/scripts/soak-reassembly-peer.py --local 10.79.0.1 "
                           "--remote 10.79.0.2 --count 300 --ids 32 --incomplete 0.03 --no-udp-checksum "
                           "--min-delivered 0.99",
                           &Exit);
  EXPECT_EQ(Exit, 0) << Text;
  EXPECT_NE(Text.find(" 0 altered, "), std::string::npos) << Text;
  ExpectCleanEnd(R, R.Finish(true));
}

TEST_F(LinuxPeerTest, QuorlinPingsLinuxAndGetsEveryReply) {
  for (const char *Size : {"56", "8000"}) {
    Runner R;
    ASSERT_TRUE(R.Start({"--nic", "tap:qh0", "--station", "10.79.0.2/24", "--ping",
                             std::string("10.79.0.1,count=5,interval=200,size=") + Size}, Ns));
    int Exit = R.Finish(false, 30000);
    std::string Out = R.Stdout();
    EXPECT_NE(Out.find("5 sent, 5 received"), std::string::npos) << Out << R.Stderr();
    for (int Seq = 1; Seq <= 5; Seq++) {
      std::string Line = std::string("reply from 10.79.0.1: bytes=") + Size + " seq=" + std::to_string(Seq);
      EXPECT_NE(Out.find(Line), std::string::npos) << Out;
    }
    ExpectCleanEnd(R, Exit);
  }
}

// The runner itself, without root: two controllers on its virtual wire,
// one pinging the other, and the option checks.
TEST(QuorlinHostTest, PingAcrossTheVirtualWireAndOptionErrors) {
  Runner R;
  ASSERT_TRUE(R.Start({"--nic", "wire", "--station", "10.0.0.2/24", "--nic", "wire", "--station", "10.0.0.3/24",
                           "--ping", "10.0.0.3,count=3,size=4000,interval=50"}, ""));
  int Exit = R.Finish(false, 30000);
  EXPECT_EQ(Exit, 0) << R.Stdout() << R.Stderr();
  std::string Out = R.Stdout();
  EXPECT_NE(Out.find("ready wire0 02:51:52:4c:00:01\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find("address 10.0.0.3/24\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find("reply from 10.0.0.3: bytes=4000 seq=3 time="), std::string::npos) << Out;
  EXPECT_NE(Out.find("3 sent, 3 received, 0% loss, rtt min/avg/max = "), std::string::npos) << Out;
  EXPECT_NE(R.Stderr().find("0 leaks, 0 violations"), std::string::npos) << R.Stderr();

  for (std::vector<std::string> Bad : {std::vector<std::string>{"--nic", "tap:"},
                                       {"--nic", "wire", "--station", "10.0.0.2/33"},
                                       {"--nic", "wire", "--udp-echo", "7"},
                                       {"--nic", "wire", "--station", "10.0.0.2/24", "--join", "10.0.0.1"},
                                       {"--bogus"}}) {
    Runner B;
    ASSERT_TRUE(B.Start(Bad, ""));
    EXPECT_EQ(B.Finish(false), 2) << Bad.back();
    EXPECT_NE(B.Stderr().find("usage:"), std::string::npos);
  }
}

}  // namespace
