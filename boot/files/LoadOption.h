// Boot options (Boot#### variables of the global variable space) and the
// reading of global variables.
#pragma once
#include "lib/uefi/UefiTables.h"

// EFI_LOAD_OPTION as stored: Attributes, FilePathListLength, then a
// NUL-terminated UTF-16 description, FilePathListLength bytes of device
// paths and optional data up to the end of the variable.
#pragma pack(push, 1)
struct EFI_LOAD_OPTION {
  UINT32 Attributes;
  UINT16 FilePathListLength;
  // CHAR16 Description[];
  // EFI_DEVICE_PATH_PROTOCOL FilePathList[];
  // UINT8 OptionalData[];
};
#pragma pack(pop)
static_assert(sizeof(EFI_LOAD_OPTION) == 6);

inline constexpr UINT32 LOAD_OPTION_ACTIVE = 0x00000001;
inline constexpr UINT32 LOAD_OPTION_FORCE_RECONNECT = 0x00000002;
inline constexpr UINT32 LOAD_OPTION_HIDDEN = 0x00000008;
inline constexpr UINT32 LOAD_OPTION_CATEGORY_APP = 0x00000100;

// The smallest load option: header, an empty description, an end node.
inline constexpr UINTN LOAD_OPTION_MIN_SIZE = 12;

// A parsed boot option. The pointers point into LoadOption, the
// variable's data; the record owns it (FreeLoadOptionRecord).
struct LOAD_OPTION_RECORD {
  UINT16 LoadOptionIndex;
  VOID *LoadOption;
  UINTN LoadOptionSize;
  UINT32 Attributes;
  UINT16 FilePathListLength;
  CHAR16 *Description;
  EFI_DEVICE_PATH_PROTOCOL *FilePathList;
  VOID *OptionalData;  // NULL when there is none
  UINTN OptionalDataSize;
};

// Reads "Boot%04X" for Index into a new record (*Record, pool).
EFI_STATUS LoadOptionByIndex(UINT16 Index, LOAD_OPTION_RECORD **Record);
// Reads the global variable Name and parses it into a new record.
EFI_STATUS LoadOptionFromVariable(const CHAR16 *Name, LOAD_OPTION_RECORD **Record);
// Fills *Record (allocated when *Record is NULL) from Size bytes of
// LoadOption, which the record then refers to. EFI_INVALID_PARAMETER for
// missing data, a description without terminator within the data or a
// file path list beyond it; EFI_BAD_BUFFER_SIZE below the smallest option.
EFI_STATUS ParseLoadOption(VOID *LoadOption, UINTN Size, LOAD_OPTION_RECORD **Record);
// Frees the record and the data it owns.
VOID FreeLoadOptionRecord(LOAD_OPTION_RECORD *Record);
// TRUE when the record's file path list holds a well-formed device path
// within FilePathListLength.
BOOLEAN LoadOptionHasValidFilePath(const LOAD_OPTION_RECORD *Record);

// Reads the global variable Name into a new pool buffer (*Value, *Size).
// A missing variable with a default (DefaultValue, *Size bytes) is stored
// with that default and a copy of it returned; without one EFI_NOT_FOUND.
EFI_STATUS ReadGlobalVariable(const CHAR16 *Name, const VOID *DefaultValue, UINTN *Size, VOID **Value);
