// Shell library start-up and services: protocol discovery (UEFI Shell
// first, the legacy EFI 1.1 shell as a fallback), page break, the file
// function table and case-insensitive comparison.
#include "shell/ShellLib.h"

#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/Memory.h"
#include "lib/base/String.h"
#include "lib/uefi/Protocol/LegacyShell.h"
#include "lib/uefi/Protocol/UnicodeCollation.h"

// Connects a program to whichever shell started it and hides which one that was. ShellLibStart
// must run first: it clears the state, looks for the UEFI Shell protocols and, if either is
// missing, for the legacy ones, then fills a table of file functions. The Shell* file calls go
// through that table, while page break and argument access choose between the found protocols on
// each call. ShellLibDestructor closes what was opened and clears the state again, after which the
// file calls report EFI_NOT_READY.
EFI_SHELL_PROTOCOL *gEfiShellProtocol = NULL;
EFI_SHELL_PARAMETERS_PROTOCOL *gEfiShellParametersProtocol = NULL;

namespace {

// The ten file functions, from the UEFI Shell or the legacy wrappers.
struct SHELL_FILE_FUNCTIONS {
  // The tables are filled by position, so the field order must agree with both initializers below.
  // Several neighbours share a signature, such as ReadFile and WriteFile or CloseFile and
  // DeleteFile, and the compiler would not notice a swap.
  EFI_SHELL_GET_FILE_INFO GetFileInfo;
  EFI_SHELL_SET_FILE_INFO SetFileInfo;
  EFI_SHELL_READ_FILE ReadFile;
  EFI_SHELL_WRITE_FILE WriteFile;
  EFI_SHELL_CLOSE_FILE CloseFile;
  EFI_SHELL_DELETE_FILE DeleteFile;
  EFI_SHELL_GET_FILE_POSITION GetFilePosition;
  EFI_SHELL_SET_FILE_POSITION SetFilePosition;
  EFI_SHELL_FLUSH_FILE FlushFile;
  EFI_SHELL_GET_FILE_SIZE GetFileSize;
};

EFI_SHELL_ENVIRONMENT2 *mEfiShellEnvironment2 = NULL;
// The environment may sit on a handle other than the image's, and closing it needs that same
// handle.
EFI_HANDLE mEfiShellEnvironment2Handle = NULL;
EFI_SHELL_INTERFACE *mEfiShellInterface = NULL;
// Not part of the start-up: ShellStriColl looks it up on first need.
EFI_UNICODE_COLLATION_PROTOCOL *mUnicodeCollation = NULL;
// Empty until a start succeeds; the file calls test their entry for NULL before using it.
SHELL_FILE_FUNCTIONS mFileFunctions = {};
// What the start-up opened on the image handle (closed by the destructor).
BOOLEAN mShellOpened = FALSE;
BOOLEAN mParametersOpened = FALSE;
BOOLEAN mInterfaceOpened = FALSE;

// ---- Legacy shell file wrappers: the handle is the file protocol ---------
EFI_FILE_PROTOCOL *AsFile(SHELL_FILE_HANDLE FileHandle) { return static_cast<EFI_FILE_PROTOCOL *>(FileHandle); }

// Asks twice: first with size 0 to learn how many bytes this file's record needs, as it ends in a
// name of varying length, then with a buffer of that size. The caller owns the result and frees it
// with FreePool. Every failure gives NULL.
EFI_FILE_INFO *EFIAPI LegacyGetFileInfo(SHELL_FILE_HANDLE FileHandle) {
  if (FileHandle == NULL) {
    return NULL;
  }
  UINTN Size = 0;
  EFI_STATUS Status = AsFile(FileHandle)->GetInfo(AsFile(FileHandle), &gEfiFileInfoGuid, &Size, NULL);
  // EFI_BUFFER_TOO_SMALL is the expected answer to the size question. A size below the fixed part
  // of the record could not hold the fields that callers read.
  if (Status != EFI_BUFFER_TOO_SMALL || Size < SIZE_OF_EFI_FILE_INFO) {
    return NULL;
  }
  auto *Info = static_cast<EFI_FILE_INFO *>(AllocateZeroPool(Size));
  if (Info == NULL) {
    return NULL;
  }
  Status = AsFile(FileHandle)->GetInfo(AsFile(FileHandle), &gEfiFileInfoGuid, &Size, Info);
  if (EFI_ERROR(Status)) {
    FreePool(Info);
    return NULL;
  }
  return Info;
}

EFI_STATUS EFIAPI LegacySetFileInfo(SHELL_FILE_HANDLE FileHandle, const EFI_FILE_INFO *FileInfo) {
  // FileInfo->Size is passed on as the buffer length, so it must cover at least the fixed part of
  // the record.
  if (FileHandle == NULL || FileInfo == NULL || FileInfo->Size < SIZE_OF_EFI_FILE_INFO) {
    return EFI_INVALID_PARAMETER;
  }
  return AsFile(FileHandle)->SetInfo(AsFile(FileHandle), &gEfiFileInfoGuid, (UINTN)FileInfo->Size, const_cast<EFI_FILE_INFO *>(FileInfo));
}

// This and the wrappers below add just the NULL handle test; the other arguments and the status
// pass through unchanged. ReadSize carries the buffer size in and the number of bytes read out.
EFI_STATUS EFIAPI LegacyReadFile(SHELL_FILE_HANDLE FileHandle, UINTN *ReadSize, VOID *Buffer) {
  return FileHandle == NULL ? EFI_INVALID_PARAMETER : AsFile(FileHandle)->Read(AsFile(FileHandle), ReadSize, Buffer);
}
EFI_STATUS EFIAPI LegacyWriteFile(SHELL_FILE_HANDLE FileHandle, UINTN *BufferSize, VOID *Buffer) {
  return FileHandle == NULL ? EFI_INVALID_PARAMETER : AsFile(FileHandle)->Write(AsFile(FileHandle), BufferSize, Buffer);
}
EFI_STATUS EFIAPI LegacyCloseFile(SHELL_FILE_HANDLE FileHandle) {
  return FileHandle == NULL ? EFI_INVALID_PARAMETER : AsFile(FileHandle)->Close(AsFile(FileHandle));
}
// Delete also closes the handle, even when the file could not be removed, so the handle must not
// be used or closed afterwards.
EFI_STATUS EFIAPI LegacyDeleteFile(SHELL_FILE_HANDLE FileHandle) {
  return FileHandle == NULL ? EFI_INVALID_PARAMETER : AsFile(FileHandle)->Delete(AsFile(FileHandle));
}
EFI_STATUS EFIAPI LegacyGetFilePosition(SHELL_FILE_HANDLE FileHandle, UINT64 *Position) {
  return FileHandle == NULL ? EFI_INVALID_PARAMETER : AsFile(FileHandle)->GetPosition(AsFile(FileHandle), Position);
}
EFI_STATUS EFIAPI LegacySetFilePosition(SHELL_FILE_HANDLE FileHandle, UINT64 Position) {
  return FileHandle == NULL ? EFI_INVALID_PARAMETER : AsFile(FileHandle)->SetPosition(AsFile(FileHandle), Position);
}
EFI_STATUS EFIAPI LegacyFlushFile(SHELL_FILE_HANDLE FileHandle) {
  return FileHandle == NULL ? EFI_INVALID_PARAMETER : AsFile(FileHandle)->Flush(AsFile(FileHandle));
}
// The file protocol has no size call of its own, so the size is taken from the file's information
// record. Any failure to get that record, lack of memory included, becomes EFI_DEVICE_ERROR.
EFI_STATUS EFIAPI LegacyGetFileSize(SHELL_FILE_HANDLE FileHandle, UINT64 *Size) {
  if (FileHandle == NULL || Size == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_FILE_INFO *Info = LegacyGetFileInfo(FileHandle);
  if (Info == NULL) {
    return EFI_DEVICE_ERROR;
  }
  *Size = Info->FileSize;
  FreePool(Info);
  return EFI_SUCCESS;
}

constexpr SHELL_FILE_FUNCTIONS mLegacyFileFunctions = {
    LegacyGetFileInfo, LegacySetFileInfo,     LegacyReadFile,        LegacyWriteFile, LegacyCloseFile,
    LegacyDeleteFile,  LegacyGetFilePosition, LegacySetFilePosition, LegacyFlushFile, LegacyGetFileSize,
};

// Forgets the pointers without closing anything, so the destructor must close its protocols before
// calling this.
VOID ResetState() {
  gEfiShellProtocol = NULL;
  gEfiShellParametersProtocol = NULL;
  mEfiShellEnvironment2 = NULL;
  mEfiShellEnvironment2Handle = NULL;
  mEfiShellInterface = NULL;
  mUnicodeCollation = NULL;
  mFileFunctions = {};
  mShellOpened = FALSE;
  mParametersOpened = FALSE;
  mInterfaceOpened = FALSE;
}

// Finding the protocol is not enough: the GUID stored inside the structure must also name the
// extended environment before its version 2 members may be used.
BOOLEAN IsLegacyEnvironment2(const EFI_SHELL_ENVIRONMENT2 *Environment) {
  return Environment != NULL && CompareGuid(&Environment->SESGuid, &gEfiShellEnvironment2ExtGuid);
}

// The legacy environment: on the image handle, else the first handle that
// carries a version 2 environment.
VOID FindLegacyEnvironment(EFI_HANDLE ImageHandle) {
  VOID *Interface = NULL;
  EFI_STATUS Status = gBS->OpenProtocol(ImageHandle, &gEfiShellEnvironment2Guid, &Interface, ImageHandle, NULL, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  // An environment on the image's own handle is preferred, since it belongs to the shell that
  // started this program.
  if (!EFI_ERROR(Status) && IsLegacyEnvironment2(static_cast<EFI_SHELL_ENVIRONMENT2 *>(Interface))) {
    mEfiShellEnvironment2 = static_cast<EFI_SHELL_ENVIRONMENT2 *>(Interface);
    mEfiShellEnvironment2Handle = ImageHandle;
    return;
  }
  UINTN BufferSize = 0;
  Status = gBS->LocateHandle(ByProtocol, &gEfiShellEnvironment2Guid, NULL, &BufferSize, NULL);
  // The call with no buffer reports the needed size through EFI_BUFFER_TOO_SMALL. Any other answer
  // means there is no handle to try, and the environment stays NULL.
  if (Status != EFI_BUFFER_TOO_SMALL || BufferSize < sizeof(EFI_HANDLE)) {
    return;
  }
  auto *Buffer = static_cast<EFI_HANDLE *>(AllocateZeroPool(BufferSize));
  if (Buffer == NULL) {
    return;
  }
  Status = gBS->LocateHandle(ByProtocol, &gEfiShellEnvironment2Guid, NULL, &BufferSize, Buffer);
  if (!EFI_ERROR(Status)) {
    // BufferSize now holds the bytes actually written, so 24 bytes with 8-byte handles are 3
    // entries.
    for (UINTN Index = 0; Index < BufferSize / sizeof(EFI_HANDLE); Index++) {
      Interface = NULL;
      Status = gBS->OpenProtocol(Buffer[Index], &gEfiShellEnvironment2Guid, &Interface, ImageHandle, NULL, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
      if (!EFI_ERROR(Status) && IsLegacyEnvironment2(static_cast<EFI_SHELL_ENVIRONMENT2 *>(Interface))) {
        mEfiShellEnvironment2 = static_cast<EFI_SHELL_ENVIRONMENT2 *>(Interface);
        mEfiShellEnvironment2Handle = Buffer[Index];
        // The first acceptable handle wins, and its value is saved because Buffer is freed below.
        break;
      }
    }
  }
  FreePool(Buffer);
}

// Succeeds when at least one complete pair is found: shell and parameters protocol, or legacy
// environment and interface. It expects cleared state, as it sets the pointers it finds and does
// not reset the others.
EFI_STATUS ShellLibInitialize(EFI_HANDLE ImageHandle) {
  if (gBS == NULL) {
    return EFI_NOT_FOUND;
  }
  VOID *Interface = NULL;
  if (!EFI_ERROR(gBS->OpenProtocol(ImageHandle, &gEfiShellProtocolGuid, &Interface, ImageHandle, NULL, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    gEfiShellProtocol = static_cast<EFI_SHELL_PROTOCOL *>(Interface);
    mShellOpened = TRUE;
  } else if (Interface = NULL, !EFI_ERROR(gBS->LocateProtocol(&gEfiShellProtocolGuid, NULL, &Interface))) {
    // Found anywhere in the system instead of on the image handle. mShellOpened stays FALSE
    // because LocateProtocol opens nothing that would have to be closed.
    gEfiShellProtocol = static_cast<EFI_SHELL_PROTOCOL *>(Interface);
  }
  Interface = NULL;
  // The arguments belong to this one image, so there is no system-wide search as for the shell
  // protocol; another image's arguments would be wrong.
  if (!EFI_ERROR(gBS->OpenProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, &Interface, ImageHandle, NULL, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    gEfiShellParametersProtocol = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(Interface);
    mParametersOpened = TRUE;
  }

  // One missing half is enough to try the legacy shell, so pointers of both kinds can be set at
  // the same time.
  if (gEfiShellProtocol == NULL || gEfiShellParametersProtocol == NULL) {
    FindLegacyEnvironment(ImageHandle);
    Interface = NULL;
    if (!EFI_ERROR(gBS->OpenProtocol(ImageHandle, &gEfiShellInterfaceGuid, &Interface, ImageHandle, NULL, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      mEfiShellInterface = static_cast<EFI_SHELL_INTERFACE *>(Interface);
      mInterfaceOpened = TRUE;
    }
  }

  BOOLEAN LegacyComplete = mEfiShellEnvironment2 != NULL && mEfiShellInterface != NULL;
  BOOLEAN ShellComplete = gEfiShellProtocol != NULL && gEfiShellParametersProtocol != NULL;
  // Halves of different pairs do not add up: a shell protocol with just a legacy interface is
  // refused. The pointers and open flags remain set on this path, so ShellLibDestructor can still
  // close them.
  if (!LegacyComplete && !ShellComplete) {
    return EFI_NOT_FOUND;
  }

  // The UEFI Shell supplies the file functions whenever its protocol was found, even if the legacy
  // pair is what made the start succeed. A file handle has to come from the same side as the
  // function it is given to, because the legacy wrappers treat it as a file protocol pointer.
  if (gEfiShellProtocol != NULL) {
    mFileFunctions = {
        gEfiShellProtocol->GetFileInfo,     gEfiShellProtocol->SetFileInfo, gEfiShellProtocol->ReadFile,
        gEfiShellProtocol->WriteFile,       gEfiShellProtocol->CloseFile,   gEfiShellProtocol->DeleteFile,
        gEfiShellProtocol->GetFilePosition, gEfiShellProtocol->SetFilePosition, gEfiShellProtocol->FlushFile,
        gEfiShellProtocol->GetFileSize,
    };
  } else {
    mFileFunctions = mLegacyFileFunctions;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ShellLibStart(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Drops leftovers of an earlier start, so that a failed search cannot leave old pointers in use.
  ResetState();
  return ShellLibInitialize(ImageHandle);
}

EFI_STATUS ShellLibEnsureInitialized() { return EFI_SUCCESS; }

// Closes with the same handle and agent that were used to open, as CloseProtocol requires. Close
// results are ignored and the return is EFI_SUCCESS in every case; a run without a successful
// start is fine, since unset flags and pointers skip their step.
EFI_STATUS ShellLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (gBS != NULL) {
    if (mEfiShellEnvironment2 != NULL) {
      gBS->CloseProtocol(mEfiShellEnvironment2Handle, &gEfiShellEnvironment2Guid, ImageHandle, NULL);
    }
    if (mInterfaceOpened) {
      gBS->CloseProtocol(ImageHandle, &gEfiShellInterfaceGuid, ImageHandle, NULL);
    }
    if (mShellOpened) {
      gBS->CloseProtocol(ImageHandle, &gEfiShellProtocolGuid, ImageHandle, NULL);
    }
    if (mParametersOpened) {
      gBS->CloseProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, ImageHandle, NULL);
    }
  }
  ResetState();
  return EFI_SUCCESS;
}

// The UEFI Shell is asked first and the legacy environment just when there is none. With neither,
// the call has no effect and the caller is not told.
VOID SetPageBreakMode(BOOLEAN PageBreak) {
  if (gEfiShellProtocol != NULL) {
    if (PageBreak) {
      gEfiShellProtocol->EnablePageBreak();
    } else {
      gEfiShellProtocol->DisablePageBreak();
    }
  } else if (mEfiShellEnvironment2 != NULL) {
    if (PageBreak) {
      mEfiShellEnvironment2->EnablePageBreak(0, FALSE);
    } else {
      mEfiShellEnvironment2->DisablePageBreak();
    }
  }
}

// Lends the shell's own vector without copying it, so the caller must not free it. TRUE means that
// a source exists, not that there are words: a source with a NULL Argv gives TRUE and a count of
// 0, which keeps callers from indexing a NULL vector.
BOOLEAN ShellGetArguments(CHAR16 ***Argv, UINTN *Argc) {
  *Argv = NULL;
  *Argc = 0;
  if (gEfiShellParametersProtocol != NULL) {
    *Argv = gEfiShellParametersProtocol->Argv;
    *Argc = gEfiShellParametersProtocol->Argv != NULL ? gEfiShellParametersProtocol->Argc : 0;
    return TRUE;
  }
  if (mEfiShellInterface != NULL) {
    *Argv = mEfiShellInterface->Argv;
    *Argc = mEfiShellInterface->Argv != NULL ? mEfiShellInterface->Argc : 0;
    return TRUE;
  }
  return FALSE;
}

INTN ShellStriColl(const CHAR16 *First, const CHAR16 *Second) {
  // The protocol found is kept for later calls, but a failed search is not remembered and is
  // repeated on the next call. ResetState forgets the pointer.
  if (mUnicodeCollation == NULL && gBS != NULL) {
    VOID *Interface = NULL;
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiUnicodeCollation2ProtocolGuid, NULL, &Interface))) {
      mUnicodeCollation = static_cast<EFI_UNICODE_COLLATION_PROTOCOL *>(Interface);
    }
  }
  if (mUnicodeCollation != NULL) {
    return mUnicodeCollation->StriColl(mUnicodeCollation, const_cast<CHAR16 *>(First), const_cast<CHAR16 *>(Second));
  }
  // Without a collation protocol, or before boot services are known, the library's own comparison
  // answers. Callers here rely just on zero meaning equal.
  return StriCmp(First, Second);
}

// ---- File functions ------------------------------------------------------
EFI_FILE_INFO *ShellGetFileInfo(SHELL_FILE_HANDLE FileHandle) {
  // NULL stands both for a library that was not started and for a failed query. With the legacy
  // wrappers a non-NULL result is a pool buffer that the caller frees.
  return mFileFunctions.GetFileInfo != NULL ? mFileFunctions.GetFileInfo(FileHandle) : NULL;
}
EFI_STATUS ShellSetFileInfo(SHELL_FILE_HANDLE FileHandle, const EFI_FILE_INFO *FileInfo) {
  // EFI_NOT_READY marks an empty table, which sets it apart from an error of the file function
  // itself; the calls below do the same.
  return mFileFunctions.SetFileInfo != NULL ? mFileFunctions.SetFileInfo(FileHandle, FileInfo) : EFI_NOT_READY;
}
EFI_STATUS ShellReadFile(SHELL_FILE_HANDLE FileHandle, UINTN *ReadSize, VOID *Buffer) {
  return mFileFunctions.ReadFile != NULL ? mFileFunctions.ReadFile(FileHandle, ReadSize, Buffer) : EFI_NOT_READY;
}
EFI_STATUS ShellWriteFile(SHELL_FILE_HANDLE FileHandle, UINTN *BufferSize, VOID *Buffer) {
  return mFileFunctions.WriteFile != NULL ? mFileFunctions.WriteFile(FileHandle, BufferSize, Buffer) : EFI_NOT_READY;
}
EFI_STATUS ShellCloseFile(SHELL_FILE_HANDLE FileHandle) {
  return mFileFunctions.CloseFile != NULL ? mFileFunctions.CloseFile(FileHandle) : EFI_NOT_READY;
}
EFI_STATUS ShellDeleteFile(SHELL_FILE_HANDLE FileHandle) {
  // The handle is used up by this call as with ShellCloseFile, so call one or the other.
  return mFileFunctions.DeleteFile != NULL ? mFileFunctions.DeleteFile(FileHandle) : EFI_NOT_READY;
}
EFI_STATUS ShellGetFilePosition(SHELL_FILE_HANDLE FileHandle, UINT64 *Position) {
  return mFileFunctions.GetFilePosition != NULL ? mFileFunctions.GetFilePosition(FileHandle, Position) : EFI_NOT_READY;
}
EFI_STATUS ShellSetFilePosition(SHELL_FILE_HANDLE FileHandle, UINT64 Position) {
  return mFileFunctions.SetFilePosition != NULL ? mFileFunctions.SetFilePosition(FileHandle, Position) : EFI_NOT_READY;
}
EFI_STATUS ShellFlushFile(SHELL_FILE_HANDLE FileHandle) {
  return mFileFunctions.FlushFile != NULL ? mFileFunctions.FlushFile(FileHandle) : EFI_NOT_READY;
}
EFI_STATUS ShellGetFileSize(SHELL_FILE_HANDLE FileHandle, UINT64 *Size) {
  // With the legacy table this reads the whole information record on each call, so a caller that
  // needs the size repeatedly should keep it.
  return mFileFunctions.GetFileSize != NULL ? mFileFunctions.GetFileSize(FileHandle, Size) : EFI_NOT_READY;
}
