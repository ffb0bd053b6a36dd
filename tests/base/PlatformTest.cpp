// The library on the host platform: real pool, TPL, events, handles and
// configuration tables.
#include <gtest/gtest.h>

#include <cstring>

#include "lib/base/Alloc.h"
#include "lib/base/DevicePathUtil.h"
#include "lib/base/Globals.h"
#include "lib/base/Hob.h"
#include "lib/base/Lock.h"
#include "lib/base/String.h"
#include "platform/core/Platform.h"

namespace {

// Context points at the test's int counter, which must outlive the event.
VOID EFIAPI CountRun(EFI_EVENT, VOID *Context) { ++*static_cast<int *>(Context); }

TEST(BaseOnPlatform, LockHoldsBackCallbacksUntilRelease) {
  host::Platform P;
  ASSERT_EQ(EFI_SUCCESS, LibInitializeTables(P.TestImageHandle(), P.SystemTable()));
  int Runs = 0;
  EFI_EVENT Event = nullptr;
  // The event's TPL_CALLBACK lies below the lock's TPL_NOTIFY; that gap is what makes the signal
  // wait while the lock is held.
  ASSERT_EQ(EFI_SUCCESS, gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountRun, &Runs, &Event));
  EFI_LOCK Lock;
  EfiInitializeLock(&Lock, TPL_NOTIFY);
  EfiAcquireLock(&Lock);
  gBS->SignalEvent(Event);
  EXPECT_EQ(0, Runs);  // TPL_NOTIFY keeps the TPL_CALLBACK notification waiting
  EXPECT_EQ(EFI_ACCESS_DENIED, EfiAcquireLockOrFail(&Lock));
  EfiReleaseLock(&Lock);
  EXPECT_EQ(1, Runs);
  // RaiseTPL returns the level before the raise, so this raise and restore pair reads the current
  // TPL and shows where the release went back to.
  EFI_TPL Now = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Now);
  EXPECT_EQ(TPL_APPLICATION, Now);
  gBS->CloseEvent(Event);
  EXPECT_TRUE(P.Violations().empty());
}

TEST(BaseOnPlatform, HobListOfEachPlatform) {
  for (uint64_t Base : {0x40000000ull, 0x80000000ull}) {
    SCOPED_TRACE(Base);
    host::PlatformConfig Config;
    // One RAM range of 1 << 26 bytes, 64 MiB; the last check in the loop relies on it giving a
    // single resource HOB.
    Config.Ram = {{Base, 1ull << 26}};
    host::Platform P(Config);
    // The platform of the previous pass is destroyed by now, so the library has to be pointed at
    // the new system table before it looks for a HOB list.
    ASSERT_EQ(EFI_SUCCESS, LibInitializeTables(P.TestImageHandle(), P.SystemTable()));
    ASSERT_NE(nullptr, GetHobList());
    auto *Resource = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(GetFirstHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR));
    ASSERT_NE(nullptr, Resource);
    EXPECT_EQ(EFI_RESOURCE_SYSTEM_MEMORY, Resource->ResourceType);
    EXPECT_EQ(Base, Resource->PhysicalStart);  // not the list of an earlier platform
    EXPECT_EQ(1ull << 26, Resource->ResourceLength);
    EXPECT_EQ(nullptr, GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GetNextHobEntry(Resource)));
  }
}

TEST(BaseOnPlatform, DevicePathsAndStringsLeaveNoPool) {
  host::Platform P;
  ASSERT_EQ(EFI_SUCCESS, LibInitializeTables(P.TestImageHandle(), P.SystemTable()));
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = CreateDeviceNode(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20);
  ASSERT_NE(nullptr, DevicePath);
  // Appending to a null path yields a new path holding a copy of the node and an end node, which
  // is why the node can be freed on the next line.
  EFI_DEVICE_PATH_PROTOCOL *Path = AppendDevicePathNode(nullptr, DevicePath);
  FreePool(DevicePath);
  EFI_HANDLE Handle = nullptr;
  // A null Handle asks for a new handle. The interface pointer is stored as it is, so Path must
  // stay allocated until it is uninstalled.
  ASSERT_EQ(EFI_SUCCESS, gBS->InstallProtocolInterface(&Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, Path));
  EXPECT_EQ(Path, DevicePathFromHandle(Handle));
  EFI_DEVICE_PATH_PROTOCOL *File = FileDevicePath(Handle, u"\\Image.efi");
  ASSERT_NE(nullptr, File);
  EXPECT_TRUE(IsDevicePathValid(File, GetDevicePathSize(File)));
  // Vendor node 20, file node header 4, ten characters plus NUL at 2 bytes each 22, end node 4: 50
  // bytes.
  EXPECT_EQ(20u + 4 + 22 + 4, GetDevicePathSize(File));
  FreePool(File);
  CHAR16 *Copy = StrDuplicate(u"text");
  EXPECT_EQ(0, StrCmp(u"text", Copy));
  FreePool(Copy);
  // Uninstalling comes before the free because the handle still refers to Path; both must happen
  // before the leak report is read.
  ASSERT_EQ(EFI_SUCCESS, gBS->UninstallProtocolInterface(Handle, &gEfiDevicePathProtocolGuid, Path));
  FreePool(Path);
  EXPECT_TRUE(P.LeakReport().empty());
  EXPECT_TRUE(P.Violations().empty());
}

}  // namespace
