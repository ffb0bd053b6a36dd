// The vesperine-host runner as a user runs it: a kernel, a RAM disk and a
// device tree compiled with dtc in a folder; the blob and RAM it dumps are
// read back with dtc.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/vesperine/VesperineFixture.h"

namespace {

struct Output {
  int Exit;
  std::string Text;
};

Output RunHost(const std::string &Arguments) {
  std::string Command = std::string(VESPERINE_HOST_PATH) + " " + Arguments + " 2>/dev/null";
  Output O{-1, ""};
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) return O;
  char Buffer[4096];
  size_t N;
  while ((N = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) O.Text.append(Buffer, N);
  int Status = pclose(Pipe);
  O.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return O;
}

class VesperineRunner : public testing::Test {
 protected:
  void SetUp() override {
    if (!vtest::HaveDtc()) GTEST_SKIP() << "dtc is not installed (apt-get install device-tree-compiler)";
    Kernel = vtest::MakeArm64Image(1 << 20, 3);
    Ramdisk = vtest::Pattern(3 << 20, 9);
    Dir.Write("Image", Kernel);
    Dir.Write("ramdisk.img", Ramdisk);
    Dir.Write("fdt.dtb", vtest::CompileDts(vtest::kBoardDts));
  }
  vtest::TempDir Dir, Out;
  std::vector<uint8_t> Kernel, Ramdisk;
};

uint64_t Cell64(const std::string &Dts, const std::string &Property) {
  size_t At = Dts.find(Property + " = <");
  if (At == std::string::npos) return 0;
  unsigned long long High = 0, Low = 0;
  std::sscanf(Dts.c_str() + At + Property.size() + 4, "%llx %llx", &High, &Low);
  return (High << 32) | Low;
}

TEST_F(VesperineRunner, BootManagerModeWithDumps) {
  std::string Volume = "VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)";
  std::string Options = Volume + "/Image -d " + Volume + "/fdt.dtb -f " + Volume + "/ramdisk.img -c \\\"console=ttyAMA0 root=/dev/ram0\\\"";
  auto O = RunHost("--list --fs " + Dir.Path() + " --reserve runtime-code,0x7fe00000,16 --load-options \"" + Options + "\" --dump-dtb " +
               Out.File("out.dtb") + " --dump-ram 0x40080000," + std::to_string(Kernel.size()) + "," + Out.File("kernel.bin"));
  ASSERT_EQ(O.Exit, 0) << O.Text;
  EXPECT_EQ(O.Text.rfind("volume fs0: " + Volume + "\n", 0), 0u) << O.Text;
  size_t Jump = O.Text.find("jump entry=0x40080000 x0=0x");
  ASSERT_NE(Jump, std::string::npos) << O.Text;
  EXPECT_NE(O.Text.find(" x1=0x0 x2=0x0 x3=0x0\nTotal Time = 0 ms\r\n\r\n", Jump), std::string::npos) << O.Text;

  EXPECT_EQ(vtest::ReadFile(Out.File("kernel.bin")), Kernel);
  std::string Dts = vtest::DecompileDtb(vtest::ReadFile(Out.File("out.dtb")));
  ASSERT_FALSE(Dts.empty());
  EXPECT_NE(Dts.find("bootargs = \"console=ttyAMA0 root=/dev/ram0\";"), std::string::npos) << Dts;
  EXPECT_NE(Dts.find("/memreserve/\t0x000000007fe00000 0x0000000000010000;"), std::string::npos) << Dts;
  EXPECT_NE(Dts.find("device_type = \"memory\";"), std::string::npos) << Dts;
  uint64_t Start = Cell64(Dts, "linux,initrd-start"), End = Cell64(Dts, "linux,initrd-end");
  ASSERT_EQ(End - Start, Ramdisk.size());
  char Range[64];
  std::snprintf(Range, sizeof(Range), "0x%llx,0x%llx,", static_cast<unsigned long long>(Start), static_cast<unsigned long long>(End - Start));
  auto Again = RunHost("--fs " + Dir.Path() + " --load-options \"" + Options + "\" --dump-ram " + Range + Out.File("initrd.bin"));
  ASSERT_EQ(Again.Exit, 0) << Again.Text;
  EXPECT_EQ(vtest::ReadFile(Out.File("initrd.bin")), Ramdisk);
}

TEST_F(VesperineRunner, ShellModeAndFailures) {
  auto O = RunHost("--fs " + Dir.Path() + " -- fs0:Image -d fs0:fdt.dtb -c quiet");
  ASSERT_EQ(O.Exit, 0) << O.Text;
  EXPECT_NE(O.Text.find("jump entry=0x40080000 "), std::string::npos) << O.Text;

  auto Usage = RunHost("--fs " + Dir.Path() + " --");
  EXPECT_EQ(Usage.Exit, 1);
  EXPECT_EQ(Usage.Text.rfind("USAGE:\r\n", 0), 0u) << Usage.Text;
  EXPECT_NE(Usage.Text.find("Linux boot loader error - Invalid Parameter.\r\nstatus Invalid Parameter\n"), std::string::npos) << Usage.Text;

  auto NoMemory = RunHost("--ram 0x40000000,0x100000 --fs " + Dir.Path() + " -- fs0:Image -d fs0:fdt.dtb -f fs0:ramdisk.img");
  EXPECT_EQ(NoMemory.Exit, 1) << NoMemory.Text;
  EXPECT_NE(NoMemory.Text.find("ERROR: Did not find"), std::string::npos) << NoMemory.Text;
}

}  // namespace
