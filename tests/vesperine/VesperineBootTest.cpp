// The whole boot on the host platform: kernel, RAM disk and device tree
// from a folder volume, the blob the kernel receives, RAM as the kernel
// finds it, and the processor operations before the jump.
#include <gtest/gtest.h>

#include <libdeflate.h>

#include <cstring>

#include "apps/vesperine-host/VesperineHarness.h"
#include "boot/kernel/MultiCoreInfo.h"
#include "boot/kernel/Vesperine.h"
#include "lib/uefi/Protocol/DevicePathFromText.h"
#include "platform/hii/Hii.h"
#include "platform/devices/MultiCoreTable.h"
#include "tests/vesperine/VesperineFixture.h"

namespace {

using vtest::OnVolume;

// Holds the inputs of a normal boot on a temporary folder volume. A test changes the files or
// Options first and then runs; Options keeps its values between runs of the same test, so loops
// overwrite only what differs.
class VesperineBoot : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no body has to cope with a missing
    // tree compiler.
    if (!vtest::HaveDtc()) GTEST_SKIP() << "dtc is not installed (apt-get install device-tree-compiler)";
    Kernel = vtest::MakeArm64Image(300000);
    Ramdisk = vtest::Pattern(200000, 7);
    Dir.Write("Image", Kernel);
    Dir.Write("ramdisk.img", Ramdisk);
    Dir.Write("fdt.dtb", vtest::CompileDts(vtest::kBoardDts));
    Options.Volumes.push_back({Dir.Path()});
  }

  std::u16string Args(const std::string &Text) { return host::ToUtf16(Text); }
  // Rest is appended as it is and so has to begin with a blank. The three files come as kernel,
  // device tree, RAM disk; -d and -f mark the last two.
  std::string Full(const std::string &Rest = "") {
    return OnVolume("Image") + " -d " + OnVolume("fdt.dtb") + " -f " + OnVolume("ramdisk.img") + Rest;
  }

  // The mailbox of every core record in the multi-core table, as the
  // kernel would find them.
  static std::vector<uint64_t> MailboxesOf(host::Platform &P) {
    // Walks the live configuration table, so it must be called while the platform exists. Without
    // a multi-core table the result is empty.
    std::vector<uint64_t> Mailboxes;
    for (UINTN I = 0; I < P.SystemTable()->NumberOfTableEntries; I++) {
      auto &E = P.SystemTable()->ConfigurationTable[I];
      if (std::memcmp(&E.VendorGuid, &gMultiCoreInfoTableGuid, sizeof(EFI_GUID)) == 0) {
        auto *T = static_cast<MULTI_CORE_INFO_TABLE *>(E.VendorTable);
        for (UINTN C = 0; C < T->NumberOfCores; C++) Mailboxes.push_back(T->CoreRecords[C].MailboxAddress);
      }
    }
    return Mailboxes;
  }

  // RAM bytes at Address, read while the platform is alive.
  std::vector<uint8_t> Ram(uint64_t Address, size_t Size) {
    // ASSERT cannot be used in a function that returns a value, so a failed read is recorded and
    // the buffer is returned as it stands.
    std::vector<uint8_t> B;
    EXPECT_TRUE(host::ReadRam(Options, Address, Size, B));
    return B;
  }

  // Boots with Options; *KernelInRam gets the Kernel.size() bytes at the entry point.
  host::VesperineRunResult BootReadingKernel(std::vector<uint8_t> *KernelInRam) {
    // The copy is made inside the callback, the point at which the entry address is known and RAM
    // can still be read.
    return host::RunVesperine(Options, [&](host::Platform &, const host::VesperineRunResult &Run) {
      *KernelInRam = Ram(Run.HandOff.Entry, Kernel.size());
    });
  }

  static uint64_t Cell64(const std::string &Dts, const std::string &Property) {
    size_t At = Dts.find(Property + " = <");
    if (At == std::string::npos) return ~0ull;
    unsigned long long High = 0, Low = 0;
    std::sscanf(Dts.c_str() + At + Property.size() + 4, "%llx %llx", &High, &Low);
    return (High << 32) | Low;
  }

  vtest::TempDir Dir;
  std::vector<uint8_t> Kernel, Ramdisk;
  host::VesperineRunOptions Options;
};

