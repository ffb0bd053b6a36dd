// The UDPv4 driver against the Linux stack over a TAP device in a network
// namespace: a Python UDP echo in the namespace answers the child's
// datagrams (small, 8000 and 65507 bytes, so fragmented both ways and
// reassembled by both stacks), Linux sends to a listening child, and a
// Linux socket tied to a port no child has hears "connection refused" (our
// ICMP port unreachable). Needs root, network namespaces, /dev/net/tun and
// python3; skipped with the reason where the machine lacks them.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/devices/HostLinks.h"
#include "tests/udp4/Udp4Fixture.h"

namespace udp4test {
namespace {

int Sh(const std::string &Command) {
  int Status = std::system((Command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

// Starts Command in the background; its standard output goes to OutPath.
pid_t Spawn(const std::string &Command, const std::string &OutPath) {
  pid_t Child = fork();
  if (Child == 0) {
    execl("/bin/sh", "sh", "-c", ("exec " + Command + " >" + OutPath + " 2>&1").c_str(), (char *)nullptr);
    _exit(127);
  }
  return Child;
}

const char *const kPattern = "bytes((i * 7 + (i >> 8)) & 255 for i in range(n))";

class Udp4LinuxTest : public Udp4Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root for network namespaces";
    }
    if (Sh("command -v ip") != 0 || Sh("command -v python3") != 0) {
      GTEST_SKIP() << "needs ip (iproute2) and python3";
    }
    static int Runs = 0;
    Tag = std::to_string(getpid() % 100000) + "x" + std::to_string(Runs++ % 10);
    Ns = "qudp" + Tag;
    if (Sh("ip netns add " + Ns) != 0) {
      Ns.clear();
      GTEST_SKIP() << "cannot create a network namespace here";
    }
    std::string Error;
    std::string TapName = "qut" + Tag;
    auto Tap = host::TapLink::Open(TapName, &Error);
    if (!Tap) {
      GTEST_SKIP() << "no TAP device: " << Error;
    }
    ASSERT_EQ(Sh("ip link set " + TapName + " netns " + Ns), 0);
    InNs("ip link set lo up");
    ASSERT_EQ(InNs("ip addr add 10.0.0.9/24 dev " + TapName), 0);
    ASSERT_EQ(InNs("ip link set " + TapName + " up"), 0);
    NicPort = Tap;
    Udp4Test::SetUp();
  }
  void TearDown() override {
    for (pid_t Child : Children) {
      kill(Child, SIGKILL);
      waitpid(Child, nullptr, 0);
    }
    if (!Ns.empty()) {
      Udp4Test::TearDown();
      Sh("ip netns del " + Ns);
    }
  }
  int InNs(const std::string &Command) { return Sh("ip netns exec " + Ns + " " + Command); }
  pid_t SpawnInNs(const std::string &Python, const std::string &OutPath) {
    pid_t Child = Spawn("ip netns exec " + Ns + " python3 -c \"" + Python + "\"", OutPath);
    Children.push_back(Child);
    return Child;
  }
  // Drives virtual time from the wall clock until Done or the time is up.
  template <typename Until>
  bool RunUntil(int Milliseconds, Until Done) {
    auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
    while (std::chrono::steady_clock::now() < End) {
      P.Advance(2);
      if (Done()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  bool Exited(pid_t Child, int *Status) { return waitpid(Child, Status, WNOHANG) == Child; }
  std::string Slurp(const std::string &Path) {
    std::string Text;
    FILE *F = fopen(Path.c_str(), "r");
    if (F != nullptr) {
      char Buffer[256];
      while (fgets(Buffer, sizeof(Buffer), F) != nullptr) Text += Buffer;
      fclose(F);
    }
    return Text;
  }

  std::string Tag, Ns;
  std::vector<pid_t> Children;
};

TEST_F(Udp4LinuxTest, EchoThroughLinuxSmallAndFragmented) {
  std::string Out = "/tmp/udp4-echo-" + Tag + ".log";
  SpawnInNs(
      "import socket\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)\n"
      "s.bind(('10.0.0.9', 7000))\n"
      "print('ready', flush=True)\n"
      "while True:\n"
      "    d, a = s.recvfrom(65535)\n"
      "    s.sendto(d, a)\n",
      Out);
  ASSERT_TRUE(RunUntil(5000, [&] { return Slurp(Out).find("ready") != std::string::npos; })) << Slurp(Out);
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  EFI_UDP4_CONFIG_DATA C = Station(0, "10.0.0.9", 7000);
  ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  for (size_t Size : {100u, 8000u, 65507u}) {
    Token Rx, Tx;
    ASSERT_EQ(Udp->Receive(Udp, &Rx.T), EFI_SUCCESS);
    Tx.SetTransmit(Pattern(Size), 3);
    ASSERT_EQ(Udp->Transmit(Udp, &Tx.T), EFI_SUCCESS);
    ASSERT_TRUE(RunUntil(5000, [&] { return Rx.T.Status != EFI_NOT_READY; })) << Size << " bytes: no echo";
    EXPECT_EQ(Tx.T.Status, EFI_SUCCESS);
    ASSERT_EQ(Rx.T.Status, EFI_SUCCESS) << Size << " bytes";
    EXPECT_EQ(Rx.T.Packet.RxData->DataLength, Size);
    EXPECT_TRUE(Rx.Received() == Pattern(Size)) << Size << " bytes came back changed";
    EXPECT_EQ(Rx.T.Packet.RxData->UdpSession.SourcePort, 7000);
    Rx.Recycle();
  }
}

TEST_F(Udp4LinuxTest, LinuxSendsToAChildAndIsRefusedElsewhere) {
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  EFI_UDP4_CONFIG_DATA C = Station(9000);
  C.UseDefaultAddress = TRUE;  // also sets up the port unreachable listener
  ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  std::string Out = "/tmp/udp4-send-" + Tag + ".log";
  pid_t Sender = SpawnInNs(std::string("import socket, time\n"
                                       "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                       "for n in (8000, 65507):\n"
                                       "    s.sendto(") + kPattern + ", ('10.0.0.2', 9000))\n"
                                       "    time.sleep(0.3)\n"
                                       "r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                       "r.settimeout(3)\n"
                                       "r.connect(('10.0.0.2', 9999))\n"
                                       "r.send(b'anyone?')\n"
                                       "try:\n"
                                       "    r.recv(100)\n"
                                       "    print('answered')\n"
                                       "except ConnectionRefusedError:\n"
                                       "    print('refused')\n"
                                       "except socket.timeout:\n"
                                       "    print('timeout')\n",
                           Out);
  for (size_t Size : {8000u, 65507u}) {
    Token Rx;
    ASSERT_EQ(Udp->Receive(Udp, &Rx.T), EFI_SUCCESS);
    ASSERT_TRUE(RunUntil(5000, [&] { return Rx.T.Status != EFI_NOT_READY; })) << Size << " bytes never came";
    ASSERT_EQ(Rx.T.Status, EFI_SUCCESS);
    EXPECT_EQ(Rx.T.Packet.RxData->DataLength, Size);
    EXPECT_TRUE(Rx.Received() == Pattern(Size)) << Size << " bytes arrived changed";
    Rx.Recycle();
  }
  int Status = -1;
  ASSERT_TRUE(RunUntil(8000, [&] { return Exited(Sender, &Status); })) << Slurp(Out);
  EXPECT_NE(Slurp(Out).find("refused"), std::string::npos) << Slurp(Out);
}

}  // namespace
}  // namespace udp4test
