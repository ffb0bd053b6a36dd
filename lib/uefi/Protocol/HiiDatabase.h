// HII database protocol and the HII package records it stores.
#pragma once
#include "lib/uefi/UefiBaseType.h"

// Sets out the binary form of HII packages and the table of functions that manages them. A driver
// hands NewPackageList a list header followed by packages and gets a handle, which the update,
// export and remove functions then take. A reader steps through a list by package Length until the
// end package, and through a string package by typed blocks. Notification functions can be
// registered for changes to packages of a given type.
inline EFI_GUID gEfiHiiDatabaseProtocolGuid = {0xEF9FC172, 0xA1B2, 0x4693, {0xB3, 0x27, 0x6D, 0x32, 0xFC, 0x41, 0x60, 0x42}};

using EFI_HII_HANDLE = VOID *;
using EFI_STRING = CHAR16 *;
using EFI_STRING_ID = UINT16;
using EFI_QUESTION_ID = UINT16;
using EFI_FORM_ID = UINT16;
using EFI_DEFAULT_ID = UINT16;
using EFI_VARSTORE_ID = UINT16;
using EFI_IMAGE_ID = UINT16;
using EFI_ANIMATION_ID = UINT16;

// Package types.
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_ALL = 0x00;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_GUID = 0x01;
inline constexpr UINT8 EFI_HII_PACKAGE_FORMS = 0x02;
inline constexpr UINT8 EFI_HII_PACKAGE_STRINGS = 0x04;
inline constexpr UINT8 EFI_HII_PACKAGE_FONTS = 0x05;
inline constexpr UINT8 EFI_HII_PACKAGE_IMAGES = 0x06;
inline constexpr UINT8 EFI_HII_PACKAGE_SIMPLE_FONTS = 0x07;
inline constexpr UINT8 EFI_HII_PACKAGE_DEVICE_PATH = 0x08;
inline constexpr UINT8 EFI_HII_PACKAGE_KEYBOARD_LAYOUT = 0x09;
inline constexpr UINT8 EFI_HII_PACKAGE_ANIMATIONS = 0x0A;
// Closes a package list. It is a bare four-byte package header, so a list with nothing else in it
// is 20 + 4 = 24 bytes long.
inline constexpr UINT8 EFI_HII_PACKAGE_END = 0xDF;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN = 0xE0;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_SYSTEM_END = 0xFF;

#pragma pack(push, 1)

// Packages follow this header directly, the first at offset 20. PackageLength bounds the walk, so
// it must change whenever a package is added or resized.
struct EFI_HII_PACKAGE_LIST_HEADER {
  EFI_GUID PackageListGuid;
  UINT32 PackageLength;  // of the whole list, this header included
};

// Length (24 bits, this header included) and Type share one 32-bit word.
struct EFI_HII_PACKAGE_HEADER {
  // On a little-endian target Length takes the low three bytes and Type the top byte: a string
  // package of 0x52 bytes reads as the word 0x04000052. The largest length that fits is 0xFFFFFF.
  UINT32 Length : 24;
  UINT32 Type : 8;
};

// String package: header, then string blocks up to an end block.
struct EFI_HII_STRING_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  // Covers everything before the string blocks, the language code included: for "en-US" with its
  // NUL that is 46 + 6 = 52.
  UINT32 HdrSize;
  // Counted from the start of the package, not from the end of this header.
  UINT32 StringInfoOffset;
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;
  // Declared with one element but as long as the code needs, so sizeof the structure (47) is not
  // the real header size; use HdrSize.
  CHAR8 Language[1];  // NUL-terminated ASCII, fills the header
};

// Just the type byte is common to the blocks; what follows it, and how far to step, depends on the
// type. String identifiers are not stored but count up from 1 as the blocks are walked, so a block
// that is stepped over wrongly spoils the identifiers after it.
struct EFI_HII_STRING_BLOCK {
  UINT8 BlockType;
};

#pragma pack(pop)

inline constexpr UINT8 EFI_HII_SIBT_END = 0x00;
inline constexpr UINT8 EFI_HII_SIBT_STRING_SCSU = 0x10;
inline constexpr UINT8 EFI_HII_SIBT_STRING_SCSU_FONT = 0x11;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_SCSU = 0x12;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_SCSU_FONT = 0x13;
inline constexpr UINT8 EFI_HII_SIBT_STRING_UCS2 = 0x14;
inline constexpr UINT8 EFI_HII_SIBT_STRING_UCS2_FONT = 0x15;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_UCS2 = 0x16;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_UCS2_FONT = 0x17;
// Stands for a string with the same text as an earlier one, and uses up an identifier as a string
// block does.
inline constexpr UINT8 EFI_HII_SIBT_DUPLICATE = 0x20;
// The skip blocks advance the identifier count without supplying text. The digit is the width of
// the count in bytes, so SKIP2 holds a 16-bit count and SKIP1, despite its higher code, an 8-bit
// one.
inline constexpr UINT8 EFI_HII_SIBT_SKIP2 = 0x21;
inline constexpr UINT8 EFI_HII_SIBT_SKIP1 = 0x22;
// The digit in the extension block names is the size in bytes of the block's length field.
inline constexpr UINT8 EFI_HII_SIBT_EXT1 = 0x30;
inline constexpr UINT8 EFI_HII_SIBT_EXT2 = 0x31;
inline constexpr UINT8 EFI_HII_SIBT_EXT4 = 0x32;
inline constexpr UINT8 EFI_HII_SIBT_FONT = 0x40;

