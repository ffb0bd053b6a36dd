/*
 * Looks the check protocol up afresh for each report and drops the message when no usable one is
 * installed.
 */
#include "platform/drivers/HostCheck.h"

#include "lib/base/Globals.h"

VOID HostCheckReport(const CHAR8 *What) {
  if (gBS == NULL) {
    return;
  }
  HOST_CHECK_PROTOCOL *Check = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gHostCheckProtocolGuid, NULL, reinterpret_cast<VOID **>(&Check))) || Check == NULL ||
      Check->ReportViolation == NULL) {
    return;
  }
  Check->ReportViolation(Check, What);
}
