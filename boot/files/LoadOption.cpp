// Boot options and global variables.
#include "boot/files/LoadOption.h"

#include "lib/base/Alloc.h"
#include "lib/base/DevicePathUtil.h"
#include "lib/base/Globals.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "lib/print/PrintLib.h"

namespace {
// Reads UEFI global variables and turns boot option variables into records. A boot option goes
// from its index to a variable name, then to a pool copy of the data, then to a record whose
// pointers lead into that copy. Record and data therefore live and die together, and
// FreeLoadOptionRecord releases both. These attributes apply when a missing variable is created
// from its default: it survives a reset and is visible before and after boot services end.
constexpr UINT32 mVariableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
}

// On input *Size is the length of the default, on success the length of *Value, a pool buffer the
// caller frees. A missing variable with a usable default is also written to the variable store, so
// this read can have a lasting effect.
EFI_STATUS ReadGlobalVariable(const CHAR16 *Name, const VOID *DefaultValue, UINTN *Size, VOID **Value) {
  if (Name == NULL || Size == NULL || Value == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN DefaultSize = *Size;
  UINTN DataSize = 0;
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, NULL, &DataSize, NULL);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    VOID *Data = AllocatePool(DataSize);
    if (Data == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }
    UINTN ReadSize = DataSize;
    Status = gRT->GetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, NULL, &ReadSize, Data);
    // A second read that fails, for instance because the variable has grown since the size query,
    // is reported as EFI_INVALID_PARAMETER whatever its own status.
    if (EFI_ERROR(Status) || ReadSize > DataSize) {
      FreePool(Data);
      return EFI_INVALID_PARAMETER;
    }
    *Size = ReadSize;
    *Value = Data;
    return EFI_SUCCESS;
  }
  if (Status == EFI_NOT_FOUND) {
    if (DefaultValue == NULL || DefaultSize == 0) {
      return EFI_NOT_FOUND;
    }
    Status = gRT->SetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, mVariableAttributes, DefaultSize, const_cast<VOID *>(DefaultValue));
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // The caller gets a copy it can free, as with a stored value. *Size needs no update: it still
    // holds the default's length.
    VOID *Copy = AllocateCopyPool(DefaultSize, DefaultValue);
    if (Copy == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }
    *Value = Copy;
    return EFI_SUCCESS;
  }
  // An empty variable (or a store that reports success without data) has
  // nothing to read.
  return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
}

// Nothing is copied: the record points into LoadOption, which must outlive it. A record passed in
// *Record is filled again, otherwise one is allocated. On failure the buffer stays with the
// caller.
EFI_STATUS ParseLoadOption(VOID *LoadOption, UINTN Size, LOAD_OPTION_RECORD **Record) {
  if (LoadOption == NULL || Record == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (Size < LOAD_OPTION_MIN_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }
  auto *Data = static_cast<UINT8 *>(LoadOption);
  const auto *Header = reinterpret_cast<const EFI_LOAD_OPTION *>(Data);
  UINT16 PathLength = Header->FilePathListLength;
  // The description ends with a NUL character within the data.
  UINTN Offset = sizeof(EFI_LOAD_OPTION);
  BOOLEAN Terminated = FALSE;
  // With the 6-byte header, the description "A" has its NUL at offset 8, so the path list starts
  // at 10. A path length of 20 then ends at 30, and a Size of 34 leaves 4 bytes of optional data.
  for (; Offset + sizeof(CHAR16) <= Size; Offset += sizeof(CHAR16)) {
    if (ReadUnaligned16(Data + Offset) == 0) {
      Terminated = TRUE;
      Offset += sizeof(CHAR16);
      break;
    }
  }
  // Offset cannot exceed Size once the NUL is found, so the subtraction does not wrap.
  if (!Terminated || PathLength > Size - Offset) {
    return EFI_INVALID_PARAMETER;
  }
  LOAD_OPTION_RECORD *R = *Record;
  if (R == NULL) {
    R = AllocateZeroRecord<LOAD_OPTION_RECORD>();
    if (R == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }
    *Record = R;
  }
  R->LoadOption = LoadOption;
  R->LoadOptionSize = Size;
  R->Attributes = Header->Attributes;
  R->FilePathListLength = PathLength;
  R->Description = reinterpret_cast<CHAR16 *>(Data + sizeof(EFI_LOAD_OPTION));
  R->FilePathList = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Data + Offset);
  UINTN PathEnd = Offset + PathLength;
  if (PathEnd == Size) {
    R->OptionalData = NULL;
    R->OptionalDataSize = 0;
  } else {
    R->OptionalData = Data + PathEnd;
    R->OptionalDataSize = Size - PathEnd;
  }
  return EFI_SUCCESS;
}

// ParseLoadOption checks only that the path list fits in the data, so a length of 0 passes there.
// This looks at the nodes themselves and needs room for at least an end node.
BOOLEAN LoadOptionHasValidFilePath(const LOAD_OPTION_RECORD *Record) {
  return Record != NULL && Record->FilePathList != NULL && Record->FilePathListLength >= END_DEVICE_PATH_LENGTH &&
         IsDevicePathValid(Record->FilePathList, Record->FilePathListLength);
}

VOID FreeLoadOptionRecord(LOAD_OPTION_RECORD *Record) {
  if (Record == NULL) {
    return;
  }
  // The description, path list and optional data lie inside this buffer and become invalid with
  // it.
  if (Record->LoadOption != NULL) {
    FreePool(Record->LoadOption);
  }
  FreePool(Record);
}

EFI_STATUS LoadOptionFromVariable(const CHAR16 *Name, LOAD_OPTION_RECORD **Record) {
  if (Record == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Size = 0;
  VOID *Data = NULL;
  EFI_STATUS Status = ReadGlobalVariable(Name, NULL, &Size, &Data);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Starting from NULL forces a new record; whatever *Record held is neither reused nor freed.
  LOAD_OPTION_RECORD *R = NULL;
  Status = ParseLoadOption(Data, Size, &R);
  if (EFI_ERROR(Status)) {
    FreePool(Data);
    return Status;
  }
  *Record = R;
  return EFI_SUCCESS;
}

EFI_STATUS LoadOptionByIndex(UINT16 Index, LOAD_OPTION_RECORD **Record) {
  // Four letters, four hex digits and the NUL: index 0x1A gives "Boot001A".
  CHAR16 Name[9];
  PrintUnicode(Name, sizeof(Name), u"Boot%04X", UINT32(Index));
  EFI_STATUS Status = LoadOptionFromVariable(Name, Record);
  if (!EFI_ERROR(Status)) {
    (*Record)->LoadOptionIndex = Index;
  }
  return Status;
}
