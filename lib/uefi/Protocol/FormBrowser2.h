// Form browser protocol: shows forms and gives drivers the values a form
// currently holds.
#pragma once
#include "lib/uefi/Protocol/HiiConfigAccess.h"

inline EFI_GUID gEfiFormBrowser2ProtocolGuid = {0xB9D4C360, 0xBCFB, 0x4F9B, {0x92, 0x98, 0x53, 0xC1, 0x36, 0x98, 0x22, 0x58}};

struct EFI_SCREEN_DESCRIPTOR {
  UINTN LeftColumn;
  UINTN RightColumn;
  UINTN TopRow;
  UINTN BottomRow;
};

struct EFI_FORM_BROWSER2_PROTOCOL;

using EFI_SEND_FORM2 = EFI_STATUS(EFIAPI *)(const EFI_FORM_BROWSER2_PROTOCOL *This, EFI_HII_HANDLE *Handle, UINTN HandleCount,
                                            EFI_GUID *FormSetGuid, EFI_FORM_ID FormId, const EFI_SCREEN_DESCRIPTOR *ScreenDimensions,
                                            EFI_BROWSER_ACTION_REQUEST *ActionRequest);
// RetrieveData TRUE: the current values of the named store as a
// configuration string without header ("OFFSET=...&WIDTH=...&VALUE=...")
// into ResultsData (EFI_BUFFER_TOO_SMALL with the size in bytes when it
// does not fit). FALSE: ResultsData is applied to the store.
using EFI_BROWSER_CALLBACK2 = EFI_STATUS(EFIAPI *)(const EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *ResultsDataSize, EFI_STRING ResultsData,
                                                   BOOLEAN RetrieveData, const EFI_GUID *VariableGuid, const CHAR16 *VariableName);

struct EFI_FORM_BROWSER2_PROTOCOL {
  EFI_SEND_FORM2 SendForm;
  EFI_BROWSER_CALLBACK2 BrowserCallback;
};
static_assert(sizeof(EFI_FORM_BROWSER2_PROTOCOL) == 2 * sizeof(VOID *));
