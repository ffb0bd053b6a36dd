// The UDPv4 driver against the Linux stack over a TAP device in a network
// namespace: a Python UDP echo in the namespace answers the child's
// datagrams (small, 8000 and 65507 bytes, so fragmented both ways and
// reassembled by both stacks), Linux sends to a listening child, and a
// Linux socket tied to a port no child has hears "connection refused" (our
// ICMP port unreachable). Needs root, network namespaces, /dev/net/tun and
// python3; skipped with the reason where the machine lacks them.
#include <chrono>
#include <thread>

#include "tests/support/RealPeer.h"
#include "tests/udp4/Udp4Fixture.h"

namespace udp4test {
namespace {

const char *const kPattern = "bytes((i * 7 + (i >> 8)) & 255 for i in range(n))";

class Udp4LinuxTest : public Udp4Test {
 protected:
  void SetUp() override {
    std::string Why = realpeer::Missing({"python3"});
    if (!Why.empty()) GTEST_SKIP() << Why;
    // Each test its own names: a namespace just deleted may still be going.
    static int Runs = 0;
    std::string Turn = std::to_string(Runs++ % 10);
    if (!Ns.Create("qudp" + Turn, Why)) GTEST_SKIP() << Why;
    auto Tap = realpeer::TapInto(Ns, realpeer::UniqueName("qut" + Turn), "10.0.0.9/24", Why);
    if (!Tap) GTEST_SKIP() << Why;
    NicPort = Tap;
    Udp4Test::SetUp();
  }
  void TearDown() override {
    Python.Stop();
    if (NicPort) Udp4Test::TearDown();
    Ns.Remove();
  }
  // Starts a Python program in the namespace; what it prints is Python.Log().
  void StartPython(const std::string &Program) {
    std::string Why;
    ASSERT_TRUE(Python.Start(Ns, "python", "python3 -c \"" + Program + "\"", Why)) << Why;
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

  realpeer::Namespace Ns;
  realpeer::Process Python;
};

TEST_F(Udp4LinuxTest, EchoThroughLinuxSmallAndFragmented) {
  StartPython(
      "import socket\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)\n"
      "s.bind(('10.0.0.9', 7000))\n"
      "print('ready', flush=True)\n"
      "while True:\n"
      "    d, a = s.recvfrom(65535)\n"
      "    s.sendto(d, a)\n");
  ASSERT_TRUE(RunUntil(5000, [&] { return Python.Log().find("ready") != std::string::npos; })) << Python.Log();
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
  StartPython(std::string("import socket, time\n"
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
                          "    print('timeout')\n");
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
  ASSERT_TRUE(RunUntil(8000, [&] { return Python.Exited(&Status); })) << Python.Log();
  EXPECT_NE(Python.Log().find("refused"), std::string::npos) << Python.Log();
}

}  // namespace
}  // namespace udp4test
