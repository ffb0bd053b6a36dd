// Pool tracking and fault injection, the page allocator, the memory map,
// ExitBootServices, the HOB list and the configuration tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/uefi/Pi/DxeServices.h"
#include "lib/uefi/Pi/Hob.h"
#include "platform/core/Platform.h"

namespace {

// Violations are not checked at the end here. Tests that provoke them count them and then clear
// them.
class MemoryTest : public ::testing::Test {
 protected:
  host::Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices();
};

TEST_F(MemoryTest, PoolIsTrackedAndMisuseRecorded) {
  VOID *A = nullptr, *B = nullptr;
  // The two sizes differ, so the report below can be matched to A by its 24.
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 24, &A), EFI_SUCCESS);
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 7, &B), EFI_SUCCESS);
  auto Leaks = P.LeakReport();
  ASSERT_EQ(Leaks.size(), 2u);
  EXPECT_NE(Leaks[0].find("24@"), std::string::npos);
  EXPECT_NE(Leaks[0].find("by test"), std::string::npos);
  // Pool taken directly by the test is charged to the test image's handle.
  EXPECT_EQ(P.LeakReport(P.TestImageHandle()).size(), 2u);
  EXPECT_EQ(Bs->FreePool(A), EFI_SUCCESS);
  EXPECT_EQ(P.LeakReport().size(), 1u);
  EXPECT_TRUE(P.Violations().empty());
  // The tracker remembers freed addresses, so a second free is told apart from a pointer that it
  // never handed out.
  EXPECT_EQ(Bs->FreePool(A), EFI_INVALID_PARAMETER);  // twice
  int Local;
  EXPECT_EQ(Bs->FreePool(&Local), EFI_INVALID_PARAMETER);  // never allocated
  auto V = P.Violations();
  ASSERT_EQ(V.size(), 2u);
  EXPECT_NE(V[0].find("freed twice"), std::string::npos);
  EXPECT_NE(V[1].find("not a pool allocation"), std::string::npos);
  // EfiConventionalMemory stands for free memory in the map and cannot be the type of an
  // allocation.
  EXPECT_EQ(Bs->AllocatePool(EfiConventionalMemory, 8, &A), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  Bs->FreePool(B);
  P.ClearViolations();
}

TEST_F(MemoryTest, FailTheNthAllocation) {
  P.FailAllocation(2);
  // B starts non-null so that the check below proves that a failed allocation clears the pointer.
  VOID *A = nullptr, *B = reinterpret_cast<VOID *>(1), *C = nullptr;
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &A), EFI_SUCCESS);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &B), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(B, nullptr);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &C), EFI_SUCCESS);
  // The refused request is counted too.
  EXPECT_EQ(P.AllocationCount(), 3u);
  // Pages count as allocations as well.
  P.FailAllocation(1);
  EFI_PHYSICAL_ADDRESS Addr;
  // The count starts anew when a fault is armed: three pool requests came before, yet 1 hits this
  // one.
  EXPECT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Addr), EFI_OUT_OF_RESOURCES);
  Bs->FreePool(A);
  Bs->FreePool(C);
}

