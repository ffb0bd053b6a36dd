#include "image/adapter/AdapterPool.h"

#include "lib/base/Base.h"
#include "lib/base/Globals.h"

namespace {

// Every block starts with this header; the data follows, 16-byte aligned.
struct POOL_HEADER {
  UINT64 Tag;    // mPoolTag ^ the data address while the block is handed out
  UINT32 Class;  // index into mClassSizes
  UINT32 Spare;
};
static_assert(sizeof(POOL_HEADER) == 16);

struct FREE_BLOCK {
  FREE_BLOCK *Next;
};

constexpr UINT64 mPoolTag = 0x4C4F4F5052444141ull;  // "AADRPOOL"
// Block sizes, header included. Larger requests go to the firmware.
constexpr UINTN mClassSizes[] = {64, 128, 256, 512, 1024, 2048, 4096};
constexpr UINTN mClassCount = ArrayCount(mClassSizes);
// Pages taken from the firmware when a class runs dry.
constexpr UINTN mRefillPages = 16;

// The page runs the classes were cut from. A block is ours only when it
// lies in one of them, so a foreign block is never read around.
constexpr UINTN mMaxRuns = 256;  // 16 MiB of small blocks; then the firmware's
EFI_PHYSICAL_ADDRESS mRuns[mMaxRuns] = {};
UINTN mRunCount = 0;

EFI_ALLOCATE_POOL mFirmwareAllocatePool = nullptr;
EFI_FREE_POOL mFirmwareFreePool = nullptr;
FREE_BLOCK *mFree[mClassCount] = {};

// The lists change without raising the TPL: on the firmware the allocator
// is for (U-Boot), notifications run only inside boot-service calls, and
// none is made while a list changes (a refill takes its pages first). On
// that firmware RestoreTPL also checks every timer, which per allocation
// would cost more than the allocation.
UINT64 TagOf(const VOID *Data) { return mPoolTag ^ UINT64(UINTN(Data)); }

BOOLEAN InOurRuns(const VOID *Buffer) {
  UINTN Address = UINTN(Buffer);
  for (UINTN I = 0; I < mRunCount; I++) {
    if (Address >= mRuns[I] && Address - mRuns[I] < EFI_PAGES_TO_SIZE(mRefillPages)) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN Refill(UINTN Class) {
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (mRunCount == mMaxRuns ||
      EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, mRefillPages, &Address))) {
    return FALSE;
  }
  mRuns[mRunCount++] = Address;
  UINTN Size = mClassSizes[Class];
  for (UINTN Offset = 0; Offset + Size <= EFI_PAGES_TO_SIZE(mRefillPages); Offset += Size) {
    auto *Block = reinterpret_cast<FREE_BLOCK *>(UINTN(Address) + Offset);
    Block->Next = mFree[Class];
    mFree[Class] = Block;
  }
  return TRUE;
}

EFI_STATUS EFIAPI PoolAllocate(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  if (PoolType != EfiBootServicesData || Buffer == nullptr || Size == 0 || Size > mClassSizes[mClassCount - 1] - sizeof(POOL_HEADER)) {
    return mFirmwareAllocatePool(PoolType, Size, Buffer);
  }
  UINTN Class = 0;
  while (mClassSizes[Class] - sizeof(POOL_HEADER) < Size) {
    Class++;
  }
  if (mFree[Class] == nullptr && !Refill(Class)) {
    return mFirmwareAllocatePool(PoolType, Size, Buffer);
  }
  FREE_BLOCK *Block = mFree[Class];
  mFree[Class] = Block->Next;
  auto *Header = reinterpret_cast<POOL_HEADER *>(Block);
  VOID *Data = Header + 1;
  Header->Tag = TagOf(Data);
  Header->Class = UINT32(Class);
  Header->Spare = 0;
  *Buffer = Data;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PoolFree(VOID *Buffer) {
  // Blocks of other allocators (the firmware's, or from before the
  // allocator was installed) lie outside our page runs.
  if (Buffer == nullptr || (UINTN(Buffer) & 15) != 0 || !InOurRuns(Buffer)) {
    return mFirmwareFreePool(Buffer);
  }
  auto *Header = static_cast<POOL_HEADER *>(Buffer) - 1;
  if (Header->Tag != TagOf(Buffer) || Header->Class >= mClassCount) {
    return mFirmwareFreePool(Buffer);
  }
  UINTN Class = Header->Class;
  Header->Tag = 0;  // a second free of the block goes to the firmware, which refuses it
  auto *Block = reinterpret_cast<FREE_BLOCK *>(Header);
  Block->Next = mFree[Class];
  mFree[Class] = Block;
  return EFI_SUCCESS;
}

VOID SetMembers(EFI_ALLOCATE_POOL Allocate, EFI_FREE_POOL Free) {
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->AllocatePool = Allocate;
  gBS->FreePool = Free;
  gBS->Hdr.CRC32 = 0;
  gBS->CalculateCrc32(gBS, gBS->Hdr.HeaderSize, &gBS->Hdr.CRC32);
  gBS->RestoreTPL(OldTpl);
}

}  // namespace

EFI_STATUS AdapterInstallPool() {
  static const CHAR16 UBoot[] = u"Das U-Boot";
  const CHAR16 *Vendor = gST->FirmwareVendor;
  for (UINTN I = 0; I < ArrayCount(UBoot); I++) {
    if (Vendor == nullptr || Vendor[I] != UBoot[I]) {
      return EFI_UNSUPPORTED;
    }
  }
  return AdapterInstallPoolAnyFirmware();
}

EFI_STATUS AdapterInstallPoolAnyFirmware() {
  if (mFirmwareAllocatePool != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  mFirmwareAllocatePool = gBS->AllocatePool;
  mFirmwareFreePool = gBS->FreePool;
  SetMembers(PoolAllocate, PoolFree);
  return EFI_SUCCESS;
}

VOID AdapterPoolForget() {
  if (mFirmwareAllocatePool != nullptr && gBS->AllocatePool == PoolAllocate) {
    SetMembers(mFirmwareAllocatePool, mFirmwareFreePool);
  }
  mFirmwareAllocatePool = nullptr;
  mFirmwareFreePool = nullptr;
  for (FREE_BLOCK *&List : mFree) {
    List = nullptr;
  }
  mRunCount = 0;
}
