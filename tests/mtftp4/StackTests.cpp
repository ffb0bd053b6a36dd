// The MTFTPv4 driver through the whole stack of this tree (UDPv4, Quorlin,
// ARP, MNP, the Simple Network of a TAP device) against real servers in a
// network namespace: tftpd-hpa in lock-step and atftpd with windows. Each
// driver is an image of its own, as on firmware. Needs root, network
// namespaces and /dev/net/tun; skipped with the reason where the machine
// lacks them or a server.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "lib/base/Globals.h"
#include "lib/uefi/Protocol/ServiceBinding.h"
#include "platform/devices/HostLinks.h"
#include "platform/devices/LinkDrivers.h"
#include "platform/devices/NetworkController.h"
#include "platform/hii/Hii.h"
#include "tests/mtftp4/Mtftp4Fixture.h"
#include "tests/support/RealPeer.h"

namespace mtftp4test {
namespace {

// Each test runs real drivers against a real server process: SetUp builds the namespace, TAP link,
// platform and driver stack and leaves one MTFTPv4 child in M. A test then writes its file into
// Dir, calls StartServer, Configure and ReadAndCheck in that order. TearDown undoes it all, even
// after a skip or a failed assertion part-way through SetUp, so it has to cope with members that
// were never set.
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string Why = realpeer::Missing();
    // Either step leaves its reason in Why; Create is not tried when something is already missing.
    if (!Why.empty() || !Ns.Create("qmt", Why)) GTEST_SKIP() << Why;
    auto Tap = realpeer::TapInto(Ns, realpeer::UniqueName("qmt"), "10.0.0.9/24", Why);
    if (!Tap) GTEST_SKIP() << Why;
    Dir = MakeTempDir("stack");

    host::PlatformConfig Config;
    // The server is a separate process running on the wall clock, so time-outs and measured rates
    // need real time here.
    Config.RealTime = true;
    P = std::make_unique<host::Platform>(Config);
    LibInitializeTables(P->TestImageHandle(), P->SystemTable());
    host::InstallHii(*P);
    Nic = host::NetworkController::Create(*P, Tap, {0x02, 0, 0, 0, 0x4d, 0x02});
    ASSERT_NE(Nic, nullptr);
    ASSERT_EQ(host::StartLinkDrivers(*P, &Link), EFI_SUCCESS);
    Quorlin = P->LoadImageFile(QUORLIN_IMAGE_PATH);
    ASSERT_NE(Quorlin, nullptr) << P->LastImageError();
    ASSERT_EQ(P->StartImage(Quorlin), EFI_SUCCESS);
    ASSERT_EQ(host::StartTransportDrivers(*P, &Transport), EFI_SUCCESS);
    LibInitializeTables(P->TestImageHandle(), P->SystemTable());
    for (int I = 0; I < 3; I++) Nic->Connect();
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    ASSERT_EQ(gBS->HandleProtocol(Nic->Handle(), &gEfiMtftp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb)), EFI_SUCCESS);
    ASSERT_EQ(Sb->CreateChild(Sb, &Child), EFI_SUCCESS);
    ASSERT_EQ(gBS->HandleProtocol(Child, &gEfiMtftp4ProtocolGuid, reinterpret_cast<VOID **>(&M)), EFI_SUCCESS);
  }
  void TearDown() override {
    // The server goes first, since it serves from Dir and runs inside the namespace, both removed
    // at the end.
    Server.Stop();
    if (P != nullptr) {
      // Child is still null when SetUp stopped before CreateChild succeeded.
      if (Child != nullptr) {
        EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
        gBS->HandleProtocol(Nic->Handle(), &gEfiMtftp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb));
        EXPECT_EQ(Sb->DestroyChild(Sb, Child), EFI_SUCCESS);
      }
      // A copy, so that the handles are at hand for the leak reports whatever UnloadDrivers does
      // to its argument.
      std::vector<EFI_HANDLE> Images = Transport;
      EXPECT_EQ(host::UnloadDrivers(*P, Transport), EFI_SUCCESS);
      for (EFI_HANDLE Image : Images) EXPECT_TRUE(P->LeakReport(Image).empty()) << ::testing::PrintToString(P->LeakReport(Image));
      for (const std::string &V : P->Violations()) ADD_FAILURE() << "violation: " << V;
      // The controller was created on *P, so it is released before the platform.
      Nic.reset();
      P.reset();
    }
    if (!Dir.empty()) std::filesystem::remove_all(Dir);
    Ns.Remove();
  }
  // Starts a server in the namespace and waits until it listens on UDP
  // port 69.
  bool StartServer(const std::string &Command) {
    std::string Why;
    // Why is dropped here; callers put Server.Log() in the skip message instead.
    return Server.Start(Ns, "tftp", Command, Why) && Ns.WaitForUdp(69, 5000);
  }
  EFI_STATUS Configure() {
    EFI_MTFTP4_CONFIG_DATA C{};
    C.StationIp = {{10, 0, 0, 2}};
    C.SubnetMask = {{255, 255, 255, 0}};
    C.ServerIp = {{10, 0, 0, 9}};
    C.TryCount = 4;
    C.TimeoutValue = 2;
    return M->Configure(M, &C);
  }
  // Reads File with Options; the rate goes to the test's output.
  EFI_STATUS ReadAndCheck(const std::string &File, const std::vector<uint8_t> &Want, Options *Opts, const char *What) {
    // The slack gives the missing-file case, where Want is empty, a real buffer, and lets a
    // slightly overlong file show up as a mismatch.
    std::vector<uint8_t> Got(Want.size() + 4096);
    std::string Name = File;
    EFI_MTFTP4_TOKEN T{};
    T.Filename = reinterpret_cast<UINT8 *>(Name.data());
    T.BufferSize = Got.size();
    T.Buffer = Got.data();
    if (Opts != nullptr) {
      T.OptionList = Opts->Data();
      T.OptionCount = Opts->Count();
    }
    auto Start = std::chrono::steady_clock::now();
    // T.Event is null, so the call returns only when the transfer has ended, and the time around
    // it is the whole transfer.
    EFI_STATUS Status = M->ReadFile(M, &T);
    double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    if (Status == EFI_SUCCESS) {
      // BufferSize now holds the bytes received; for the 4 MiB file this trims 4198400 back to
      // 4194304.
      Got.resize(T.BufferSize);
      EXPECT_TRUE(Got == Want) << What;
      printf("%s: %.1f MiB in %.2f s, %.1f MiB/s\n", What, Want.size() / 1048576.0, Seconds, Want.size() / 1048576.0 / Seconds);
    }
    return Status;
  }

  realpeer::Namespace Ns;
  realpeer::Process Server;
  std::string Dir;
  std::unique_ptr<host::Platform> P;
  std::unique_ptr<host::NetworkController> Nic;
  host::LinkDriverImages Link;
  EFI_HANDLE Quorlin = nullptr;
  std::vector<EFI_HANDLE> Transport;
  EFI_HANDLE Child = nullptr;
  EFI_MTFTP4_PROTOCOL *M = nullptr;
};

