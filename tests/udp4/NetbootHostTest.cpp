// vesperine-host booting over its own network stack (MNP, ARP, DHCPv4,
// Quorlin, UDPv4, MTFTPv4 images) to the hand-off line, with kernel, RAM
// disk and device tree fetched by the TFTP loader and the blob checked by
// dtc: on the in-process virtual wire (the wire's DHCP and TFTP servers, no
// root), and on a TAP device in a network namespace with a real dnsmasq
// leasing and a real tftpd-hpa serving. The TAP case needs root, dnsmasq,
// tftpd-hpa and dtc, and is skipped with the reason otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "tests/support/RealPeer.h"

namespace {

struct Boot {
  int Exit = -1;
  std::string Output;
};

// Runs vesperine-host (in Ns when given) with Args and the load options of
// a network boot from Server through the controller at NicPath.
Boot RunHost(const realpeer::Namespace *Ns, const std::string &Args, const std::string &NicPath, const std::string &Server,
             const std::string &Dtb) {
  std::string N = NicPath + "/IPv4(" + Server + ",UDP,DHCP)";
  std::string Options = N + "/Image -d " + N + "/board.dtb -f " + N + "/ramdisk.img -c \\\"console=ttyAMA0 netboot=yes\\\"";
  std::string Command = std::string(VESPERINE_HOST_PATH) + " " + Args + " --load-options \"" + Options + "\" --dump-dtb " + Dtb;
  Boot B;
  B.Output = Ns != nullptr ? Ns->Output(Command, &B.Exit, true) : realpeer::Output(Command, &B.Exit, true);
  return B;
}

void ExpectHandOff(const Boot &B, const std::string &Dtb) {
  EXPECT_EQ(B.Exit, 0) << B.Output;
  EXPECT_NE(B.Output.find("Downloading the file <Image> from the TFTP server"), std::string::npos) << B.Output;
  EXPECT_TRUE(std::regex_search(B.Output, std::regex("jump entry=0x[0-9a-f]+ x0=0x[0-9a-f]+ x1=0x0 x2=0x0 x3=0x0"))) << B.Output;
  int DtcExit = -1;
  std::string Dts = realpeer::Output("dtc -q -I dtb -O dts " + Dtb, &DtcExit);
  ASSERT_EQ(DtcExit, 0) << "dtc cannot read the hand-off blob";
  EXPECT_NE(Dts.find("bootargs = \"console=ttyAMA0 netboot=yes\";"), std::string::npos) << Dts;
  EXPECT_NE(Dts.find("linux,initrd-start"), std::string::npos) << Dts;
  EXPECT_NE(Dts.find("linux,initrd-end"), std::string::npos) << Dts;
}

// The controller's device path, from the "nic wire|tap:... PATH" line.
std::string NicPathOf(const std::string &Output) {
  std::smatch M;
  return std::regex_search(Output, M, std::regex("nic \\S+ (\\S+)")) ? M[1].str() : "";
}

TEST(NetbootHostTest, WireBootWithoutRoot) {
  if (realpeer::Sh("command -v dtc") != 0) GTEST_SKIP() << "dtc is not installed (scripts/packages.d/udp4.txt)";
  std::string Dtb = "/tmp/udp4-netboot-wire-" + std::to_string(getpid()) + ".dtb";
  Boot B =
      RunHost(nullptr, "--nic wire --tftp-root " NETBOOT_SAMPLE_DIR, "PciRoot(0x0)/Pci(0x1,0x0)/MAC(020000000002,0x1)", "10.0.0.3", Dtb);
  EXPECT_EQ(NicPathOf(B.Output), "PciRoot(0x0)/Pci(0x1,0x0)/MAC(020000000002,0x1)") << B.Output;
  ExpectHandOff(B, Dtb);
  std::remove(Dtb.c_str());
}

TEST(NetbootHostTest, TapBootFromDnsmasqAndTftpdHpa) {
  std::string Why = realpeer::Missing({"dnsmasq", "dtc", "/usr/sbin/in.tftpd"});
  realpeer::Namespace Ns;
  if (!Why.empty() || !Ns.Create("qnb", Why)) GTEST_SKIP() << Why;
  if (realpeer::Sh("readlink -f /usr/sbin/in.tftpd | grep -q atftpd") == 0) GTEST_SKIP() << "in.tftpd is atftpd here, not tftpd-hpa";
  std::string Tap = realpeer::UniqueName("qnbt");
  if (!Ns.AddTap(Tap, "10.79.0.1/24", Why)) GTEST_SKIP() << Why;
  realpeer::Dnsmasq Dhcp;
  ASSERT_TRUE(Dhcp.Start(Ns, {.Interface = Tap, .RangeFirst = "10.79.0.50", .RangeLast = "10.79.0.60", .BindDynamic = true}, Why)) << Why;
  // tftpd-hpa in the foreground (-L), serving the sample folder.
  realpeer::Process Tftpd;
  ASSERT_TRUE(Tftpd.Start(Ns, "tftpd", "/usr/sbin/in.tftpd -L -s " NETBOOT_SAMPLE_DIR " -a 10.79.0.1:69 -u root", Why)) << Why;
  std::string Dtb = "/tmp/udp4-netboot-tap-" + std::to_string(getpid()) + ".dtb";
  Boot B = RunHost(&Ns, "--nic tap:" + Tap + ",mac=02:00:00:00:00:42", "PciRoot(0x0)/Pci(0x1,0x0)/MAC(020000000042,0x1)", "10.79.0.1", Dtb);
  Tftpd.Stop();
  ExpectHandOff(B, Dtb);
  EXPECT_NE(Dhcp.Leases().find("02:00:00:00:00:42 10.79.0."), std::string::npos) << Dhcp.Leases() << Dhcp.Log();
  std::remove(Dtb.c_str());
}

}  // namespace
