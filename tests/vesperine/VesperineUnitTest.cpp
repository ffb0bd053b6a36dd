// The boot application's modules linked into the test: tokens, system
// memory from HOBs, device tree preparation with malformed and edge-case
// blobs, placement without system memory, the UART, the HII stand-in.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstdlib>
#include <cstring>

#include "boot/kernel/Board.h"
#include "boot/kernel/Vesperine.h"
#include "lib/base/Globals.h"
#include "lib/base/HiiUtil.h"
#include "lib/base/List.h"
#include "platform/bootdevices/DevicePathText.h"
#include "platform/devices/BoardHost.h"
#include "platform/hii/Hii.h"
#include "tests/vesperine/VesperineFixture.h"

// The test links the application's modules directly; its board comes
// from the board protocol.
VESPERINE_BOARD_PROTOCOL *const gVesperineLinkedBoard = nullptr;
VOID HobLibInitialize();

namespace {

size_t StrLenOf(const CHAR16 *Text) {
  size_t N = 0;
  while (Text[N] != 0) N++;
  return N;
}

class VesperineUnit : public testing::Test {
 protected:
  void SetUp() override {
    LibInitializeTables(P.TestImageHandle(), P.SystemTable());
    HobLibInitialize();
    host::InstallHii(P);
    HiiLibInitialize();
    gVesperineHiiHandle = HiiRegisterPackageList(&gVesperineHiiGuid, nullptr, gVesperineStringPackage, nullptr);
    // A fatal failure here keeps the test body from running with a null string handle.
    ASSERT_NE(gVesperineHiiHandle, nullptr);
  }
  void TearDown() override {
    HiiUnregisterPackageList(gVesperineHiiHandle);
    // The handle is a global and outlives this platform, so it is cleared before the next test
    // builds its own.
    gVesperineHiiHandle = nullptr;
  }

  // A blob copied into pages of the platform.
  EFI_PHYSICAL_ADDRESS Place(const std::vector<uint8_t> &Blob) {
    // The page count is rounded up, so 4097 bytes take 2 pages. The pages belong to the caller
    // until PrepareDeviceTree is told to own them. Platform addresses can be used directly as
    // pointers.
    EFI_PHYSICAL_ADDRESS Base = 0;
    EXPECT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, (Blob.size() + 4095) / 4096, &Base), EFI_SUCCESS);
    std::memcpy(reinterpret_cast<void *>(uintptr_t(Base)), Blob.data(), Blob.size());
    return Base;
  }
  static const void *Ptr(EFI_PHYSICAL_ADDRESS A) { return reinterpret_cast<const void *>(uintptr_t(A)); }

  host::Platform P;
};

// ---- Tokens of the load options --------------------------------------------

TEST(VesperineTokens, QuotesEscapesAndBlanks) {
  // Blanks split tokens unless quoted, and quotes may open in the middle of a token and are
  // dropped. A caret takes the next quote or caret literally, but it does not protect a blank: a^
  // b is still two tokens. A pair of quotes with nothing inside yields no token.
  struct Case {
    std::u16string Text;
    std::vector<std::u16string> Tokens;
  } Cases[] = {
      {u"  abc   def ", {u"abc", u"def"}},
      {u"\"a b\" c", {u"a b", u"c"}},
      {u"a\"b c\"d", {u"ab cd"}},
      {u"^\"x^\"", {u"\"x\""}},
      {u"^^a", {u"^a"}},
      {u"a^ b", {u"a", u"b"}},
      {u"\"\"", {}},
      {u"", {}},
      {u"-c \"console=ttyAMA0 root=/dev/vda\"", {u"-c", u"console=ttyAMA0 root=/dev/vda"}},
  };
  host::Platform P;
  LibInitializeTables(P.TestImageHandle(), P.SystemTable());
  for (const Case &C : Cases) {
    const CHAR16 *Cursor = C.Text.c_str();
    std::vector<std::u16string> Got;
    CHAR16 *Token = nullptr;
    // Each call moves the cursor on and hands over a token from the pool, which the caller must
    // free. Any status other than success ends the text.
    while (GetNextToken(&Cursor, &Token) == EFI_SUCCESS) {
      Got.push_back(Token);
      gBS->FreePool(Token);
      // Stops the test if the cursor no longer advances, which would otherwise loop forever.
      ASSERT_LE(Got.size(), 10u);
    }
    EXPECT_EQ(Got, C.Tokens) << host::ToUtf8(C.Text);
  }
  EXPECT_TRUE(P.LeakReport().empty());
}

