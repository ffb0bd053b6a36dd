// The vesperine-host runner as a user runs it: a kernel, a RAM disk and a
// device tree compiled with dtc in a folder; the blob and RAM it dumps are
// read back with dtc.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/vesperine/VesperineFixture.h"

namespace {

// Exit is -1 when the command could not be started or did not end by itself; otherwise it is the
// exit code of the run.
struct Output {
  int Exit;
  std::string Text;
};

// The runner's standard output (with its standard error too when asked).
Output RunHost(const std::string &Arguments, bool WithErrors = false) {
  // The command goes through a shell, so a caller must quote its arguments for the shell as well
  // as for the runner. Standard error is either merged into the text or thrown away.
  std::string Command = std::string(VESPERINE_HOST_PATH) + " " + Arguments + (WithErrors ? " 2>&1" : " 2>/dev/null");
  Output O{-1, ""};
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) return O;
  char Buffer[4096];
  size_t N;
  while ((N = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) O.Text.append(Buffer, N);
  // pclose gives a wait status, not an exit code. It must be decoded before it can be compared
  // with 0, 1 or 2.
  int Status = pclose(Pipe);
  O.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return O;
}

// Each test gets its own folder with a kernel, a RAM disk and a compiled blob. What a run writes
// goes to a second folder, Out, so that it cannot replace an input. The kernel and RAM disk bytes
// stay in members for comparison with the dumps.
class VesperineRunner : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test meets a missing blob.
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
  // The tripled escape leaves a backslash and a quote in the shell command, and the shell turns
  // that into a plain quote. The runner thus sees the kernel command line as one quoted value
  // despite its blank.
  std::string Options = Volume + "/Image -d " + Volume + "/fdt.dtb -f " + Volume + "/ramdisk.img -c \\\"console=ttyAMA0 root=/dev/ram0\\\"";
  auto O = RunHost("--list --fs " + Dir.Path() + " --reserve runtime-code,0x7fe00000,16 --load-options \"" + Options + "\" --dump-dtb " +
               Out.File("out.dtb") + " --dump-ram 0x40080000," + std::to_string(Kernel.size()) + "," + Out.File("kernel.bin"));
  ASSERT_EQ(O.Exit, 0) << O.Text;
  // rfind with position 0 tries only the start of the text, so this checks a prefix.
  EXPECT_EQ(O.Text.rfind("volume fs0: " + Volume + "\n", 0), 0u) << O.Text;
  size_t Jump = O.Text.find("jump entry=0x40080000 x0=0x");
  ASSERT_NE(Jump, std::string::npos) << O.Text;
  // The search starts at the jump line, so the cleared registers and the closing time line must
  // come after it.
  EXPECT_NE(O.Text.find(" x1=0x0 x2=0x0 x3=0x0\nTotal Time = 0 ms\r\n\r\n", Jump), std::string::npos) << O.Text;

  EXPECT_EQ(vtest::ReadFile(Out.File("kernel.bin")), Kernel);
  std::string Dts = vtest::DecompileDtb(vtest::ReadFile(Out.File("out.dtb")));
  ASSERT_FALSE(Dts.empty());
  EXPECT_NE(Dts.find("bootargs = \"console=ttyAMA0 root=/dev/ram0\";"), std::string::npos) << Dts;
  // The 16 pages given to --reserve show up as 16 * 4096 = 0x10000 bytes.
  EXPECT_NE(Dts.find("/memreserve/\t0x000000007fe00000 0x0000000000010000;"), std::string::npos) << Dts;
  EXPECT_NE(Dts.find("device_type = \"memory\";"), std::string::npos) << Dts;
  // The end address is exclusive, so the difference is the exact size. Missing properties would
  // both read as 0 and fail the next check.
  uint64_t Start = Cell64(Dts, "linux,initrd-start"), End = Cell64(Dts, "linux,initrd-end");
  ASSERT_EQ(End - Start, Ramdisk.size());
  char Range[64];
  std::snprintf(Range, sizeof(Range), "0x%llx,0x%llx,", static_cast<unsigned long long>(Start), static_cast<unsigned long long>(End - Start));
  // The RAM disk's address is known only from the first run's blob, so a second run dumps that
  // range. This relies on both runs placing the RAM disk at the same address, although the second
  // one has no --reserve.
  auto Again = RunHost("--fs " + Dir.Path() + " --load-options \"" + Options + "\" --dump-ram " + Range + Out.File("initrd.bin"));
  ASSERT_EQ(Again.Exit, 0) << Again.Text;
  EXPECT_EQ(vtest::ReadFile(Out.File("initrd.bin")), Ramdisk);
}