TEST_F(VesperineBoot, BootManagerModeHandsOffAsTheBootProtocolAsks) {
  // The caret keeps the inner quotes as characters instead of ending the quoted command line; they
  // arrive in bootargs around the q.
  Options.LoadOptions = Args(Full(" -c \"console=ttyAMA0,115200 root=/dev/ram ^\"q^\"\""));
  // Page counts: 4 and 2 pages of 4 KiB become reservations of 0x4000 and 0x2000 bytes. The
  // memory-mapped page is there to show a type that is left out.
  Options.Reserves.push_back({EfiRuntimeServicesData, 0x7F000000, 4});
  Options.Reserves.push_back({EfiACPIMemoryNVS, 0x7E000000, 2});
  Options.Reserves.push_back({EfiMemoryMappedIO, 0x09000000, 1});
  std::vector<uint8_t> KernelInRam, RamdiskInRam;
  std::vector<EFI_GUID> HiiLists;
  auto R = host::RunVesperine(Options, [&](host::Platform &, const host::VesperineRunResult &Run) {
    KernelInRam = Ram(Run.HandOff.Entry, Kernel.size());
    HiiLists = host::HiiPackageListGuids();
  });
  ASSERT_TRUE(R.Jumped) << R.Console;
  EXPECT_EQ(R.Console, "");
  EXPECT_EQ(R.HandOff.Entry, 0x40080000u);
  EXPECT_EQ(R.HandOff.Entry % 0x200000, 0x80000u);
  EXPECT_EQ(KernelInRam, Kernel);
  // The three registers ORed together are zero only if each of them is; the arm64 boot protocol
  // reserves them and asks for zero.
  EXPECT_EQ(R.HandOff.X[1] | R.HandOff.X[2] | R.HandOff.X[3], 0u);
  EXPECT_TRUE(R.HandOff.BootServicesExited);
  EXPECT_EQ(R.Serial, "Total Time = 0 ms\r\n\r\n");
  EXPECT_EQ(R.LastSgi, 0x010E0000);
  ASSERT_EQ(HiiLists.size(), 1u);
  EXPECT_EQ(std::memcmp(&HiiLists[0], &gVesperineHiiGuid, sizeof(EFI_GUID)), 0);

  // The prepared blob: 2 MiB aligned, below SystemMemoryBase + 512 MiB.
  EXPECT_EQ(R.HandOff.X[0] % 0x200000, 0u);
  EXPECT_LT(R.HandOff.X[0], 0x60000000u);
  std::string Dts = vtest::DecompileDtb(R.Dtb);
  ASSERT_FALSE(Dts.empty());
  EXPECT_NE(Dts.find("bootargs = \"console=ttyAMA0,115200 root=/dev/ram \\\"q\\\"\";"), std::string::npos) << Dts;
  uint64_t Start = Cell64(Dts, "linux,initrd-start"), End = Cell64(Dts, "linux,initrd-end");
  // If both properties were missing, both values would be all ones and the difference 0, which
  // this check rejects too.
  EXPECT_EQ(End - Start, Ramdisk.size());
  EXPECT_LT(End, 0x48000000u) << "the RAM disk lies below SystemMemoryBase + 128 MiB";
  EXPECT_NE(Dts.find("memory {"), std::string::npos);
  EXPECT_NE(Dts.find("reg = <0x00 0x40000000 0x00 0x40000000>;"), std::string::npos);
  EXPECT_NE(Dts.find("/memreserve/\t0x000000007f000000 0x0000000000004000;"), std::string::npos) << Dts;
  EXPECT_NE(Dts.find("/memreserve/\t0x000000007e000000 0x0000000000002000;"), std::string::npos) << Dts;
  EXPECT_EQ(Dts.find("0x0000000009000000"), std::string::npos) << "MMIO is not reserved";

  // Processor operations: the SGI before ExitBootServices, then the
  // processor state the kernel expects, then the report and the jump.
  std::vector<std::string> After;
  for (size_t I = 0; I < R.Operations.size(); I++) After.push_back(R.Operations[I]);
  // The order is the point: the data cache is cleaned while still on, so that modified lines reach
  // RAM, and is invalidated once off. The MMU goes off after both caches.
  std::vector<std::string> Expected = {"read-cntfrq" /* start-up timer check */, "gic-sgi",           "clean-dcache", "disable-dcache", "invalidate-dcache", "disable-icache",
                                       "invalidate-icache", "disable-mmu",  "read-cntfrq",    "jump"};
  EXPECT_EQ(After, Expected);
  // The two skipped entries, the timer read and the SGI, are the ones that happen before
  // ExitBootServices.
  EXPECT_EQ(R.OperationsAfterExit, std::vector<std::string>(Expected.begin() + 2, Expected.end()))
      << "everything after the SGI happens once boot services are gone";
}

TEST_F(VesperineBoot, RamAsTheKernelFindsIt) {
  Options.LoadOptions = Args(Full(" -c root=/dev/ram"));
  std::vector<uint8_t> RamdiskInRam;
  bool AfterExit = false;
  auto R = host::RunVesperine(Options, [&](host::Platform &P, const host::VesperineRunResult &Run) {
    // The address comes from the blob, as the kernel would learn it, so a right RAM disk with a
    // wrong property fails as well.
    std::string Dts = vtest::DecompileDtb(Run.Dtb);
    uint64_t Start = Cell64(Dts, "linux,initrd-start");
    RamdiskInRam = Ram(Start, Ramdisk.size());
    AfterExit = P.BootServicesExited();
  });
  ASSERT_TRUE(R.Jumped) << R.Console;
  EXPECT_TRUE(AfterExit);
  EXPECT_EQ(RamdiskInRam, Ramdisk);
}

TEST_F(VesperineBoot, ShellModeWithFilePathsAndQuotedCommandLine) {
  Options.ShellMode = true;
  // The shell grammar takes -F like -f, and the quotes around the command line are gone in
  // bootargs.
  Options.Words = {u"fs0:Image", u"-d", u"fs0:fdt.dtb", u"-F", u"fs0:ramdisk.img", u"-c", u"\"console=ttyAMA0\""};
  auto R = host::RunVesperine(Options);
  ASSERT_TRUE(R.Jumped) << R.Console;
  std::string Dts = vtest::DecompileDtb(R.Dtb);
  EXPECT_NE(Dts.find("bootargs = \"console=ttyAMA0\";"), std::string::npos) << Dts;
  EXPECT_EQ(Cell64(Dts, "linux,initrd-end") - Cell64(Dts, "linux,initrd-start"), Ramdisk.size());
}

TEST_F(VesperineBoot, KernelLoadedElsewhereIsMovedToTheNextBoundary) {
  // The first choice, SystemMemoryBase + 0x80000, is taken.
  Options.Reserves.push_back({EfiReservedMemoryType, 0x40080000, 1});
  Options.LoadOptions = Args(Full());
  std::vector<uint8_t> KernelInRam;
  auto R = BootReadingKernel(&KernelInRam);
  ASSERT_TRUE(R.Jumped) << R.Console;
  // The exact address is left open; what must hold is 0x80000 past some 2 MiB boundary.
  EXPECT_NE(R.HandOff.Entry, 0x40080000u);
  EXPECT_EQ(R.HandOff.Entry % 0x200000, 0x80000u);
  EXPECT_EQ(KernelInRam, Kernel);
  std::string Dts = vtest::DecompileDtb(R.Dtb);
  EXPECT_NE(Dts.find("/memreserve/\t0x0000000040080000 0x0000000000001000;"), std::string::npos) << Dts;
}

TEST_F(VesperineBoot, UImageHeadersAreSkipped) {
  Dir.Write("Image.ub", vtest::WrapUImage(Kernel));
  Dir.Write("ramdisk.ub", vtest::WrapUImage(Ramdisk));
  Options.LoadOptions = Args(OnVolume("Image.ub") + " -d " + OnVolume("fdt.dtb") + " -f " + OnVolume("ramdisk.ub"));
  std::vector<uint8_t> KernelAtEntry, RamdiskAtStart;
  uint64_t Start = 0, End = 0;
  auto R = host::RunVesperine(Options, [&](host::Platform &, const host::VesperineRunResult &Run) {
    KernelAtEntry = Ram(Run.HandOff.Entry, Kernel.size());
    std::string Dts = vtest::DecompileDtb(Run.Dtb);
    Start = Cell64(Dts, "linux,initrd-start");
    End = Cell64(Dts, "linux,initrd-end");
    RamdiskAtStart = Ram(Start, Ramdisk.size());
  });
  ASSERT_TRUE(R.Jumped) << R.Console;
  // The 64-byte header stays in front of the kernel and the entry skips it, so the entry is no
  // longer on a page boundary.
  EXPECT_EQ(R.HandOff.Entry, 0x40080000u + 64);
  EXPECT_EQ(KernelAtEntry, Kernel);
  EXPECT_EQ(RamdiskAtStart, Ramdisk);
  // With the file loaded at L, the start is L + 64 and the end is L + 64 + 200000, so the header
  // is not counted.
  EXPECT_EQ(End - Start, Ramdisk.size()) << "the end is the load address + the file size";
}