TEST(VesperineTokens, DecimalValues) {
  EXPECT_EQ(VesperineDecimalValue(u"2272"), 2272u);
  // Leading blanks, tabs and zeros are skipped and reading stops at the first other character, so
  // the 7 after the x is not part of the result.
  EXPECT_EQ(VesperineDecimalValue(u" \t0042x7"), 42u);
  // Text without digits gives 0, so a caller cannot tell it from a real zero.
  EXPECT_EQ(VesperineDecimalValue(u"abc"), 0u);
  EXPECT_EQ(VesperineDecimalValue(u"4294967295"), 0xFFFFFFFFu);
}

// ---- System memory -----------------------------------------------------------

struct Range {
  uint64_t Start, Length;
  bool operator==(const Range &O) const { return Start == O.Start && Length == O.Length; }
};

// Copies the list in its own order, which the tests compare as well. The walk ends on returning to
// the head, which is a bare link and no region. The cast requires the link to be the first member
// of SYSTEM_RAM_RANGE.
std::vector<Range> Regions(LIST_ENTRY *List) {
  std::vector<Range> Out;
  for (LIST_ENTRY *L = List->ForwardLink; L != List; L = L->ForwardLink) {
    auto *R = reinterpret_cast<SYSTEM_RAM_RANGE *>(L);
    Out.push_back({R->PhysicalStart, R->ResourceLength});
  }
  return Out;
}

TEST_F(VesperineUnit, SystemRamRangesMerge) {
  // Regions merge only when they touch end to start; overlapping ones stay separate. A merged
  // region goes to the end of the list. In the bridge case 0x1000 to 0x2000 closes the gap between
  // its neighbours and leaves one region of 0x3000 bytes. Empty and wrapping ranges are dropped,
  // yet the call still succeeds.
  struct Case {
    const char *Name;
    std::vector<Range> Hobs, Expected;
  } Cases[] = {
      {"ascending", {{0x40000000, 0x20000000}, {0x60000000, 0x20000000}}, {{0x40000000, 0x40000000}}},
      {"descending", {{0x60000000, 0x20000000}, {0x40000000, 0x20000000}}, {{0x40000000, 0x40000000}}},
      {"bridge", {{0x0, 0x1000}, {0x2000, 0x1000}, {0x1000, 0x1000}}, {{0x0, 0x3000}}},
      {"apart", {{0x0, 0x1000}, {0x5000, 0x1000}}, {{0x0, 0x1000}, {0x5000, 0x1000}}},
      {"merged moves last", {{0x0, 0x1000}, {0x5000, 0x1000}, {0x1000, 0x1000}}, {{0x5000, 0x1000}, {0x0, 0x2000}}},
      {"overlap kept apart", {{0x0, 0x2000}, {0x1000, 0x2000}}, {{0x0, 0x2000}, {0x1000, 0x2000}}},
      {"empty and wrapping ignored", {{0x1000, 0}, {0xFFFFFFFFFFFFF000ull, 0x2000}, {0x0, 0x1000}}, {{0x0, 0x1000}}},
  };
  for (const Case &C : Cases) {
    LIST_ENTRY List;
    InitializeListHead(&List);
    for (const Range &R : C.Hobs) {
      EFI_HOB_RESOURCE_DESCRIPTOR Hob{};
      Hob.Header.HobType = EFI_HOB_TYPE_RESOURCE_DESCRIPTOR;
      Hob.Header.HobLength = sizeof(Hob);
      Hob.PhysicalStart = R.Start;
      Hob.ResourceLength = R.Length;
      EXPECT_EQ(AddSystemRamRange(&List, &Hob), EFI_SUCCESS);
    }
    EXPECT_EQ(Regions(&List), C.Expected) << C.Name;
    // Frees the regions but not the head, which lives on the stack. The leak check after the loop
    // depends on this.
    FreeSystemMemoryList(&List);
  }
  EXPECT_TRUE(P.LeakReport(P.TestImageHandle()).empty());
}