TEST_F(VesperineRunner, ShellModeAndFailures) {
  auto O = RunHost("--fs " + Dir.Path() + " -- fs0:Image -d fs0:fdt.dtb -c quiet");
  ASSERT_EQ(O.Exit, 0) << O.Text;
  EXPECT_NE(O.Text.find("jump entry=0x40080000 "), std::string::npos) << O.Text;

  // With nothing after the "--" the application itself starts and prints its usage. Exit 1 reports
  // that the application failed, while 2 is kept for options the runner refuses.
  auto Usage = RunHost("--fs " + Dir.Path() + " --");
  EXPECT_EQ(Usage.Exit, 1);
  EXPECT_EQ(Usage.Text.rfind("USAGE:\r\n", 0), 0u) << Usage.Text;
  EXPECT_NE(Usage.Text.find("Linux boot loader error - Invalid Parameter.\r\nstatus Invalid Parameter\n"), std::string::npos) << Usage.Text;

  // One MiB of RAM is a valid setup for the runner but cannot hold the kernel, the blob and the
  // RAM disk, so the failure comes from the boot.
  auto NoMemory = RunHost("--ram 0x40000000,0x100000 --fs " + Dir.Path() + " -- fs0:Image -d fs0:fdt.dtb -f fs0:ramdisk.img");
  EXPECT_EQ(NoMemory.Exit, 1) << NoMemory.Text;
  EXPECT_NE(NoMemory.Text.find("ERROR: Did not find"), std::string::npos) << NoMemory.Text;
}

// --help is the manual: on standard output, exit 0, and naming every option
// the runner's parsers accept (read from their sources), its exit codes and
// its environment.
TEST(VesperineRunnerHelp, DescribesEveryOption) {
  Output Help = RunHost("--help");
  ASSERT_EQ(Help.Exit, 0);
  EXPECT_EQ(Help.Text.rfind("Usage: vesperine-host ", 0), 0u) << Help.Text;
  std::set<std::string> Options;
  for (const char *Source : {"/VesperineHost.cpp", "/NetbootOptions.cpp"}) {
    std::ifstream In(std::string(VESPERINE_HOST_SOURCE_DIR) + Source);
    std::stringstream Text;
    Text << In.rdbuf();
    std::string Code = Text.str();
    ASSERT_FALSE(Code.empty()) << Source;
    // Finds options by the way the parsers compare them, as in == "--fs", and captures the name
    // with its dashes. An option tested in another form would go unnoticed here. The raw string
    // needs its own delimiter because the pattern contains a parenthesis followed by a quote.
    std::regex Compared(R"re(== "(--?[a-zA-Z][a-z-]*)")re");
    for (std::sregex_iterator It(Code.begin(), Code.end(), Compared), End; It != End; ++It) Options.insert((*It)[1]);
  }
  // Guards the loop below: if the pattern stopped matching the sources, an empty set would pass
  // without checking anything.
  EXPECT_GT(Options.size(), 20u);
  for (const std::string &Option : Options) {
    // The option must stand as a whole word, so a longer option that begins with the same letters
    // does not count. Names hold only letters and dashes and need no escaping.
    std::regex Described("(^|[ ,])" + Option + "([ ,\\[]|$)", std::regex::multiline);
    EXPECT_TRUE(std::regex_search(Help.Text, Described)) << Option << " is not in --help";
  }
  for (const char *Part : {"Exit status:", "Environment:", "VESPERINE_IMAGE", "\n  3   "}) EXPECT_NE(Help.Text.find(Part), std::string::npos) << Part;

  Output Version = RunHost("--version");
  EXPECT_EQ(Version.Exit, 0);
  EXPECT_TRUE(std::regex_search(Version.Text, std::regex(R"(^vesperine-host \d+\.\d+\.\d+ \(commit \S+\)\n$)"))) << Version.Text;
}

TEST_F(VesperineRunner, RefusesWhatCannotBeSetUp) {
  struct Case {
    std::string Arguments, Error;
  } Cases[] = {
      {"--fs /nonexistent/folder -- fs0:Image", "--fs: no such folder: /nonexistent/folder"},
      {"--fs " + Dir.File("Image") + " -- fs0:Image", "--fs: no such folder"},
      {"--kernel " + Dir.File("missing"), "no such file: " + Dir.File("missing")},
      {"--kernel " + Dir.File("Image") + " --dtb " + Dir.Path(), "no such file"},
      {"--initrd " + Dir.File("ramdisk.img") + " -- fs0:Image", "--initrd, --dtb and --append go with --kernel"},
      {"--kernel " + Dir.File("Image") + " --load-options x", "give one of"},
      {"--fs " + Dir.Path(), "nothing to boot"},
      {"--nic", "--nic needs a value"},
      {"--bogus", "unknown option --bogus"},
  };
  for (const Case &C : Cases) {
    // Standard error is captured too, so that the message can be found wherever the runner prints
    // it.
    Output O = RunHost(C.Arguments, true);
    EXPECT_EQ(O.Exit, 2) << C.Arguments << "\n" << O.Text;
    EXPECT_NE(O.Text.find("vesperine-host: " + C.Error), std::string::npos) << C.Arguments << "\n" << O.Text;
    // Without a jump line no kernel was entered: the refusal came before any boot.
    EXPECT_EQ(O.Text.find("jump "), std::string::npos) << O.Text;
  }
}