TEST_F(VesperineBoot, NoDeviceTreeAnywhere) {
  Options.LoadOptions = Args(OnVolume("Image") + " -f " + OnVolume("ramdisk.img"));
  auto R = host::RunVesperine(Options);
  EXPECT_FALSE(R.Jumped);
  EXPECT_EQ(R.Status, EFI_NOT_FOUND);
  EXPECT_EQ(R.Console, "ERROR: Did not get the Device Tree blob (Not Found).\r\nLinux boot loader error - Not Found.\r\n");
  EXPECT_TRUE(R.Pages.empty()) << "kernel and RAM disk pages are released: " << R.Pages.front();
  EXPECT_TRUE(R.Leaks.empty()) << R.Leaks.front();
}

TEST_F(VesperineBoot, DeviceTreeFromTheConfigurationTable) {
  // The tree is given to the platform and not named on the command line, so the loader has to find
  // it without -d.
  Options.FdtTableFile = Dir.File("fdt.dtb");
  Options.LoadOptions = Args(OnVolume("Image") + " -c table");
  auto R = host::RunVesperine(Options);
  ASSERT_TRUE(R.Jumped) << R.Console;
  EXPECT_NE(vtest::DecompileDtb(R.Dtb).find("bootargs = \"table\";"), std::string::npos);
}

TEST_F(VesperineBoot, MissingFilesReleaseWhatWasLoaded) {
  // Each row gets one file further than the row before it, so the cleanup has nothing, then the
  // kernel, then kernel and RAM disk to release.
  struct Case {
    std::string Options, Console;
  } Cases[] = {
      {OnVolume("nothing"), "ERROR: Did not find Linux kernel (Not Found).\r\n"},
      {OnVolume("Image") + " -f " + OnVolume("nothing"), "ERROR: Did not find initrd image (Not Found).\r\n"},
      {OnVolume("Image") + " -f " + OnVolume("ramdisk.img") + " -d " + OnVolume("nothing"),
       "ERROR: Did not find Device Tree blob (Not Found).\r\n"},
  };
  for (const Case &C : Cases) {
    Options.LoadOptions = Args(C.Options);
    auto R = host::RunVesperine(Options);
    EXPECT_FALSE(R.Jumped);
    EXPECT_EQ(R.Console, C.Console + "Linux boot loader error - Not Found.\r\n") << C.Options;
    EXPECT_TRUE(R.Pages.empty()) << C.Options << ": " << R.Pages.front();
    EXPECT_TRUE(R.Leaks.empty()) << C.Options << ": " << R.Leaks.front();
  }
}

TEST_F(VesperineBoot, ExitBootServicesIsRetriedWhenTheMapChanged) {
  Options.LoadOptions = Args(Full());
  // Fails the first call with the status UEFI gives for an outdated memory map key. One repeat
  // then succeeds, which makes the two calls counted below.
  Options.Prepare = [](host::Platform &P) { P.FailService("ExitBootServices", 1, EFI_INVALID_PARAMETER); };
  uint64_t Calls = 0;
  auto R = host::RunVesperine(Options, [&](host::Platform &P, const host::VesperineRunResult &) { Calls = P.ServiceCallCount("ExitBootServices"); });
  ASSERT_TRUE(R.Jumped) << R.Console;
  EXPECT_EQ(Calls, 2u);
}

TEST_F(VesperineBoot, BadDeviceTreeFileIsReported) {
  std::vector<uint8_t> Blob = vtest::CompileDts(vtest::kBoardDts);
  // Turns the first byte of the magic D0 0D FE ED into 2F; libfdt answers with -9, its bad magic
  // error.
  Blob[0] ^= 0xFF;
  Dir.Write("bad.dtb", Blob);
  Options.LoadOptions = Args(OnVolume("Image") + " -d " + OnVolume("bad.dtb"));
  auto R = host::RunVesperine(Options);
  EXPECT_FALSE(R.Jumped);
  // Two messages and the final report: the cause, the step that failed, and the result. The 0x2 is
  // EFI_INVALID_PARAMETER without its error bit.
  EXPECT_EQ(R.Console,
            "ERROR: Device Tree header not valid (err:-9)\r\n"
            "ERROR: Can not load Linux kernel with Device Tree. Status=0x2\r\n"
            "Linux boot loader error - Invalid Parameter.\r\n");
  EXPECT_TRUE(R.Pages.empty()) << R.Pages.front();
}

// The first region is the 2 MiB up to 0x40200000; the second starts above the 512 MiB limit of
// 0x60000000. A blob past the limit is accepted rather than failing the boot, and it keeps the 2
// MiB alignment.
TEST_F(VesperineBoot, BlobPlacedAnywhereWhenNothingIsFreeBelowTheLimit) {
  // (Both regions lie below the sanitizer's shadow memory.)
  Options.Ram = {{0x40000000, 0x200000}, {0x70000000, 0x4000000}};
  Options.LoadOptions = Args(OnVolume("Image") + " -d " + OnVolume("fdt.dtb"));
  Kernel = vtest::MakeArm64Image(4096);
  Dir.Write("Image", Kernel);
  auto R = host::RunVesperine(Options);
  ASSERT_TRUE(R.Jumped) << R.Console;
  EXPECT_GE(R.HandOff.X[0], 0x70000000u);
  EXPECT_EQ(R.HandOff.X[0] % 0x200000, 0u);
}

// ---- Secondary cores -------------------------------------------------------

const char *const kSpinCpusDts = R"(/dts-v1/;
/ {
  #address-cells = <2>;
  #size-cells = <2>;
  chosen { };
  memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x10000000>; };
  cpus {
    #address-cells = <2>;
    #size-cells = <0>;
    cpu@0 { device_type = "cpu"; reg = <0 0>; enable-method = "spin-table"; };
    cpu@1 { device_type = "cpu"; reg = <0 1>; enable-method = "spin-table"; };
    cpu@2 { device_type = "cpu"; reg = <0 2>; enable-method = "psci"; };
    cpu@3 { device_type = "cpu"; reg = <0 3>; enable-method = "spin-table"; };
  };
};
)";