TEST_F(VesperineUnit, OnlySystemMemoryHobsCount) {
  // A HOB list of its own: one memory-mapped I/O resource, then the end.
  struct {
    EFI_HOB_RESOURCE_DESCRIPTOR Mmio;
    EFI_HOB_GENERIC_HEADER End;
  } List{};
  // HOBs are walked by adding each one's length to its address, so the length must match the
  // structure and the end marker must follow directly.
  List.Mmio.Header = {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR), 0};
  List.Mmio.ResourceType = EFI_RESOURCE_MEMORY_MAPPED_IO;
  List.Mmio.PhysicalStart = 0x09000000;
  List.Mmio.ResourceLength = 0x1000;
  List.End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  // The table refers to the list on this stack frame. SetUp has already initialised the HOB
  // library with the platform's own list, so it has to be initialised again to pick up this one.
  P.InstallConfigurationTable(gEfiHobListGuid, &List);
  HobLibInitialize();
  LIST_ENTRY Regions;
  // The list head is passed in without being set up. CollectSystemMemory must leave it a valid
  // empty list even when it finds nothing.
  EXPECT_EQ(CollectSystemMemory(&Regions), EFI_NOT_FOUND);
  EXPECT_TRUE(IsListEmpty(&Regions));
}

TEST(VesperineMemory, PlatformRamRegionsAreCollected) {
  host::PlatformConfig Config;
  // The two lower ranges touch at 0x50000000 and become one of 0x20000000 bytes. The high range
  // was listed first and stays in front, as the result is not sorted by address.
  Config.Ram = {{0x80000000, 0x10000000}, {0x40000000, 0x10000000}, {0x50000000, 0x10000000}};
  host::Platform P(Config);
  LibInitializeTables(P.TestImageHandle(), P.SystemTable());
  HobLibInitialize();
  LIST_ENTRY List;
  ASSERT_EQ(CollectSystemMemory(&List), EFI_SUCCESS);
  EXPECT_EQ(Regions(&List), (std::vector<Range>{{0x80000000, 0x10000000}, {0x40000000, 0x20000000}}));
  FreeSystemMemoryList(&List);
}

// ---- Placement without system memory ----------------------------------------