TEST_F(MemoryTest, FailTheNthCallOfAService) {
  EFI_EVENT E;
  // The second call from here on fails, once. The third goes through again.
  P.FailService("CreateEvent", 2, EFI_DEVICE_ERROR);
  // Compared as a difference, so calls made before this point do not matter.
  uint64_t Before = P.ServiceCallCount("CreateEvent");
  EXPECT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &E), EFI_SUCCESS);
  Bs->CloseEvent(E);
  EXPECT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &E), EFI_DEVICE_ERROR);
  EXPECT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &E), EFI_SUCCESS);
  Bs->CloseEvent(E);
  EXPECT_EQ(P.ServiceCallCount("CreateEvent") - Before, 3u);
  P.FailService("GetVariable", 1, EFI_DEVICE_ERROR);
  UINTN Size = 0;
  // The injected status replaces whatever the service would have answered for this missing
  // variable.
  EXPECT_EQ(P.RuntimeServices()->GetVariable(const_cast<CHAR16 *>(u"X"), &gEfiHobListGuid, nullptr, &Size, nullptr),
            EFI_DEVICE_ERROR);
  // Armed and then dropped by ClearFaults. Had it stayed, the OpenProtocol call below would be the
  // one to fail.
  P.FailService("OpenProtocol", 1);
  P.ClearFaults();
  VOID *I;
  EXPECT_EQ(Bs->OpenProtocol(P.TestImageHandle(), &gEfiLoadedImageProtocolGuid, &I, P.TestImageHandle(), nullptr,
                             EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
}

// ---- Pages ----

constexpr uint64_t kBase = 0x40000000, kSize = 1ull << 30;

// Declared early because TopOfFreeMemory calls it, while the definition stands with the memory map
// tests.
std::vector<EFI_MEMORY_DESCRIPTOR> ReadMap(EFI_BOOT_SERVICES *Bs, UINTN &Key);

// End of the highest free memory (under the sanitizers the host keeps a few
// pages at the top of the default RAM).
uint64_t TopOfFreeMemory(EFI_BOOT_SERVICES *Bs) {
  UINTN Key;
  uint64_t Top = 0;
  // Start plus length gives an exclusive end, the first byte past the range. The map's order does
  // not matter, as the largest end is kept.
  for (auto &D : ReadMap(Bs, Key))
    if (D.Type == EfiConventionalMemory) Top = std::max<uint64_t>(Top, D.PhysicalStart + D.NumberOfPages * 4096);
  return Top;
}

// One row for AllocatePages. An Expected of 0 in a successful case means that the result depends
// on the host and is worked out from the top of free memory.
struct PageCase {
  const char *Name;
  EFI_ALLOCATE_TYPE Type;
  // Its meaning follows Type: unused for any pages, the highest usable byte for a maximum, and the
  // wanted start for a fixed address.
  uint64_t Address;
  UINTN Pages;
  EFI_STATUS Status;
  uint64_t Expected;  // address on success
};

void PrintTo(const PageCase &C, std::ostream *Os) { *Os << C.Name; }

class PagesTest : public MemoryTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(PagesTest, Allocate) {
  const PageCase &C = GetParam();
  // Take a fixed range first so that AllocateAddress has something taken.
  EFI_PHYSICAL_ADDRESS Taken = kBase + 0x100000;
  // Holds 16 pages, 0x40100000 up to but not including 0x40110000. The two cases about taken
  // memory aim at this range.
  ASSERT_EQ(Bs->AllocatePages(AllocateAddress, EfiLoaderData, 16, &Taken), EFI_SUCCESS);
  // Read after the fixed range is taken and before the allocation under test, so it is the state
  // which that call starts from.
  uint64_t Top = TopOfFreeMemory(Bs);
  EFI_PHYSICAL_ADDRESS A = C.Address;
  EXPECT_EQ(Bs->AllocatePages(C.Type, EfiLoaderData, C.Pages, &A), C.Status);
  if (C.Status == EFI_SUCCESS) {
    // Allocation goes from the top down: two pages end exactly at Top, so they start at Top -
    // 0x2000.
    EXPECT_EQ(A, C.Expected != 0 ? C.Expected : Top - C.Pages * 4096);
    // The memory is real: write all of it.
    std::memset(reinterpret_cast<void *>(A), 0x5A, C.Pages * 4096);
    EXPECT_EQ(Bs->FreePages(A, C.Pages), EFI_SUCCESS);
  }
  EXPECT_EQ(Bs->FreePages(Taken, 16), EFI_SUCCESS);
  EXPECT_TRUE(P.Violations().empty());
}

// The limit 0x401FFFFF is inclusive, so 4 pages end right at it and start at 0x401FC000.
// AddressTaken asks for 0x40103000, inside the taken range. AddressOverlapsTaken starts one free
// page below it, at 0x400FF000, and only its second page collides. TooMany asks for 262145 pages,
// one more than the RAM has.
INSTANTIATE_TEST_SUITE_P(
    Cases, PagesTest,
    ::testing::Values(
        PageCase{"AnyTakesTheHighestFree", AllocateAnyPages, 0, 2, EFI_SUCCESS, 0},
        PageCase{"MaxAddressBelowLimit", AllocateMaxAddress, kBase + 0x200000 - 1, 4, EFI_SUCCESS, kBase + 0x200000 - 4 * 4096},
        PageCase{"MaxAddressBelowRam", AllocateMaxAddress, kBase - 1, 1, EFI_OUT_OF_RESOURCES, 0},
        PageCase{"AddressFree", AllocateAddress, kBase + 0x200000, 3, EFI_SUCCESS, kBase + 0x200000},
        PageCase{"AddressTaken", AllocateAddress, kBase + 0x100000 + 0x3000, 1, EFI_NOT_FOUND, 0},
        PageCase{"AddressOverlapsTaken", AllocateAddress, kBase + 0x100000 - 0x1000, 2, EFI_NOT_FOUND, 0},
        PageCase{"AddressOutsideRam", AllocateAddress, 0x10000000, 1, EFI_NOT_FOUND, 0},
        PageCase{"AddressUnaligned", AllocateAddress, kBase + 0x200010, 1, EFI_NOT_FOUND, 0},
        PageCase{"TooMany", AllocateAnyPages, 0, (kSize / 4096) + 1, EFI_OUT_OF_RESOURCES, 0},
        PageCase{"ZeroPages", AllocateAnyPages, 0, 0, EFI_INVALID_PARAMETER, 0}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(MemoryTest, FreePagesOfMemoryNotAllocated) {
  EXPECT_EQ(Bs->FreePages(kBase + 0x300000, 1), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->FreePages(kBase + 0x300010, 1), EFI_INVALID_PARAMETER);
  // Both frees are refused, but only one of them counts as a violation.
  EXPECT_EQ(P.Violations().size(), 1u);
  P.ClearViolations();
}

// Reads the map in two steps, size first and then content, and returns it as plain descriptors.
// Key comes from the second read and goes stale as soon as the map changes.
std::vector<EFI_MEMORY_DESCRIPTOR> ReadMap(EFI_BOOT_SERVICES *Bs, UINTN &Key) {
  UINTN Size = 0, DescSize = 0;
  UINT32 Version = 0;
  EXPECT_EQ(Bs->GetMemoryMap(&Size, nullptr, &Key, &DescSize, &Version), EFI_BUFFER_TOO_SMALL);
  EXPECT_GE(DescSize, sizeof(EFI_MEMORY_DESCRIPTOR));
  EXPECT_EQ(Version, EFI_MEMORY_DESCRIPTOR_VERSION);
  // Taken from the host heap and not from boot services, so that making room does not itself alter
  // the map. The equal sizes below confirm it.
  std::vector<uint8_t> Buf(Size);
  UINTN Given = Size;
  EXPECT_EQ(Bs->GetMemoryMap(&Given, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Buf.data()), &Key, &DescSize, &Version),
            EFI_SUCCESS);
  EXPECT_EQ(Given, Size);
  std::vector<EFI_MEMORY_DESCRIPTOR> Out;
  // The step is DescSize and not the size of the struct, because firmware may use larger
  // descriptors. Only the known front part is copied out.
  for (UINTN Off = 0; Off < Given; Off += DescSize) {
    EFI_MEMORY_DESCRIPTOR D;
    std::memcpy(&D, Buf.data() + Off, sizeof D);
    Out.push_back(D);
  }
  return Out;
}

TEST_F(MemoryTest, MemoryMapDescribesAllocationsAndRegions) {
  // One region lies at the very start of RAM and the other outside it, so the map has to carve up
  // the first and add the second.
  P.AddMemoryMapRegion(EfiRuntimeServicesData, kBase, 4);
  P.AddMemoryMapRegion(EfiMemoryMappedIO, 0x09000000, 1, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  EFI_PHYSICAL_ADDRESS A = kBase + 0x10000;
  ASSERT_EQ(Bs->AllocatePages(AllocateAddress, EfiLoaderCode, 2, &A), EFI_SUCCESS);
  UINTN Key;
  auto Map = ReadMap(Bs, Key);
  // Wants an exact match, so a region merged with a neighbour or split would not be found.
  auto Has = [&](UINT32 Type, uint64_t Start, uint64_t Pages) {
    for (auto &D : Map)
      if (D.Type == Type && D.PhysicalStart == Start && D.NumberOfPages == Pages) return true;
    return false;
  };
  EXPECT_TRUE(Has(EfiMemoryMappedIO, 0x09000000, 1));
  EXPECT_TRUE(Has(EfiRuntimeServicesData, kBase, 4));
  EXPECT_TRUE(Has(EfiLoaderCode, kBase + 0x10000, 2));
  uint64_t Total = 0;
  // A page described twice would push the sum above 262144, and a gap would leave it below. The
  // device region at 0x09000000 is outside the range and not counted.
  for (auto &D : Map)
    if (D.PhysicalStart >= kBase && D.PhysicalStart < kBase + kSize) Total += D.NumberOfPages;
  EXPECT_EQ(Total, kSize / 4096);  // RAM fully described, no overlaps
  // A runtime region cannot be taken.
  EFI_PHYSICAL_ADDRESS R = kBase;
  EXPECT_EQ(Bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &R), EFI_NOT_FOUND);
}

TEST_F(MemoryTest, ExitBootServicesRefusesAStaleKey) {
  UINTN Key;
  ReadMap(Bs, Key);
  EFI_PHYSICAL_ADDRESS A;
  // Any allocation after the read changes the map, so the key in hand is out of date.
  ASSERT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &A), EFI_SUCCESS);
  EXPECT_EQ(Bs->ExitBootServices(P.TestImageHandle(), Key), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(P.BootServicesExited());
  // The map changes once right after it is read: the first try fails.
  P.ChangeMemoryMapOnce();
  ReadMap(Bs, Key);
  EXPECT_EQ(Bs->ExitBootServices(P.TestImageHandle(), Key), EFI_INVALID_PARAMETER);
  // The map changes only once, so reading it again and retrying works. This is the loop that an OS
  // loader needs.
  ReadMap(Bs, Key);
  EXPECT_EQ(Bs->ExitBootServices(P.TestImageHandle(), Key), EFI_SUCCESS);
  EXPECT_TRUE(P.BootServicesExited());
  // Boot services are gone now; runtime services stay.
  VOID *Buf;
  // The late call is both refused and recorded.
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &Buf), EFI_UNSUPPORTED);
  EXPECT_EQ(P.Violations().size(), 1u);
  EFI_TIME T;
  EXPECT_EQ(P.RuntimeServices()->GetTime(&T, nullptr), EFI_SUCCESS);
  P.ClearViolations();
}