// The short form builds the load options the boot manager would pass (one
// volume per folder, quoting where needed), prints them, and boots exactly
// as the long form does.
TEST_F(VesperineRunner, ShortFormBuildsTheLoadOptions) {
  Out.Write("fdt.dtb", vtest::CompileDts(vtest::kBoardDts));  // the device tree in a second folder
  Output Short = RunHost("--kernel " + Dir.File("Image") + " --initrd " + Dir.File("ramdisk.img") + " --dtb " + Out.File("fdt.dtb") +
                         " --append 'console=ttyAMA0 say=\"a ^ b\"' --dump-dtb " + Out.File("short.dtb"));
  ASSERT_EQ(Short.Exit, 0) << Short.Text;
  // The second folder's GUID differs from the first only in its last byte, 59 against 5A. The RAM
  // disk shares the kernel's folder and so its volume.
  const std::string V0 = "VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)", V1 = "VenHw(E7223039-5836-41E1-B542-D7EC736C5E5A)";
  // Inside the quoted value a quote becomes ^" and a caret becomes ^^. The blob checked below must
  // hold the text as it was before this quoting.
  std::string Expected = V0 + "/Image -d " + V1 + "/fdt.dtb -f " + V0 + "/ramdisk.img -c \"console=ttyAMA0 say=^\"a ^^ b^\"\"";
  EXPECT_EQ(Short.Text.rfind("load options: " + Expected + "\n", 0), 0u) << Short.Text;
  std::string Dts = vtest::DecompileDtb(vtest::ReadFile(Out.File("short.dtb")));
  EXPECT_NE(Dts.find("bootargs = \"console=ttyAMA0 say=\\\"a ^ b\\\"\";"), std::string::npos) << Dts;

  // A folder given with --fs keeps its volume and GUID.
  Output OnVolume = RunHost("--fs " + Dir.Path() + ",guid=0F0E0D0C-0B0A-0908-0706-050403020100 --kernel " + Dir.File("Image") + " --dtb " + Dir.File("fdt.dtb"));
  ASSERT_EQ(OnVolume.Exit, 0) << OnVolume.Text;
  EXPECT_EQ(OnVolume.Text.rfind("load options: VenHw(0F0E0D0C-0B0A-0908-0706-050403020100)/Image -d VenHw(0F0E0D0C-0B0A-0908-0706-050403020100)/fdt.dtb\n", 0), 0u) << OnVolume.Text;
}

// Any file is entered, as the firmware would; one without the arm64 Image
// magic gets a warning line, a real Image none.
TEST_F(VesperineRunner, WarnsOfAKernelWithoutTheArm64Header) {
  Dir.Write("blob", vtest::Pattern(1 << 16, 7));
  Output Blob = RunHost("--kernel " + Dir.File("blob") + " --dtb " + Dir.File("fdt.dtb"), true);
  // The warning leaves the result alone: the run still ends with 0.
  EXPECT_EQ(Blob.Exit, 0) << Blob.Text;
  EXPECT_NE(Blob.Text.find("jump entry="), std::string::npos) << Blob.Text;
  EXPECT_TRUE(std::regex_search(Blob.Text, std::regex("\nvesperine-host: warning: the kernel entered at 0x[0-9a-f]+ has no arm64 Image header")))
      << Blob.Text;
  Output Image = RunHost("--kernel " + Dir.File("Image") + " --dtb " + Dir.File("fdt.dtb"), true);
  EXPECT_EQ(Image.Exit, 0) << Image.Text;
  EXPECT_EQ(Image.Text.find("warning"), std::string::npos) << Image.Text;
}

TEST_F(VesperineRunner, RamRangesAreCheckedAndTinyRamFailsWithAMessage) {
  // Ranges the platform cannot map are usage errors (exit 2), not aborts.
  for (const char *Range : {"0x40000001,0x100000", "0x40000000,0x1001", "0xFFFFFFFFFFFFF000,0x2000", "0x40000000,0"}) {
    // The ranges are, in turn, a start off a page boundary, a length that is no whole number of
    // pages, a sum that wraps past 64 bits to 0x1000, and an empty range.
    SCOPED_TRACE(Range);
    EXPECT_EQ(RunHost(std::string("--ram ") + Range + " --fs " + Dir.Path() + " -- fs0:Image").Exit, 2);
  }
  // The second range lies inside the first, which runs up to 0x40100000.
  EXPECT_EQ(RunHost("--ram 0x40000000,0x100000 --ram 0x40080000,0x1000 --fs " + Dir.Path() + " -- fs0:Image").Exit, 2);
  // One page of RAM: the boot fails and says why.
  auto Tiny = RunHost("--ram 0x40000000,0x1000 --fs " + Dir.Path() + " -- fs0:Image -d fs0:fdt.dtb");
  // A single page is a valid range, so this is a failed boot (1) and not a usage error (2).
  EXPECT_EQ(Tiny.Exit, 1) << Tiny.Text;
  EXPECT_NE(Tiny.Text.find("ERROR: "), std::string::npos) << Tiny.Text;
}

}  // namespace