TEST_F(VesperineUnit, NoPlacementWrapsAround) {
  host::HostBoard Board(P);
  auto Kernel = host::DevicePathFromText(std::string("VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image"));
  // Both bases lie so close to the top of the address space that adding an offset can wrap: the
  // first is the last address, the second is 128 MiB below the end. A wrapped sum must not pass as
  // a usable low address.
  for (uint64_t Base : {~0ull, 0xFFFFFFFFF8000000ull}) {
    P.ClearConsole();
    EXPECT_EQ(BootLinuxWithFdt(Base, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Kernel.data()), nullptr, nullptr, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(P.ConsoleText(), "ERROR: Did not find system memory for the Linux kernel (Not Found).\r\n");
  }
  // The boot gave up before it performed any operation on the board.
  EXPECT_TRUE(Board.Operations().empty());
  EXPECT_EQ(BootLinuxWithAtag(0x40000000, nullptr, nullptr, nullptr, 2272), EFI_UNSUPPORTED);
}

// ---- Device tree preparation --------------------------------------------------

struct BlobCase {
  const char *Name;
  // Changes a copy of the good blob before it is placed; null leaves it as compiled.
  std::function<void(std::vector<uint8_t> &)> Damage;
  int SizeDelta;         // FdtBlobSize = blob size + this
  std::string Console;   // "" = accepted
};

// Device tree header fields are big-endian whatever the host is. At + 3 must lie inside the blob.
uint32_t Be32(const std::vector<uint8_t> &B, size_t At) { return uint32_t(B[At]) << 24 | uint32_t(B[At + 1]) << 16 | uint32_t(B[At + 2]) << 8 | B[At + 3]; }
void PutBe32(std::vector<uint8_t> &B, size_t At, uint32_t V) {
  for (int I = 0; I < 4; I++) B[At + I] = uint8_t(V >> (24 - 8 * I));
}

TEST_F(VesperineUnit, MalformedBlobsAreRejectedOrPassedOn) {
  if (!vtest::HaveDtc()) GTEST_SKIP() << "dtc is not installed";
  const std::vector<uint8_t> Good = vtest::CompileDts(vtest::kBoardDts);
  ASSERT_FALSE(Good.empty());
  const uint32_t Total = uint32_t(Good.size());
  // The patched offsets are fields of the device tree header, and the numbers in the messages are
  // negated libfdt error codes. The garbage case overwrites everything from the structure offset
  // to the strings offset, so it relies on the strings lying after the structure.
  BlobCase Cases[] = {
      {"bad magic", [](auto &B) { B[0] = 0; }, 0, "ERROR: Device Tree header not valid (err:-9)\r\n"},
      {"header cut short", nullptr, -int(Total) + 20, "ERROR: Device Tree header not valid (err:-8)\r\n"},
      {"one byte missing", nullptr, -1,
       "ERROR: Incomplete FDT. Only " + std::to_string(Total - 1) + "/" + std::to_string(Total) + " bytes have been loaded.\r\n"},
      {"total size beyond the file", [](auto &B) { PutBe32(B, 4, 0x100000); }, 0,
       "ERROR: Incomplete FDT. Only " + std::to_string(Total) + "/1048576 bytes have been loaded.\r\n"},
      {"structure offset beyond the blob", [](auto &B) { PutBe32(B, 8, 0x7FFFFFF0); }, 0, "ERROR: Device Tree header not valid (err:-8)\r\n"},
      {"strings beyond the blob", [](auto &B) { PutBe32(B, 32, 0x10000); }, 0, "ERROR: Device Tree header not valid (err:-8)\r\n"},
      {"old version", [](auto &B) { PutBe32(B, 20, 1); PutBe32(B, 24, 1); }, 0, "ERROR: Device Tree header not valid (err:-10)\r\n"},
      {"total size equals the loaded size", nullptr, 0, ""},
      // A sound header over a broken tree is refused as well: the whole
      // tree is checked before it is edited.
      {"reserve map without end", [](auto &B) { PutBe32(B, 16, uint32_t(B.size() - 8)); }, 0, "ERROR: Device Tree header not valid (err:-8)\r\n"},
      {"garbage structure", [](auto &B) { for (size_t I = Be32(B, 8); I < Be32(B, 12); I++) B[I] = 0xA5; }, 0,
       "ERROR: Device Tree header not valid (err:-11)\r\n"},
  };
  for (const BlobCase &C : Cases) {
    std::vector<uint8_t> Blob = Good;
    if (C.Damage) C.Damage(Blob);
    EFI_PHYSICAL_ADDRESS Base = Place(Blob);
    EFI_PHYSICAL_ADDRESS In = Base;
    // The sum is done in signed arithmetic because most deltas are zero or negative: -Total + 20
    // leaves a claimed size of 20 bytes. The pages still hold the whole blob, so only the claimed
    // size makes it incomplete.
    UINTN Size = UINTN(int(Blob.size()) + C.SizeDelta);
    P.ClearConsole();
    // FALSE leaves the incoming pages with the caller, whatever the outcome.
    EFI_STATUS Status = PrepareDeviceTree(0x40000000, "x", 0, 0, &Base, &Size, FALSE);
    EXPECT_EQ(P.ConsoleText(), C.Console) << C.Name;
    if (C.Console.empty()) {
      EXPECT_EQ(Status, EFI_SUCCESS) << C.Name;
      EXPECT_EQ(fdt_check_header(Ptr(Base)), 0) << C.Name;
      // On success the blob may have moved to new pages, which the caller now has to free. An
      // unmoved blob must not be freed as if it were a second one.
      if (Base != In) gBS->FreePages(Base, (fdt_totalsize(Ptr(Base)) + 4095) / 4096);
    } else {
      EXPECT_EQ(Status, EFI_INVALID_PARAMETER) << C.Name;
      // A refusal must leave the caller's address unchanged, so that it still names the incoming
      // blob.
      EXPECT_EQ(Base, In) << C.Name;
    }
  }
}

TEST_F(VesperineUnit, ChosenEditsFollowTheRequest) {
  if (!vtest::HaveDtc()) GTEST_SKIP() << "dtc is not installed";
  auto Blob = vtest::CompileDts(R"(/dts-v1/;
/ { #address-cells = <2>; #size-cells = <2>; chosen { bootargs = "old"; }; };
)");
  // A null and an empty command line both keep the bootargs already in the blob. An initrd size of
  // 0 means no RAM disk, even with a base address given.
  struct Case {
    const CHAR8 *CommandLine;
    uint64_t InitrdBase, InitrdSize;
    std::string Bootargs;
    bool Initrd;
  } Cases[] = {
      {nullptr, 0x48000000, 0, "old", false},
      {"", 0, 0, "old", false},
      {"new one", 0x47000000, 0x1000, "new one", true},
  };
  for (const Case &C : Cases) {
    EFI_PHYSICAL_ADDRESS Base = Place(Blob);
    const EFI_PHYSICAL_ADDRESS Incoming = Base;
    UINTN Size = Blob.size();
    ASSERT_EQ(PrepareDeviceTree(0x40000000, C.CommandLine, C.InitrdBase, C.InitrdSize, &Base, &Size, TRUE), EFI_SUCCESS);
    // The owned incoming blob's pages were given back.
    EFI_PHYSICAL_ADDRESS Again = Incoming;
    // Allocating at a fixed address succeeds only if that page is free, which shows that the
    // incoming blob was released.
    EXPECT_EQ(gBS->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &Again), EFI_SUCCESS);
    gBS->FreePages(Again, 1);
    const void *Fdt = Ptr(Base);
    EXPECT_EQ(Size, fdt_totalsize(Fdt));
    // The prepared blob starts on a 2 MiB boundary.
    EXPECT_EQ(Base % 0x200000, 0u);
    int Chosen = fdt_path_offset(Fdt, "/chosen");
    ASSERT_GE(Chosen, 0);
    EXPECT_STREQ(static_cast<const char *>(fdt_getprop(Fdt, Chosen, "bootargs", nullptr)), C.Bootargs.c_str());
    int Length = 0;
    const void *Start = fdt_getprop(Fdt, Chosen, "linux,initrd-start", &Length);
    EXPECT_EQ(Start != nullptr, C.Initrd);
    if (Start != nullptr) {
      EXPECT_EQ(Length, 8);
      fdt64_t First, Last;
      // Property data is only sure to be aligned to 4 bytes, so the 8-byte value is copied out
      // before its byte order is converted.
      std::memcpy(&First, Start, 8);
      std::memcpy(&Last, fdt_getprop(Fdt, Chosen, "linux,initrd-end", nullptr), 8);
      EXPECT_EQ(fdt64_to_cpu(First), C.InitrdBase);
      // The end is exclusive: 0x47000000 with 0x1000 bytes ends at 0x47001000.
      EXPECT_EQ(fdt64_to_cpu(Last), C.InitrdBase + C.InitrdSize);
    }
  }
}

TEST_F(VesperineUnit, ReservedMemoryTypes) {
  if (!vtest::HaveDtc()) GTEST_SKIP() << "dtc is not installed";
  // One region of each type 0..14 at its own address above the RAM.
  for (uint32_t Type = 0; Type <= 14; Type++) P.AddMemoryMapRegion(EFI_MEMORY_TYPE(Type), 0x100000000ull + Type * 0x100000, Type + 1);
  auto Blob = vtest::CompileDts(vtest::kBoardDts);
  EFI_PHYSICAL_ADDRESS Base = Place(Blob);
  UINTN Size = Blob.size();
  ASSERT_EQ(PrepareDeviceTree(0x40000000, nullptr, 0, 0, &Base, &Size, FALSE), EFI_SUCCESS);
  std::vector<uint32_t> Reserved;
  for (int I = 0; I < fdt_num_mem_rsv(Ptr(Base)); I++) {
    uint64_t Address = 0, Bytes = 0;
    fdt_get_mem_rsv(Ptr(Base), I, &Address, &Bytes);
    // Entries below this address come from the platform's own RAM and say nothing about the added
    // regions.
    if (Address >= 0x100000000ull) {
      // Address and size both encode the type, so a mix-up shows: type 5 sits at 0x100500000 and
      // has 6 pages, 0x6000 bytes.
      uint32_t Type = uint32_t((Address - 0x100000000ull) / 0x100000);
      EXPECT_EQ(Bytes, (Type + 1) * 4096ull);
      Reserved.push_back(Type);
    }
  }
  // In UEFI terms these are reserved memory, runtime code and data, unusable memory and the two
  // ACPI kinds. Loader, boot services and conventional memory stay free for the kernel.
  EXPECT_EQ(Reserved, (std::vector<uint32_t>{0, 5, 6, 8, 9, 10}));
}

// ---- The UART ----------------------------------------------------------------

TEST_F(VesperineUnit, SerialWritesWaitWhileTheFifoIsFull) {
  host::HostBoardConfig Config;
  Config.SerialBusyReads = 3;
  host::HostBoard Board(P, Config);
  EXPECT_EQ(SerialPortWrite(reinterpret_cast<const UINT8 *>("ok\n"), 3), 3u);
  EXPECT_EQ(Board.SerialOutput(), "ok\n");
  size_t FlagReads = 0;
  for (auto &Op : Board.Operations()) FlagReads += Op.Name == "mmio-read" ? 1 : 0;
  // For each of the 3 characters the flag register reads busy 3 times and then free once, which
  // makes 12 reads.
  EXPECT_EQ(FlagReads, 3u * 4);
}

// ---- HII strings ---------------------------------------------------------------

TEST_F(VesperineUnit, StringsOfThePackage) {
  auto English = host::HiiLookupString(gVesperineHiiHandle, STR_LANGUAGE_NAME, "en-US");
  ASSERT_TRUE(English.has_value());
  EXPECT_EQ(*English, u"English");
  EXPECT_EQ(PrintHiiMessage(nullptr, MSG_MISSING_VALUE, u'f'), EFI_SUCCESS);
  // An unknown string id fails and prints nothing: the console check below finds only the first
  // message.
  EXPECT_EQ(PrintHiiMessage(nullptr, EFI_STRING_ID(99)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(P.ConsoleText(), "Missing value for flag '-f'\r\n");
}

TEST(VesperineHii, MalformedPackagesAreRefused) {
  // The package itself begins 4 bytes into the array.
  const uint8_t *Package = gVesperineStringPackage + 4;
  uint32_t Length;
  std::memcpy(&Length, Package, 4);
  // The first word of a package holds the length in its low 24 bits and the package type in the
  // top byte, which is masked off.
  Length &= 0xFFFFFF;
  std::string Language;
  std::vector<std::pair<uint16_t, std::u16string>> Strings;
  ASSERT_TRUE(host::ParseStringPackage(Package, Length, Language, Strings));
  EXPECT_EQ(Language, "en-US");
  EXPECT_EQ(Strings.size(), 8u);
  // A package cut short must be refused instead of being read past its end, even when only its
  // last byte is gone.
  for (size_t Cut : {size_t(10), size_t(60), size_t(Length - 1)}) {
    EXPECT_FALSE(host::ParseStringPackage(Package, Cut, Language, Strings)) << Cut;
  }
  std::vector<uint8_t> Bad(Package, Package + Length);
  Bad[4] = 0xFF;  // HdrSize beyond the package
  EXPECT_FALSE(host::ParseStringPackage(Bad.data(), Bad.size(), Language, Strings));
}

}  // namespace

namespace {

// Deterministic mutations of a sound blob: every outcome is one of the two
// statuses, and nothing is read or written out of bounds (the sanitizer
// build checks that).
TEST_F(VesperineUnit, MutatedBlobsNeverCrash) {
  if (!vtest::HaveDtc()) GTEST_SKIP() << "dtc is not installed";
  // The blob has a reserve entry, a chosen node, memory and a spin-table CPU, so that mutations
  // can reach the different parts of the preparation.
  const std::vector<uint8_t> Good = vtest::CompileDts(R"(/dts-v1/;
/memreserve/ 0x48000000 0x1000;
/ { #address-cells = <2>; #size-cells = <2>;
  chosen { bootargs = "old"; };
  memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x1000000>; };
  cpus { #address-cells = <2>; #size-cells = <0>; cpu@0 { enable-method = "spin-table"; }; };
};
)");
  ASSERT_FALSE(Good.empty());
  // The fixed seed makes every run the same, so a failing round can be repeated.
  uint32_t Seed = 12345;
  auto Next = [&] {
    Seed = Seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so they are shifted out.
    return Seed >> 8;
  };
  unsigned Accepted = 0, Rejected = 0;
  for (int Round = 0; Round < 6000; Round++) {
    std::vector<uint8_t> Blob = Good;
    for (unsigned Flips = 1 + Next() % 6; Flips != 0; Flips--) {
      // Header fields are hit more often than the rest.
      size_t At = (Next() % 3 == 0) ? Next() % 40 : Next() % Blob.size();
      Blob[At] = uint8_t(Next());
    }
    EFI_PHYSICAL_ADDRESS Base = Place(Blob);
    const EFI_PHYSICAL_ADDRESS In = Base;
    // One round in four also claims a random size, from 0 up to and including the real one.
    UINTN Size = Next() % 4 == 0 ? Next() % (Blob.size() + 1) : Blob.size();
    EFI_STATUS Status = PrepareDeviceTree(0x40000000, "fuzz", 0x47000000, 0x100, &Base, &Size, FALSE);
    ASSERT_TRUE(Status == EFI_SUCCESS || Status == EFI_INVALID_PARAMETER) << Round;
    if (Status == EFI_SUCCESS) {
      Accepted++;
      // Only a blob that moved has pages of its own to free here. The address is rounded down
      // because pages are freed from a page boundary.
      if (Base != In) gBS->FreePages(Base & ~0xFFFull, (Size + 4095) / 4096);
    } else {
      Rejected++;
    }
    // The incoming pages were never handed over, so they are freed after either outcome; otherwise
    // the rounds would use up the platform's RAM.
    gBS->FreePages(In, (Blob.size() + 4095) / 4096);
  }
  // Both outcomes must occur, or the mutations would be testing only one path.
  EXPECT_GT(Accepted, 0u);
  EXPECT_GT(Rejected, 0u);
  P.ClearConsole();
}

TEST(VesperineTokens, RandomTextsEndAndLeaveNothingBehind) {
  host::Platform P;
  LibInitializeTables(P.TestImageHandle(), P.SystemTable());
  // The blank, quote and caret steer the tokenizer; the other two are plain characters. Taking the
  // index modulo 5 leaves out the terminating zero.
  const char16_t Alphabet[] = u" \"^a-";
  uint32_t Seed = 7;
  for (int Round = 0; Round < 3000; Round++) {
    std::u16string Text;
    for (unsigned N = Seed % 24; N != 0; N--) {
      Seed = Seed * 1103515245u + 12345u;
      Text.push_back(Alphabet[(Seed >> 16) % 5]);
    }
    // This extra step moves the generator on even when the length was 0; without it every later
    // round would be empty too.
    Seed = Seed * 1103515245u + 12345u;
    const CHAR16 *Cursor = Text.c_str();
    CHAR16 *Token = nullptr;
    size_t Count = 0;
    while (GetNextToken(&Cursor, &Token) == EFI_SUCCESS) {
      ASSERT_LE(StrLenOf(Token), Text.size());
      gBS->FreePool(Token);
      // Each token uses up at least one character, so there can never be more tokens than
      // characters. An empty text allows none.
      ASSERT_LE(++Count, Text.size()) << Round;
    }
  }
  EXPECT_TRUE(P.LeakReport().empty());
}

}  // namespace

namespace {

// The holding pen disassembles to the routine its layout promises: x0..x3
// cleared, the slot from MPIDR_EL1 (Aff0 + 4 * Aff1), the table address
// loaded from offset 0x48, a WFE loop on the slot, a branch to its value.
TEST(VesperinePen, DisassemblesToTheHoldingRoutine) {
  if (std::system("aarch64-linux-gnu-objdump --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "aarch64-linux-gnu-objdump is not installed (binutils-aarch64-linux-gnu)";
  vtest::TempDir Dir;
  // Only the bytes before the table word are written out, so the disassembler does not decode that
  // address as an instruction.
  Dir.Write("pen.bin", std::vector<uint8_t>(gVesperineHoldingPen, gVesperineHoldingPen + VESPERINE_PEN_TABLE_WORD));
  // A raw binary names no architecture, so it is given on the command line.
  std::string Command = "aarch64-linux-gnu-objdump -b binary -m aarch64 -D " + Dir.File("pen.bin") + " > " + Dir.File("pen.txt");
  ASSERT_EQ(std::system(Command.c_str()), 0);
  std::vector<uint8_t> Text = vtest::ReadFile(Dir.File("pen.txt"));
  std::string Listing(Text.begin(), Text.end());
  // The branch targets follow from 4 bytes per instruction: the slot is loaded again at 10 * 4 =
  // 0x28, and the final branch sits at 14 * 4 = 0x38. A CPU with Aff1 = 1 and Aff0 = 2 gets slot
  // 6, which is 48 bytes into the table.
  const char *Expected[] = {"mov\tx0, #0x0",         "mov\tx1, #0x0",        "mov\tx2, #0x0",          "mov\tx3, #0x0",
                            "mrs\tx4, mpidr_el1",    "and\tx5, x4, #0xff",   "ubfx\tx6, x4, #8, #8",   "add\tx5, x5, x6, lsl #2",
                            "ldr\tx6, 0x48",         "add\tx6, x6, x5, lsl #3", "ldr\tx7, [x6]",       "cbnz\tx7, 0x38",
                            "wfe",                   "b\t0x28",              "br\tx7"};
  size_t At = 0;
  for (const char *Instruction : Expected) {
    size_t Found = Listing.find(Instruction, At);
    ASSERT_NE(Found, std::string::npos) << Instruction << "\n" << Listing;
    // The next search starts from this hit, so the instructions must appear in the listed order,
    // though others may stand between them.
    At = Found;
  }
}

}  // namespace
