// Text to device path conversion for the host platform: the firmware parser
// of lib/devpath, offered as a protocol and as host helpers.
#include "platform/bootdevices/DevicePathText.h"

#include <cstdlib>
#include <cstring>

#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/devpath/DevicePathFromText.h"

namespace host {

namespace {

// The parser is firmware code (it also runs inside the firmware adapter
// image); on the host it allocates through this process's copy of the
// support library, which must point at the running platform.
void UseCurrentPlatformTables() {
  Platform *P = Platform::Current();
  if (P != nullptr) {
    LibInitializeTables(P->TestImageHandle(), P->SystemTable());
  }
}

}  // namespace

// Host code builds paths with the same parser, but its scratch memory is
// the host's own: it must not count against (or be failed by) a test's
// fault injection on the platform's pool, and it works with no platform.
static EFI_STATUS EFIAPI HostAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

static EFI_STATUS EFIAPI HostFreePool(VOID *Buffer) {
  std::free(Buffer);
  return EFI_SUCCESS;
}

std::vector<uint8_t> DevicePathFromText(const std::u16string &Text) {
  EFI_BOOT_SERVICES HostPool = {};
  HostPool.AllocatePool = HostAllocatePool;
  HostPool.FreePool = HostFreePool;
  EFI_BOOT_SERVICES *Saved = gBS;
  gBS = &HostPool;
  EFI_DEVICE_PATH_PROTOCOL *Path = ::DevicePathFromText(Text.c_str());
  std::vector<uint8_t> Bytes = DevicePathBytes(Path);
  if (Path != nullptr) {
    FreePool(Path);
  }
  gBS = Saved;
  return Bytes;
}

std::vector<uint8_t> DevicePathFromText(const std::string &Text) { return DevicePathFromText(ToUtf16(Text)); }

EFI_HANDLE InstallDevicePathFromText(Platform &P) {
  UseCurrentPlatformTables();
  EFI_HANDLE Handle = nullptr;
  P.BootServices()->InstallProtocolInterface(&Handle, &gEfiDevicePathFromTextProtocolGuid, EFI_NATIVE_INTERFACE, &gDevicePathFromTextProtocol);
  return Handle;
}

std::vector<uint8_t> DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return {};
  const uint8_t *P = reinterpret_cast<const uint8_t *>(Path);
  size_t Offset = 0;
  for (size_t Guard = 0; Guard < 100000; Guard++) {
    size_t Length = P[Offset + 2] | (size_t(P[Offset + 3]) << 8);
    if (Length < 4) return {};
    if (P[Offset] == END_DEVICE_PATH_TYPE && P[Offset + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return std::vector<uint8_t>(P, P + Offset + 4);
    }
    Offset += Length;
  }
  return {};
}

std::vector<uint8_t> AppendDevicePaths(const std::vector<uint8_t> &First, const std::vector<uint8_t> &Second) {
  std::vector<uint8_t> R(First.begin(), First.size() >= 4 ? First.end() - 4 : First.begin());
  if (Second.empty()) {
    R.insert(R.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  } else {
    R.insert(R.end(), Second.begin(), Second.end());
  }
  return R;
}

EFI_DEVICE_PATH_PROTOCOL *PoolDevicePath(const std::vector<uint8_t> &Path) {
  Platform *P = Platform::Current();
  if (P == nullptr || Path.empty()) return nullptr;
  void *Buffer = nullptr;
  if (EFI_ERROR(P->BootServices()->AllocatePool(EfiBootServicesData, Path.size(), &Buffer))) return nullptr;
  std::memcpy(Buffer, Path.data(), Path.size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer);
}

}  // namespace host
