// A small protocol through which firmware-style drivers report misuse they
// detect (a receive buffer recycled twice or never, a token completed
// twice ...) to the platform they run on. The host platform's test harness
// installs it; on real firmware it is absent and reports are dropped, so a
// driver never depends on it.
#pragma once
#include "lib/uefi/UefiTables.h"

inline EFI_GUID gHostCheckProtocolGuid = {0x6B1E3A52, 0x4C0D, 0x4F8A, {0x9E, 0x21, 0x7D, 0x35, 0xA4, 0x10, 0xC2, 0x5B}};

inline constexpr UINT64 HOST_CHECK_PROTOCOL_REVISION = 0x00010000;

struct HOST_CHECK_PROTOCOL;

// Records one violation; What is ASCII text naming the module and the fault.
using HOST_CHECK_REPORT_VIOLATION = VOID(EFIAPI *)(HOST_CHECK_PROTOCOL *This, const CHAR8 *What);

struct HOST_CHECK_PROTOCOL {
  UINT64 Revision;
  HOST_CHECK_REPORT_VIOLATION ReportViolation;
};
static_assert(sizeof(HOST_CHECK_PROTOCOL) == 16);

// Reports through the protocol when it is installed; does nothing otherwise.
VOID HostCheckReport(const CHAR8 *What);