// Of the four processors three use a spin table and cpu@2 uses psci, which shows that release
// addresses go only to the former.
TEST_F(VesperineBoot, HoldingPenAndSpinTableEdits) {
  Dir.Write("spin.dtb", vtest::CompileDts(kSpinCpusDts));
  Options.Cores = 4;
  Options.Spin = true;
  Options.LoadOptions = Args(OnVolume("Image") + " -d " + OnVolume("spin.dtb"));
  std::vector<uint8_t> Pen;
  std::vector<uint64_t> Mailboxes;
  auto R = host::RunVesperine(Options, [&](host::Platform &P, const host::VesperineRunResult &) {
    // 0x70 bytes cover the pen up to 0x48, the 8-byte table address, and four 8-byte slots from
    // 0x50.
    Pen = Ram(0x40000000, 0x70);
    Mailboxes = MailboxesOf(P);
  });
  ASSERT_TRUE(R.Jumped) << R.Console;
  // The pen: its code, the slot table address at 0x48, four zero slots.
  ASSERT_EQ(Pen.size(), 0x70u);
  // Compared only up to the table word, because the word itself holds an address that is checked
  // separately below.
  EXPECT_EQ(std::memcmp(Pen.data(), gVesperineHoldingPen, VESPERINE_PEN_TABLE_WORD), 0);
  uint64_t TableWord;
  std::memcpy(&TableWord, Pen.data() + 0x48, 8);
  EXPECT_EQ(TableWord, 0x40000050u);
  EXPECT_EQ(Mailboxes, (std::vector<uint64_t>{0x40000050, 0x40000058, 0x40000060, 0x40000068}));
  // In the spin-table protocol a value other than zero releases the core, so each slot has to
  // start as zero.
  for (int I = 0; I < 4; I++) {
    uint64_t Slot;
    std::memcpy(&Slot, Pen.data() + 0x50 + 8 * I, 8);
    EXPECT_EQ(Slot, 0u);
  }
  // Each core's mailbox was told where the pen is.
  ASSERT_EQ(R.MailboxWrites.size(), 4u);
  // Two sets of addresses are in play: the original mailboxes receive the pen's address,
  // 0x40000000, while the table the kernel finds already names the new slots.
  for (unsigned I = 0; I < 4; I++) {
    EXPECT_EQ(R.MailboxWrites[I].Address, host::MultiCoreTable::OriginalMailbox(I));
    EXPECT_EQ(R.MailboxWrites[I].Value, 0x40000000u);
  }
  std::string Dts = vtest::DecompileDtb(R.Dtb);
  EXPECT_NE(Dts.find("/memreserve/\t0x0000000040000000 0x0000000000001000;"), std::string::npos) << Dts;
  // Cuts from the node's name to the next "};", which is enough for nodes without children. An
  // absent node gives an empty text, so checks that look for a property fail.
  auto NodeText = [&](const std::string &Name) {
    size_t At = Dts.find(Name + " {");
    return At == std::string::npos ? std::string() : Dts.substr(At, Dts.find("};", At) - At);
  };
  EXPECT_NE(NodeText("cpu@0").find("cpu-release-addr = <0x00 0x40000050>;"), std::string::npos) << Dts;
  EXPECT_EQ(NodeText("cpu@0").find("status"), std::string::npos) << "the boot processor stays enabled";
  EXPECT_NE(NodeText("cpu@1").find("cpu-release-addr = <0x00 0x40000058>;"), std::string::npos);
  EXPECT_NE(NodeText("cpu@1").find("status = \"disabled\";"), std::string::npos);
  EXPECT_EQ(NodeText("cpu@2").find("cpu-release-addr"), std::string::npos) << "not a spin-table processor";
  // Slot numbers follow the core, not the count of spin-table nodes: cpu@3 gets 0x50 + 3 * 8 =
  // 0x68 although cpu@2 took no release address.
  EXPECT_NE(NodeText("cpu@3").find("cpu-release-addr = <0x00 0x40000068>;"), std::string::npos);
  EXPECT_NE(NodeText("memory@40000000").find("reg = <0x00 0x40000000 0x00 0x10000000>;"), std::string::npos)
      << "an existing memory node stays as it is";
  EXPECT_EQ(Dts.find("memory {"), std::string::npos);
}

TEST_F(VesperineBoot, ProcessorNodesAreFoundByLowerCaseUnitAddresses) {
  const char *Dts = R"(/dts-v1/;
/ {
  #address-cells = <2>;
  #size-cells = <2>;
  cpus {
    #address-cells = <2>;
    #size-cells = <0>;
    cpu@0 { enable-method = "spin-table"; };
    cpu@b { enable-method = "spin-table"; };
    cpu@10a { enable-method = "spin-table"; };
  };
};
)";
  Dir.Write("hex.dtb", vtest::CompileDts(Dts));
  // Static because the configuration table holds their address and the Prepare lambda captures
  // nothing.
  static MULTI_CORE_RECORD Records[3];
  static MULTI_CORE_INFO_TABLE Table;
  Records[0] = {0, 0, 0xE0000000, {}};
  Records[1] = {0, 0xB, 0xE0000010, {}};
  // The two numbers join into one unit address, the first shifted by 8 bits: 1 and 0xA give 0x10A,
  // so the node is cpu@10a; 0 and 0xB give cpu@b.
  Records[2] = {1, 0xA, 0xE0000020, {}};
  Table.NumberOfCores = 3;
  Table.CoreRecords = Records;
  Options.Spin = true;
  Options.Prepare = [](host::Platform &P) { P.InstallConfigurationTable(gMultiCoreInfoTableGuid, &Table); };
  Options.LoadOptions = Args(OnVolume("Image") + " -d " + OnVolume("hex.dtb"));
  auto R = host::RunVesperine(Options);
  ASSERT_TRUE(R.Jumped) << R.Console;
  std::string Out = vtest::DecompileDtb(R.Dtb);
  // cpu@0 is left out: the processor that boots is not disabled. For the others the status shows
  // that the lower-case name was found.
  for (const char *Name : {"cpu@b {", "cpu@10a {"}) {
    size_t At = Out.find(Name);
    ASSERT_NE(At, std::string::npos) << Out;
    EXPECT_NE(Out.substr(At, Out.find("};", At) - At).find("status = \"disabled\";"), std::string::npos) << Name << "\n" << Out;
  }
}

