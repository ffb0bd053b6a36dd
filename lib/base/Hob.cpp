#include "lib/base/Hob.h"

#include "lib/base/Globals.h"
#include "lib/base/Memory.h"

// The list is found once and kept: it does not move during boot services.
static VOID *mHobList = nullptr;

VOID HobLibInitialize() {
  VOID *Table = nullptr;
  mHobList = EFI_ERROR(EfiGetSystemConfigurationTable(&gEfiHobListGuid, &Table)) ? nullptr : Table;
}

VOID *GetHobList() {
  if (mHobList == nullptr) {
    HobLibInitialize();
  }
  return mHobList;
}

VOID *GetNextHob(UINT16 Type, const VOID *HobStart) {
  const UINT8 *Hob = static_cast<const UINT8 *>(HobStart);
  if (Hob == nullptr) {
    return nullptr;
  }
  // A HOB shorter than its header cannot lead to the next one.
  while (GetHobLength(Hob) >= sizeof(EFI_HOB_GENERIC_HEADER) && !IsEndOfHobList(Hob)) {
    if (GetHobType(Hob) == Type) {
      return const_cast<UINT8 *>(Hob);
    }
    Hob += GetHobLength(Hob);
  }
  return nullptr;
}

VOID *GetFirstHob(UINT16 Type) { return GetNextHob(Type, GetHobList()); }

VOID *GetNextGuidHob(const EFI_GUID *Guid, const VOID *HobStart) {
  const VOID *Hob = HobStart;
  while ((Hob = GetNextHob(EFI_HOB_TYPE_GUID_EXTENSION, Hob)) != nullptr) {
    if (GetHobLength(Hob) >= sizeof(EFI_HOB_GUID_TYPE) && CompareGuid(Guid, &static_cast<const EFI_HOB_GUID_TYPE *>(Hob)->Name)) {
      return const_cast<VOID *>(Hob);
    }
    Hob = GetNextHobEntry(Hob);
  }
  return nullptr;
}

VOID *GetFirstGuidHob(const EFI_GUID *Guid) { return GetNextGuidHob(Guid, GetHobList()); }
