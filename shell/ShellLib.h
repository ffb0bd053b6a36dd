// Shell library: finds the protocols of the shell that started the
// application (the UEFI Shell, or the older EFI 1.1 shell as a fallback),
// offers the shell's page break and its file functions, and parses the
// command line against a check list (ShellCommandLine.h).
#pragma once
#include "lib/uefi/UefiTables.h"
#include "lib/uefi/Protocol/Shell.h"
#include "lib/uefi/Protocol/ShellParameters.h"
#include "shell/ShellCommandLine.h"

// Interfaces of the running UEFI Shell (NULL when absent), set by
// ShellLibStart and cleared by ShellLibDestructor.
extern EFI_SHELL_PROTOCOL *gEfiShellProtocol;
extern EFI_SHELL_PARAMETERS_PROTOCOL *gEfiShellParametersProtocol;

// Start-up: resets the library state and finds the shell's protocols.
// EFI_NOT_FOUND when neither the UEFI Shell pair (shell, shell parameters)
// nor the legacy pair (environment, interface) is complete.
EFI_STATUS ShellLibStart(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The library initialises itself at start-up, so this returns EFI_SUCCESS.
EFI_STATUS ShellLibEnsureInitialized();
// Closes what the start-up opened on the image handle and clears the state.
EFI_STATUS ShellLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Turns the shell's page break on or off; does nothing without a shell.
VOID SetPageBreakMode(BOOLEAN PageBreak);

// The shell's argument vector: from the shell parameters protocol, else
// from the legacy shell interface. FALSE (and 0, NULL) without either.
BOOLEAN ShellGetArguments(CHAR16 ***Argv, UINTN *Argc);

// Case-insensitive comparison through the Unicode collation protocol
// (located on first use); ASCII letters only when the protocol is absent.
INTN ShellStriColl(const CHAR16 *First, const CHAR16 *Second);

// File functions of the shell on a SHELL_FILE_HANDLE, taken from the UEFI
// Shell protocol, or wrappers over the legacy shell's file protocol.
// EFI_NOT_READY when the library found no shell.
EFI_FILE_INFO *ShellGetFileInfo(SHELL_FILE_HANDLE FileHandle);
EFI_STATUS ShellSetFileInfo(SHELL_FILE_HANDLE FileHandle, const EFI_FILE_INFO *FileInfo);
EFI_STATUS ShellReadFile(SHELL_FILE_HANDLE FileHandle, UINTN *ReadSize, VOID *Buffer);
EFI_STATUS ShellWriteFile(SHELL_FILE_HANDLE FileHandle, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS ShellCloseFile(SHELL_FILE_HANDLE FileHandle);
EFI_STATUS ShellDeleteFile(SHELL_FILE_HANDLE FileHandle);
EFI_STATUS ShellGetFilePosition(SHELL_FILE_HANDLE FileHandle, UINT64 *Position);
EFI_STATUS ShellSetFilePosition(SHELL_FILE_HANDLE FileHandle, UINT64 Position);
EFI_STATUS ShellFlushFile(SHELL_FILE_HANDLE FileHandle);
EFI_STATUS ShellGetFileSize(SHELL_FILE_HANDLE FileHandle, UINT64 *Size);