TEST_F(VesperineBoot, ProcessorNodesCreatedWithoutCpus) {
  Options.Cores = 3;
  Options.Spin = true;
  Options.LoadOptions = Args(Full());
  auto R = host::RunVesperine(Options);
  ASSERT_TRUE(R.Jumped) << R.Console;
  std::string Dts = vtest::DecompileDtb(R.Dtb);
  EXPECT_NE(Dts.find("cpus {\n\t\t#size-cells = <0x00>;\n\t\t#address-cells = <0x02>;"), std::string::npos) << Dts;
  for (const char *Node : {"cpu@0 {\n\t\t\treg = <0x00 0x00>;\n\t\t\tdevice_type = \"cpu\";\n\t\t};",
                           "cpu@1 {\n\t\t\treg = <0x00 0x01>;\n\t\t\tdevice_type = \"cpu\";\n\t\t};",
                           "cpu@2 {\n\t\t\treg = <0x00 0x02>;\n\t\t\tdevice_type = \"cpu\";\n\t\t};"})
    EXPECT_NE(Dts.find(Node), std::string::npos) << Node << "\n" << Dts;
  // The new nodes carry no enable-method, so they get no release address even though Spin is on.
  EXPECT_EQ(Dts.find("cpu-release-addr"), std::string::npos);
}

TEST_F(VesperineBoot, SecondaryCoresWokenWithoutThePen) {
  // Spin is not set here: the same SGI is sent, but no mailbox is written.
  Options.Cores = 2;
  Options.LoadOptions = Args(Full());
  auto R = host::RunVesperine(Options);
  ASSERT_TRUE(R.Jumped) << R.Console;
  EXPECT_EQ(R.LastSgi, 0x010E0000);
  EXPECT_TRUE(R.MailboxWrites.empty()) << "without the pen the mailboxes are left alone";
}

}  // namespace

namespace {

TEST_F(VesperineBoot, RamDiskPlacedAnywhereWhenTheLowRangeIsFull) {
  // 32 MiB of RAM below SystemMemoryBase + 128 MiB cannot hold the 40 MiB
  // RAM disk: it goes to the other region.
  Options.Ram = {{0x40000000, 0x2000000}, {0x70000000, 0x4000000}};
  Ramdisk = vtest::Pattern(40 << 20, 5);
  Dir.Write("ramdisk.img", Ramdisk);
  Options.LoadOptions = Args(Full());
  auto R = host::RunVesperine(Options);
  ASSERT_TRUE(R.Jumped) << R.Console;
  std::string Dts = vtest::DecompileDtb(R.Dtb);
  // 0x70000000 is above the preferred limit of 0x48000000, so that limit is given up rather than
  // the boot.
  EXPECT_GE(Cell64(Dts, "linux,initrd-start"), 0x70000000u);
  EXPECT_EQ(Cell64(Dts, "linux,initrd-end") - Cell64(Dts, "linux,initrd-start"), Ramdisk.size());
}

TEST_F(VesperineBoot, EveryAllocationFailureIsReportedAndReleased) {
  Options.LoadOptions = Args(Full(" -c sweep"));
  unsigned Jumps = 0, Failures = 0;
  // One run per failing allocation: the first, then the second, up to the 80th. Past the number of
  // allocations a boot makes, nothing fails and it jumps.
  for (uint64_t Nth = 1; Nth <= 80; Nth++) {
    Options.Prepare = [Nth](host::Platform &P) { P.FailAllocation(Nth); };
    auto R = host::RunVesperine(Options);
    ASSERT_TRUE(R.Loaded) << Nth << ": " << R.LoadError;
    if (R.Jumped) {
      Jumps++;
      continue;
    }
    Failures++;
    EXPECT_TRUE(EFI_ERROR(R.Status)) << Nth;
    // Every failure says why; one before the messages are registered
    // says so in a text of its own.
    if (R.Console.find("could not take this application's messages") != std::string::npos) {
      EXPECT_EQ(R.Status, EFI_NOT_FOUND) << Nth;
    } else {
      EXPECT_NE(R.Console.find("Linux boot loader error - "), std::string::npos) << Nth << ": " << R.Console;
    }

    EXPECT_TRUE(R.Leaks.empty()) << Nth << ": " << R.Leaks.front();
    // Once the secondary cores are woken the boot goes to ExitBootServices,
    // whose failure leaves everything in place for the firmware.
    if (R.LastSgi < 0) {
      EXPECT_TRUE(R.Pages.empty()) << Nth << ": " << R.Pages.front();
    }
  }
  EXPECT_GT(Failures, 0u);
  EXPECT_GT(Jumps, 0u) << "allocations past the last one let the boot through";
}

}  // namespace

namespace {

TEST_F(VesperineBoot, PenPageTakenLeavesTheMailboxesAlone) {
  // Takes the page the pen would get at SystemMemoryBase. Only the pen is lost: the kernel, at
  // +0x80000, is not affected and the boot goes on with a warning.
  Options.Reserves.push_back({EfiReservedMemoryType, 0x40000000, 1});
  Options.Cores = 2;
  Options.Spin = true;
  Options.LoadOptions = Args(Full());
  auto R = host::RunVesperine(Options);
  ASSERT_TRUE(R.Jumped) << R.Console;
  EXPECT_EQ(R.HandOff.Entry, 0x40080000u);
  // rfind with position 0 matches at the start of the text only, so nothing may be printed before
  // the warning.
  EXPECT_EQ(R.Console.rfind("Warning: Failed to reserve the memory required for the secondary cores at 0x40000000, Status = ", 0), 0u)
      << R.Console;
  EXPECT_TRUE(R.MailboxWrites.empty());
}

TEST_F(VesperineBoot, SlotsEndWithThePensPage) {
  Options.Cores = 600;
  Options.Spin = true;
  Options.LoadOptions = Args(Full());
  std::vector<uint64_t> Mailboxes;
  auto R = host::RunVesperine(Options, [&](host::Platform &P, const host::VesperineRunResult &) {
    Mailboxes = MailboxesOf(P);
  });
  ASSERT_TRUE(R.Jumped) << R.Console;
  // One page minus the 0x50 bytes of code and table word: 4016 / 8 = 502 slots.
  const size_t Slots = (0x1000 - 0x50) / 8;
  EXPECT_EQ(R.MailboxWrites.size(), Slots);
  ASSERT_EQ(Mailboxes.size(), 600u);
  // The last slot, number 501, is at 0x50 + 501 * 8 = 0xFF8 and ends with the page; the core after
  // it keeps its original mailbox address.
  EXPECT_EQ(Mailboxes[Slots - 1], 0x40000000u + 0x1000 - 8);
  EXPECT_EQ(Mailboxes[Slots], host::MultiCoreTable::OriginalMailbox(unsigned(Slots))) << "no slot beyond the page";
}

}  // namespace