static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20);
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4);
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow) == 12);
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName) == 44);
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) == 46);

using EFI_HII_DATABASE_NOTIFY_TYPE = UINTN;
// Each kind of change has a bit of its own, so values can be tested with a mask.
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_NEW_PACK = 0x00000001;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_REMOVE_PACK = 0x00000002;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_EXPORT_PACK = 0x00000004;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_ADD_PACK = 0x00000008;

// The incomplete type is enough because it appears here just behind a pointer.
struct EFI_HII_KEYBOARD_LAYOUT;  // not used by this system
struct EFI_HII_DATABASE_PROTOCOL;

using EFI_HII_DATABASE_NOTIFY = EFI_STATUS(EFIAPI *)(UINT8 PackageType, const EFI_GUID *PackageGuid, const EFI_HII_PACKAGE_HEADER *Package,
                                                     EFI_HII_HANDLE Handle, EFI_HII_DATABASE_NOTIFY_TYPE NotifyType);
using EFI_HII_DATABASE_NEW_PACK = EFI_STATUS(EFIAPI *)(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                                       EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle);
using EFI_HII_DATABASE_REMOVE_PACK = EFI_STATUS(EFIAPI *)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle);
using EFI_HII_DATABASE_UPDATE_PACK = EFI_STATUS(EFIAPI *)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                                          const EFI_HII_PACKAGE_LIST_HEADER *PackageList);
using EFI_HII_DATABASE_LIST_PACKS = EFI_STATUS(EFIAPI *)(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType, const EFI_GUID *PackageGuid,
                                                         UINTN *HandleBufferLength, EFI_HII_HANDLE *Handle);
using EFI_HII_DATABASE_EXPORT_PACKS = EFI_STATUS(EFIAPI *)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle, UINTN *BufferSize,
                                                           EFI_HII_PACKAGE_LIST_HEADER *Buffer);
using EFI_HII_DATABASE_REGISTER_NOTIFY = EFI_STATUS(EFIAPI *)(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                                              const EFI_GUID *PackageGuid, EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                                              EFI_HII_DATABASE_NOTIFY_TYPE NotifyType, EFI_HANDLE *NotifyHandle);
using EFI_HII_DATABASE_UNREGISTER_NOTIFY = EFI_STATUS(EFIAPI *)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HANDLE NotificationHandle);
using EFI_HII_FIND_KEYBOARD_LAYOUTS = EFI_STATUS(EFIAPI *)(const EFI_HII_DATABASE_PROTOCOL *This, UINT16 *KeyGuidBufferLength,
                                                           EFI_GUID *KeyGuidBuffer);
using EFI_HII_GET_KEYBOARD_LAYOUT = EFI_STATUS(EFIAPI *)(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid,
                                                         UINT16 *KeyboardLayoutLength, EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout);
using EFI_HII_SET_KEYBOARD_LAYOUT = EFI_STATUS(EFIAPI *)(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid);
using EFI_HII_DATABASE_GET_PACK_HANDLE = EFI_STATUS(EFIAPI *)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE PackageListHandle,
                                                              EFI_HANDLE *DriverHandle);

// The member order is the binary interface. Functions that go unused must keep their slots, or the
// ones after them would be called at the wrong offset.
struct EFI_HII_DATABASE_PROTOCOL {
  EFI_HII_DATABASE_NEW_PACK NewPackageList;
  EFI_HII_DATABASE_REMOVE_PACK RemovePackageList;
  EFI_HII_DATABASE_UPDATE_PACK UpdatePackageList;
  // HandleBufferLength is in bytes, not handles: room for four handles is 4 *
  // sizeof(EFI_HII_HANDLE).
  EFI_HII_DATABASE_LIST_PACKS ListPackageLists;
  EFI_HII_DATABASE_EXPORT_PACKS ExportPackageLists;
  EFI_HII_DATABASE_REGISTER_NOTIFY RegisterPackageNotify;
  EFI_HII_DATABASE_UNREGISTER_NOTIFY UnregisterPackageNotify;
  EFI_HII_FIND_KEYBOARD_LAYOUTS FindKeyboardLayouts;
  EFI_HII_GET_KEYBOARD_LAYOUT GetKeyboardLayout;
  EFI_HII_SET_KEYBOARD_LAYOUT SetKeyboardLayout;
  EFI_HII_DATABASE_GET_PACK_HANDLE GetPackageListHandle;
};
static_assert(sizeof(EFI_HII_DATABASE_PROTOCOL) == 11 * sizeof(VOID *));
