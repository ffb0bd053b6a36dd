// HII pop-up protocol: a message box the form browser shows for a driver,
// with the buttons of its type; the user's choice comes back.
#pragma once
#include "lib/uefi/Protocol/HiiDatabase.h"

// Declares the binary interface to a modal message box: a caller finds the table by GUID and calls
// CreatePopup with a style, a button set and the id of a message string held in an HII package
// list, and the pressed button comes back through UserSelection.
inline EFI_GUID gEfiHiiPopupProtocolGuid = {0x4311EDC0, 0x6054, 0x46D4, {0x9E, 0x40, 0x89, 0x3E, 0xA9, 0x52, 0xFC, 0xCC}};

inline constexpr UINT64 EFI_HII_POPUP_PROTOCOL_REVISION = 1;

using EFI_HII_POPUP_STYLE = UINT32;
inline constexpr EFI_HII_POPUP_STYLE EfiHiiPopupStyleInfo = 0;
inline constexpr EFI_HII_POPUP_STYLE EfiHiiPopupStyleWarning = 1;
inline constexpr EFI_HII_POPUP_STYLE EfiHiiPopupStyleError = 2;

using EFI_HII_POPUP_TYPE = UINT32;
inline constexpr EFI_HII_POPUP_TYPE EfiHiiPopupTypeOk = 0;
inline constexpr EFI_HII_POPUP_TYPE EfiHiiPopupTypeOkCancel = 1;
inline constexpr EFI_HII_POPUP_TYPE EfiHiiPopupTypeYesNo = 2;
inline constexpr EFI_HII_POPUP_TYPE EfiHiiPopupTypeYesNoCancel = 3;

using EFI_HII_POPUP_SELECTION = UINT32;
// Selections are numbered separately from the button sets, so the two must not be compared: 1 is
// Cancel here but the OK/Cancel set above, and a Yes/No box answers with 2 or 3.
inline constexpr EFI_HII_POPUP_SELECTION EfiHiiPopupSelectionOk = 0;
inline constexpr EFI_HII_POPUP_SELECTION EfiHiiPopupSelectionCancel = 1;
inline constexpr EFI_HII_POPUP_SELECTION EfiHiiPopupSelectionYes = 2;
inline constexpr EFI_HII_POPUP_SELECTION EfiHiiPopupSelectionNo = 3;

struct EFI_HII_POPUP_PROTOCOL;

using EFI_HII_CREATE_POPUP = EFI_STATUS(EFIAPI *)(EFI_HII_POPUP_PROTOCOL *This, EFI_HII_POPUP_STYLE PopupStyle, EFI_HII_POPUP_TYPE PopupType,
                                                  EFI_HII_HANDLE HiiHandle, EFI_STRING_ID Message, EFI_HII_POPUP_SELECTION *UserSelection);

// Firmware supplies this table, so member order and widths are fixed: an 8-byte revision, then one
// 8-byte pointer.
struct EFI_HII_POPUP_PROTOCOL {
  UINT64 Revision;
  EFI_HII_CREATE_POPUP CreatePopup;
};
static_assert(sizeof(EFI_HII_POPUP_PROTOCOL) == 16);