namespace {

TEST_F(VesperineBoot, ShortFilesWithTheUImageMagicArePassedOnWhole) {
  // The uImage magic in a file of 10 bytes, too short for the 64-byte header the magic announces.
  const std::vector<uint8_t> Short = {0x27, 0x05, 0x19, 0x56, 1, 2, 3, 4, 5, 6};
  Dir.Write("short.img", Short);
  Options.LoadOptions = Args(OnVolume("short.img") + " -d " + OnVolume("fdt.dtb") + " -f " + OnVolume("short.img"));
  auto R = host::RunVesperine(Options);
  ASSERT_TRUE(R.Jumped) << R.Console;
  EXPECT_EQ(R.HandOff.Entry, 0x40080000u) << "no header to skip in a 10-byte file";
  std::string Dts = vtest::DecompileDtb(R.Dtb);
  EXPECT_EQ(Cell64(Dts, "linux,initrd-end") - Cell64(Dts, "linux,initrd-start"), Short.size());
}

TEST_F(VesperineBoot, EmptyKernelIsRefused) {
  Dir.Write("empty", {});
  Options.LoadOptions = Args(OnVolume("empty") + " -d " + OnVolume("fdt.dtb"));
  auto R = host::RunVesperine(Options);
  EXPECT_FALSE(R.Jumped);
  EXPECT_EQ(R.Console.rfind("ERROR: Did not find Linux kernel (", 0), 0u) << R.Console;
  EXPECT_TRUE(R.Pages.empty()) << R.Pages.front();
}

}  // namespace

namespace {

TEST_F(VesperineBoot, ShellModeFallsBackToDevicePathText) {
  Options.ShellMode = true;
  Options.Words = {host::ToUtf16(OnVolume("Image")), u"-d", u"fs0:fdt.dtb"};
  auto R = host::RunVesperine(Options);
  ASSERT_TRUE(R.Jumped) << R.Console;
  EXPECT_EQ(R.HandOff.Entry, 0x40080000u);
}

}  // namespace

namespace {

TEST_F(VesperineBoot, KernelPlacedAtItsHeadersTextOffset) {
  struct Case {
    uint64_t TextOffset;
    uint64_t Entry;
  } Cases[] = {
      {0, 0x40200000},             // kernels since 5.8: the start of a 2 MiB region
      {0x80000, 0x40080000},       // older kernels
      {0x12345, 0x40080000},       // not a whole number of pages: not believed
      {0x400000, 0x40080000},      // beyond the 2 MiB region: not believed
  };
  for (const Case &C : Cases) {
    // Offset 0 leads to 0x40200000, not to the base 0x40000000; 0x12345 has a remainder of 0x345
    // in a 4 KiB page; 0x400000 is 4 MiB. The last two fall back to 0x80000.
    Kernel = vtest::MakeArm64Image(100000, 1, C.TextOffset);
    Dir.Write("Image", Kernel);
    Options.LoadOptions = Args(Full());
    std::vector<uint8_t> KernelInRam;
    auto R = BootReadingKernel(&KernelInRam);
    ASSERT_TRUE(R.Jumped) << R.Console;
    EXPECT_EQ(R.HandOff.Entry, C.Entry) << C.TextOffset;
    EXPECT_EQ(KernelInRam, Kernel) << C.TextOffset;
  }
}

TEST_F(VesperineBoot, HoldingPenOfAKernelThatStartsItsRegion) {
  Kernel = vtest::MakeArm64Image(100000, 1, 0);
  Dir.Write("Image", Kernel);
  Options.Cores = 2;
  Options.Spin = true;
  Options.LoadOptions = Args(Full());
  auto R = host::RunVesperine(Options);
  ASSERT_TRUE(R.Jumped) << R.Console;
  EXPECT_EQ(R.HandOff.Entry, 0x40200000u);
  EXPECT_EQ(R.Console, "");
  ASSERT_EQ(R.MailboxWrites.size(), 2u);
  // The pen's address is read from a mailbox write because this test does not fix where the page
  // lands.
  uint64_t Pen = R.MailboxWrites[0].Value;
  // The pen's page and the kernel must not overlap: the page ends at or before the entry, or
  // starts at or after the kernel's last byte plus one.
  EXPECT_TRUE(Pen + 0x1000 <= 0x40200000u || Pen >= 0x40200000u + Kernel.size()) << std::hex << Pen;
  EXPECT_LT(Pen, 0x48000000u);
  char Entry[80];
  std::snprintf(Entry, sizeof(Entry), "/memreserve/\t0x%016llx 0x0000000000001000;", static_cast<unsigned long long>(Pen));
  EXPECT_NE(vtest::DecompileDtb(R.Dtb).find(Entry), std::string::npos);
}

}  // namespace

namespace {

TEST_F(VesperineBoot, RamDiskStaysOutOfTheKernelsImageSize) {
  // A 1 MiB file whose kernel occupies 12 MiB once running, in 16 MiB of
  // RAM: the RAM disk (placed from the top down) must stay above it.
  Options.Ram = {{0x40000000, 0x1000000}};
  // The numbers: the kernel enters at 0x40080000 and needs 0xC00000 bytes, so it ends at
  // 0x40C80000. RAM ends at 0x41000000, which leaves 3.5 MiB: enough for the 3 MiB RAM disk, too
  // little for the 4 MiB one.
  Kernel = vtest::MakeArm64Image(1 << 20, 4);
  const uint64_t ImageSize = 12 << 20;
  // Writes the image size into bytes 16 to 23 of the arm64 header, low byte first; the file itself
  // stays 1 MiB.
  for (int I = 0; I < 8; I++) Kernel[16 + I] = uint8_t(ImageSize >> (8 * I));
  Dir.Write("Image", Kernel);
  Ramdisk = vtest::Pattern(3 << 20, 8);
  Dir.Write("ramdisk.img", Ramdisk);
  Options.LoadOptions = Args(Full());
  auto R = host::RunVesperine(Options);
  ASSERT_TRUE(R.Jumped) << R.Console;
  std::string Dts = vtest::DecompileDtb(R.Dtb);
  EXPECT_GE(Cell64(Dts, "linux,initrd-start"), R.HandOff.Entry + ImageSize);
  // The blob has the same limits: after the kernel's running size or wholly in front of its entry.
  EXPECT_TRUE(R.HandOff.X[0] >= R.HandOff.Entry + ImageSize || R.HandOff.X[0] + R.Dtb.size() <= R.HandOff.Entry);

  // A RAM disk that fits only where the kernel's data will be is refused.
  Dir.Write("ramdisk.img", vtest::Pattern(4 << 20, 8));
  R = host::RunVesperine(Options);
  EXPECT_FALSE(R.Jumped);
  EXPECT_EQ(R.Console.rfind("ERROR: Did not find initrd image (Out of Resources).\r\n", 0), 0u) << R.Console;
  EXPECT_TRUE(R.Pages.empty()) << R.Pages.front();
}

}  // namespace

