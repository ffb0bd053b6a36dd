// Access to the HOB list published by the firmware.
#pragma once
#include "lib/uefi/Pi/Hob.h"

// The HOB list from the configuration table (cached in mHobList), or NULL.
VOID *GetHobList();
// Looks the HOB list up afresh into mHobList; LibInitializeTables calls it
// so that every start of an image (and every new host platform in one test
// process) sees its own list, never a stale one.
VOID HobLibInitialize();
// The first HOB of Type at or after HobStart, or NULL. The walk stops at the
// end HOB and at a HOB whose length is below the generic header.
VOID *GetNextHob(UINT16 Type, const VOID *HobStart);
VOID *GetFirstHob(UINT16 Type);
VOID *GetNextGuidHob(const EFI_GUID *Guid, const VOID *HobStart);
VOID *GetFirstGuidHob(const EFI_GUID *Guid);

inline UINT16 GetHobType(const VOID *Hob) { return static_cast<const EFI_HOB_GENERIC_HEADER *>(Hob)->HobType; }
inline UINT16 GetHobLength(const VOID *Hob) { return static_cast<const EFI_HOB_GENERIC_HEADER *>(Hob)->HobLength; }
inline VOID *GetNextHobEntry(const VOID *Hob) { return const_cast<UINT8 *>(static_cast<const UINT8 *>(Hob) + GetHobLength(Hob)); }
inline BOOLEAN IsEndOfHobList(const VOID *Hob) { return GetHobType(Hob) == EFI_HOB_TYPE_END_OF_HOB_LIST; }
