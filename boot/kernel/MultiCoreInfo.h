// The multi-core information table that the platform firmware publishes
// as a configuration table: one record per processor core with its
// cluster and core numbers and its wake-up mailbox.
#pragma once
#include "lib/uefi/UefiBaseType.h"

// {A4EE0728-E5D7-4AC5-B21E-658ED857E834}
inline EFI_GUID gMultiCoreInfoTableGuid = {0xA4EE0728, 0xE5D7, 0x4AC5, {0xB2, 0x1E, 0x65, 0x8E, 0xD8, 0x57, 0xE8, 0x34}};

struct MULTI_CORE_RECORD {
  UINT32 ClusterId;       // MPIDR_EL1 Aff1
  UINT32 CoreId;          // MPIDR_EL1 Aff0
  UINT64 MailboxAddress;  // where the core looks for its start address
  UINT64 MailboxOther[3]; // further mailbox fields, not used here
};
static_assert(sizeof(MULTI_CORE_RECORD) == 40);

struct MULTI_CORE_INFO_TABLE {
  UINT8 Header[80];  // table header and platform fields, not read here
  UINTN NumberOfCores;
  MULTI_CORE_RECORD *CoreRecords;
};
static_assert(__builtin_offsetof(MULTI_CORE_INFO_TABLE, NumberOfCores) == 80);
static_assert(__builtin_offsetof(MULTI_CORE_INFO_TABLE, CoreRecords) == 88);