namespace {

// gzip of Bytes, made with the host's libdeflate (the same library the
// images unpack with, so its own format checks stand behind both sides).
std::vector<uint8_t> Gzip(const std::vector<uint8_t> &Bytes) {
  libdeflate_compressor *C = libdeflate_alloc_compressor(6);
  // Sized for the worst case first; the compressor returns the length used, and the resize cuts
  // Out down to it.
  std::vector<uint8_t> Out(libdeflate_gzip_compress_bound(C, Bytes.size()));
  Out.resize(libdeflate_gzip_compress(C, Bytes.data(), Bytes.size(), Out.data(), Out.size()));
  libdeflate_free_compressor(C);
  return Out;
}

// The kernel's zboot wrapper: "MZ", "zimg", payload offset and size, the
// compression's name at byte 24, and the payload after a PE-like header.
std::vector<uint8_t> Zboot(const std::vector<uint8_t> &Payload, const char *Compression, uint32_t Offset = 0x100,
                           uint32_t Size = UINT32_MAX) {
  std::vector<uint8_t> File(0x100, 0);
  // memcpy with a length of 8 because the text has zeros inside, where a string copy would stop.
  std::memcpy(File.data(), "MZ\0\0zimg", 8);
  // UINT32_MAX selects the payload's true size; another value lets a case claim a size that is not
  // true. Offset likewise changes only the header field: the payload follows the 0x100 header
  // bytes.
  if (Size == UINT32_MAX) Size = uint32_t(Payload.size());
  std::memcpy(File.data() + 8, &Offset, 4);
  std::memcpy(File.data() + 12, &Size, 4);
  std::strcpy(reinterpret_cast<char *>(File.data() + 24), Compression);
  File.insert(File.end(), Payload.begin(), Payload.end());
  return File;
}

TEST_F(VesperineBoot, CompressedKernelsAreUnpackedWhereTheyRun) {
  struct Case {
    const char *Name;
    uint64_t TextOffset;
    bool Wrapped;
    uint64_t Entry;
  } Cases[] = {
      {"gzip, text offset 0", 0, false, 0x40200000},
      {"gzip, older kernel", 0x80000, false, 0x40280000},  // unpacked at the boundary, then moved up by its offset
      {"zboot around gzip", 0, true, 0x40200000},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The older kernel ends up at 0x40200000 + 0x80000 = 0x40280000 here, where the same offset in
    // a plain file gives 0x40080000.
    Kernel = vtest::MakeArm64Image(3 << 20, 9, C.TextOffset);
    std::vector<uint8_t> File = Gzip(Kernel);
    if (C.Wrapped) File = Zboot(File, "gzip");
    Dir.Write("Image", File);
    Options.LoadOptions = Args(Full());
    std::vector<uint8_t> KernelInRam;
    auto R = BootReadingKernel(&KernelInRam);
    ASSERT_TRUE(R.Jumped) << R.Console;
    EXPECT_EQ(R.Console, "");
    EXPECT_EQ(R.HandOff.Entry, C.Entry);
    EXPECT_TRUE(KernelInRam == Kernel) << "the kernel in RAM is the unpacked image";
  }
}

TEST_F(VesperineBoot, CompressedKernelThatDoesNotUnpackIsRefused) {
  std::vector<uint8_t> Good = Gzip(Kernel);
  auto Corrupt = Good;
  Corrupt[Corrupt.size() / 2] ^= 0x55;
  auto LyingTrailer = Good;
  // The last four gzip bytes are the unpacked size, low byte first: 300000 is 0x000493E0 and
  // becomes 0x000493E1.
  LyingTrailer[LyingTrailer.size() - 4] ^= 0x01;  // ISIZE one off
  auto Huge = Good;
  // Changes the high byte, which makes the claimed size 0x7F0493E0, nearly 2 GiB.
  Huge[Huge.size() - 1] = 0x7F;                    // ISIZE beyond any kernel
  auto TwoMembers = Good;
  TwoMembers.insert(TwoMembers.end(), Good.begin(), Good.end());
  auto Trailing = Good;  // 16 bytes more, ending as the trailer did
  // Repeating the true size at the very end keeps the last four bytes plausible, so the loader has
  // to notice the 16 extra bytes themselves.
  Trailing.insert(Trailing.end(), 12, 0);
  Trailing.insert(Trailing.end(), Good.end() - 4, Good.end());
  // A gzip header takes 10 bytes and the trailer 8, so 12 bytes cannot hold a whole file.
  std::vector<uint8_t> Cut(Good.begin(), Good.begin() + 12);
  // The zstd magic with padding: recognised, but it ends as EFI_UNSUPPORTED, while damaged gzip
  // data ends as EFI_LOAD_ERROR.
  std::vector<uint8_t> Zstd = {0x28, 0xB5, 0x2F, 0xFD, 0, 0, 0, 0};
  Zstd.resize(4096);
  struct Case {
    const char *Name;
    std::vector<uint8_t> File;
    const char *Message;
    EFI_STATUS Status;
  } Cases[] = {
      {"corrupt data", Corrupt, "does not unpack: the data is corrupt", EFI_LOAD_ERROR},
      {"trailer size wrong", LyingTrailer, "does not unpack", EFI_LOAD_ERROR},
      {"trailer size beyond the bound", Huge, "which is not between 64 and", EFI_LOAD_ERROR},
      {"two gzip members", TwoMembers, "bytes follow its first stream", EFI_LOAD_ERROR},
      {"bytes after the trailer", Trailing, "16 bytes follow its first stream", EFI_LOAD_ERROR},
      {"cut short", Cut, "is cut short", EFI_LOAD_ERROR},
      {"not an arm64 Image inside", Gzip(vtest::Pattern(100000, 3)), "not an arm64 Image (no magic at byte 56)", EFI_LOAD_ERROR},
      {"zstd", Zstd, "zstd-compressed, which this loader does not unpack", EFI_UNSUPPORTED},
      {"zboot around zstd", Zboot(Zstd, "zstd22"), "zboot wrapper holds zstd22-compressed data", EFI_UNSUPPORTED},
      {"zboot payload outside the file", Zboot(Good, "gzip", 0x100, uint32_t(Good.size() + 1)), "outside its", EFI_LOAD_ERROR},
      {"zboot payload not gzip", Zboot(Kernel, "gzip"), "zboot payload is not gzip data", EFI_LOAD_ERROR},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Dir.Write("Image", C.File);
    Options.LoadOptions = Args(Full());
    auto R = host::RunVesperine(Options);
    EXPECT_FALSE(R.Jumped);
    EXPECT_EQ(R.Status, C.Status);
    EXPECT_NE(R.Console.find(C.Message), std::string::npos) << R.Console;
    EXPECT_NE(R.Console.find("Linux boot loader error"), std::string::npos) << R.Console;
    EXPECT_TRUE(R.Leaks.empty()) << R.Leaks[0];
    EXPECT_TRUE(R.Pages.empty()) << R.Pages[0];
  }
}

TEST_F(VesperineBoot, KernelIsReadWhereItRunsWhenTheFirstChoiceIsTaken) {
  // Firmware memory from +0x80000 to the first 2 MiB boundary: a kernel of
  // today is read straight to that boundary. A kernel read elsewhere and
  // moved would land at a boundary of some other, fresh range.
  Options.Reserves.push_back({EfiReservedMemoryType, 0x40080000, 0x180});
  // The reserved 0x180 pages are 0x180000 bytes and end at 0x40200000. Text offset 0 lets the
  // kernel start there, and its 2 MiB fill the region up to 0x40400000.
  Kernel = vtest::MakeArm64Image(2 << 20, 5, 0);
  Dir.Write("Image", Kernel);
  Options.LoadOptions = Args(Full());
  std::vector<uint8_t> KernelInRam;
  auto R = BootReadingKernel(&KernelInRam);
  ASSERT_TRUE(R.Jumped) << R.Console;
  EXPECT_EQ(R.HandOff.Entry, 0x40200000u);
  EXPECT_EQ(KernelInRam, Kernel);
}

}  // namespace