// Serves both events below. Context points to the flag to set.
VOID EFIAPI MarkExit(EFI_EVENT, VOID *Context) { *static_cast<bool *>(Context) = true; }

TEST_F(MemoryTest, ExitBootServicesSignalsItsEvents) {
  bool Seen = false, Ticked = false;
  EFI_EVENT E, Timer;
  ASSERT_EQ(Bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, MarkExit, &Seen, &E), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MarkExit, &Ticked, &Timer), EFI_SUCCESS);
  // The period is in units of 100 ns, so 10000 is 1 ms. A live timer would fire many times during
  // the 100 ms below.
  Bs->SetTimer(Timer, TimerPeriodic, 10000);
  UINTN Key;
  ReadMap(Bs, Key);
  ASSERT_EQ(Bs->ExitBootServices(P.TestImageHandle(), Key), EFI_SUCCESS);
  EXPECT_TRUE(Seen);
  // No boot service timer fires afterwards.
  P.Advance(100);
  EXPECT_FALSE(Ticked);
  // The clock goes on after the exit even though the timers do not.
  EXPECT_GE(P.NowMilliseconds(), 100u);
}

// ---- HOB list, DXE services, configuration tables ----

TEST_F(MemoryTest, HobListDescribesRam) {
  EFI_SYSTEM_TABLE *St = P.SystemTable();
  VOID *Hob = nullptr;
  DXE_SERVICES *Dxe = nullptr;
  // The tables have no fixed order, so they are found by GUID.
  for (UINTN K = 0; K < St->NumberOfTableEntries; K++) {
    if (std::memcmp(&St->ConfigurationTable[K].VendorGuid, &gEfiHobListGuid, sizeof(EFI_GUID)) == 0)
      Hob = St->ConfigurationTable[K].VendorTable;
    if (std::memcmp(&St->ConfigurationTable[K].VendorGuid, &gEfiDxeServicesTableGuid, sizeof(EFI_GUID)) == 0)
      Dxe = static_cast<DXE_SERVICES *>(St->ConfigurationTable[K].VendorTable);
  }
  ASSERT_NE(Hob, nullptr);
  auto *H = static_cast<EFI_HOB_GENERIC_HEADER *>(Hob);
  EXPECT_EQ(H->HobType, EFI_HOB_TYPE_HANDOFF);
  int Resources = 0;
  // HOBs have different sizes: each step goes by HobLength, and only the end marker stops the
  // walk.
  while (H->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    if (H->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
      auto *R = reinterpret_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(H);
      EXPECT_EQ(R->ResourceType, EFI_RESOURCE_SYSTEM_MEMORY);
      EXPECT_EQ(R->PhysicalStart, kBase);
      EXPECT_EQ(R->ResourceLength, kSize);
      Resources++;
    }
    H = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<uint8_t *>(H) + H->HobLength);
  }
  EXPECT_EQ(Resources, 1);
  ASSERT_NE(Dxe, nullptr);
  EXPECT_EQ(Dxe->Hdr.Signature, DXE_SERVICES_SIGNATURE);
  // Without a handler there is nothing to dispatch. The handler set below reports work once and
  // then none, as a dispatch loop expects.
  EXPECT_EQ(Dxe->Dispatch(), EFI_NOT_FOUND);
  int Calls = 0;
  P.SetDispatchHandler([&] { return ++Calls == 1 ? EFI_SUCCESS : EFI_NOT_FOUND; });
  EXPECT_EQ(Dxe->Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Dxe->Dispatch(), EFI_NOT_FOUND);
}