TEST_F(StackTest, TftpdHpaLockStepOverTheWholeStack) {
  // At 1468 bytes a block this is 2857 full blocks and a last one of 228 bytes, each waiting for
  // its ACK.
  auto Want = Pattern(4u << 20, 21);
  WriteFile(Dir + "/kernel", Want);
  if (!StartServer("/usr/sbin/in.tftpd -L -a 10.0.0.9:69 -s " + Dir)) GTEST_SKIP() << "tftpd-hpa did not start: " << Server.Log();
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  ASSERT_EQ(ReadAndCheck("kernel", Want, nullptr, "tftpd-hpa, 1468-byte blocks, lock-step"), EFI_SUCCESS);
  // A missing file is the server's error.
  std::vector<uint8_t> Nothing;
  // Only the status counts here: the content check runs on success alone.
  EXPECT_EQ(ReadAndCheck("missing", Nothing, nullptr, "missing"), EFI_TFTP_ERROR);
}

TEST_F(StackTest, AtftpdWindowsOverTheWholeStack) {
  // With 1468-byte blocks the file takes 5715 of them: 715 windows of 8, or 179 windows of 32.
  auto Want = Pattern(8u << 20, 22);
  WriteFile(Dir + "/kernel", Want);
  std::string Binary = AtftpdBinary();
  if (Binary.empty()) GTEST_SKIP() << "atftpd is not available (scripts/fetch-atftpd)";
  if (!StartServer(Binary + " --daemon --no-fork --port 69 --bind-address 10.0.0.9 --user root --group root --logfile /dev/null " + Dir)) {
    GTEST_SKIP() << "atftpd did not start: " << Server.Log();
  }
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  // Both reads use the same child and configuration, so the second also shows that a finished
  // transfer leaves the child usable.
  for (const char *Window : {"8", "32"}) {
    Options O;
    O.Add("windowsize", Window);
    std::string What = std::string("atftpd, window ") + Window;
    ASSERT_EQ(ReadAndCheck("kernel", Want, &O, What.c_str()), EFI_SUCCESS) << What;
  }
}

}  // namespace
}  // namespace mtftp4test