namespace {

TEST_F(VesperineBoot, MissingRequiredServiceIsNamed) {
  Options.LoadOptions = Args(Full());
  Options.Prepare = [](host::Platform &P) {
    EFI_HANDLE Handle = nullptr;
    // Room for one handle: if more than one offered the protocol, the call would report a buffer
    // too small and the ASSERT would stop the preparation.
    UINTN Size = sizeof(Handle);
    VOID *Interface = nullptr;
    ASSERT_EQ(P.BootServices()->LocateHandle(ByProtocol, &gEfiDevicePathFromTextProtocolGuid, nullptr, &Size, &Handle), EFI_SUCCESS);
    // Uninstalling asks for the very interface pointer that was installed, so it has to be looked
    // up first.
    ASSERT_EQ(P.BootServices()->HandleProtocol(Handle, &gEfiDevicePathFromTextProtocolGuid, &Interface), EFI_SUCCESS);
    ASSERT_EQ(P.BootServices()->UninstallProtocolInterface(Handle, &gEfiDevicePathFromTextProtocolGuid, Interface), EFI_SUCCESS);
  };
  auto R = host::RunVesperine(Options);
  EXPECT_FALSE(R.Jumped);
  EXPECT_EQ(R.Status, EFI_NOT_FOUND);
  EXPECT_NE(R.Console.find("offers no device path from text protocol"), std::string::npos) << R.Console;
}

}  // namespace

namespace {

TEST_F(VesperineBoot, EveryReservedRegionIsKeptHoweverMany) {
  // 600 separate runtime regions (9.6 KB of entries, beyond the 768 bytes
  // the blob is given for its edits), after a tree with a reservation of its own and empty
  // reserve slots before its structure (dtc -R): every region is listed
  // once, in map order after the tree's own, and nothing is dropped.
  std::string Source = vtest::kBoardDts;
  // The 9 is the length of "/dts-v1/;", which has to stay first; the tree's own reservation goes
  // right behind it.
  Source.replace(Source.find("/dts-v1/;"), 9, "/dts-v1/;\n/memreserve/ 0x7ff00000 0x1000;");
  auto Blob = vtest::CompileDts(Source, "-R 3");
  ASSERT_FALSE(Blob.empty());
  Dir.Write("fdt.dtb", Blob);
  constexpr int kRegions = 600;
  // One page in every 0x2000 bytes leaves a gap between neighbours, so no two adjoin. The last one
  // starts at 0x704AE000, below the tree's own at 0x7FF00000.
  for (int I = 0; I < kRegions; I++) Options.Reserves.push_back({EfiRuntimeServicesData, 0x70000000 + uint64_t(I) * 0x2000, 1});
  Options.LoadOptions = Args(Full(" -c quiet"));
  auto R = host::RunVesperine(Options);
  ASSERT_TRUE(R.Jumped) << R.Console;
  EXPECT_EQ(R.Console.find("Warning"), std::string::npos) << R.Console;
  std::string Dts = vtest::DecompileDtb(R.Dtb);
  size_t At = Dts.find("/memreserve/\t0x000000007ff00000 0x0000000000001000;");
  ASSERT_NE(At, std::string::npos) << Dts.substr(0, 400);
  for (int I = 0; I < kRegions; I++) {
    char Entry[80];
    std::snprintf(Entry, sizeof(Entry), "/memreserve/\t0x%016llx 0x0000000000001000;", 0x70000000ull + uint64_t(I) * 0x2000);
    // Each search starts at the previous hit, so entries out of order are not found.
    size_t Next = Dts.find(Entry, At);
    ASSERT_NE(Next, std::string::npos) << "region " << I;
    At = Next;
  }
  EXPECT_NE(Dts.find("bootargs"), std::string::npos) << "the edits after the reservations still fit";
}

}  // namespace