TEST_F(MemoryTest, ConfigurationTablesAddReplaceRemove) {
  EFI_GUID G = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  int T1, T2;
  UINTN Before = P.SystemTable()->NumberOfTableEntries;
  EXPECT_EQ(Bs->InstallConfigurationTable(&G, &T1), EFI_SUCCESS);
  EXPECT_EQ(Bs->InstallConfigurationTable(&G, &T2), EFI_SUCCESS);
  // The same GUID replaces the pointer in place, so two installs add one entry. It goes to the
  // end, at index Before.
  EXPECT_EQ(P.SystemTable()->NumberOfTableEntries, Before + 1);
  EXPECT_EQ(P.SystemTable()->ConfigurationTable[Before].VendorTable, &T2);
  // A null table removes the entry, and removing it again finds nothing.
  EXPECT_EQ(Bs->InstallConfigurationTable(&G, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Bs->InstallConfigurationTable(&G, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(P.SystemTable()->NumberOfTableEntries, Before);
}

TEST_F(MemoryTest, SmallServices) {
  UINT32 Crc = 0;
  const char *Text = "123456789";
  EXPECT_EQ(Bs->CalculateCrc32(const_cast<char *>(Text), 9, &Crc), EFI_SUCCESS);
  // The well-known CRC-32 check value for the digits 1 to 9.
  EXPECT_EQ(Crc, 0xCBF43926u);
  UINT64 A = 0, B = 0;
  Bs->GetNextMonotonicCount(&A);
  Bs->GetNextMonotonicCount(&B);
  EXPECT_GT(B, A);
  uint64_t Now = P.NowMilliseconds();
  // Stall takes microseconds: 250000 is 250 ms, and the platform's clock moves by exactly that.
  Bs->Stall(250000);
  EXPECT_EQ(P.NowMilliseconds(), Now + 250);
  char Buf[8] = "abcdefg";
  // Source and target overlap. Copied correctly, abcd lands one place further on and gives
  // aabcdfg. A plain forward byte loop would smear the first letter into aaaaafg.
  Bs->CopyMem(Buf + 1, Buf, 4);
  EXPECT_STREQ(Buf, "aabcdfg");
  // The size comes before the value here, the reverse of memset.
  Bs->SetMem(Buf, 3, 'z');
  EXPECT_STREQ(Buf, "zzzcdfg");
  // The watchdog records its expiry instead of resetting the machine.
  EXPECT_EQ(Bs->SetWatchdogTimer(5, 0x10000, 0, nullptr), EFI_SUCCESS);
  // Four of the five seconds pass, so the watchdog is still quiet.
  P.Advance(4000);
  EXPECT_TRUE(P.Violations().empty());
  // A timeout of 0 disarms it, so the next ten seconds pass without an entry.
  Bs->SetWatchdogTimer(0, 0, 0, nullptr);
  P.Advance(10000);
  EXPECT_TRUE(P.Violations().empty());
  Bs->SetWatchdogTimer(1, 0x10000, 0, nullptr);
  // Reaching the full second is enough for it to expire.
  P.Advance(1000);
  EXPECT_EQ(P.Violations().size(), 1u);
  P.ClearViolations();
}

}  // namespace

namespace {

TEST(RamLayout, SeveralRegionsEachDescribed) {
  host::PlatformConfig C;
  // Regions of 2 MiB and 4 MiB with a wide hole between them, since the first ends at 0x40200000.
  C.Ram = {{0x40000000, 0x200000}, {0x60000000, 0x400000}};
  host::Platform P(C);
  EFI_PHYSICAL_ADDRESS A = 0x60000000 + 0x100000;
  ASSERT_EQ(P.BootServices()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &A), EFI_SUCCESS);
  *reinterpret_cast<volatile uint64_t *>(A) = 1;  // backed by memory
  // Lies in the hole, so it must be refused although there is RAM below and above it.
  EFI_PHYSICAL_ADDRESS Gap = 0x50000000;
  EXPECT_EQ(P.BootServices()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &Gap), EFI_NOT_FOUND);
  // Asks whether the host address range is still free to map. The second check fails because P is
  // alive and has its RAM there.
  EXPECT_TRUE(host::Platform::CanMapRam(0x70000000, 0x10000));
  EXPECT_FALSE(host::Platform::CanMapRam(0x60000000, 0x1000));  // ours already
  EXPECT_FALSE(host::Platform::CanMapRam(0x60000010, 0x1000));
}

}  // namespace
