// Protocols of the older EFI 1.1 shell: the shell environment (version 2,
// told apart from version 1 by the GUID in its extension field) and the
// per-application shell interface. Only the members up to the page-break
// services are declared; the later members are not used by the images.
#pragma once
#include "lib/uefi/UefiTables.h"
#include "lib/uefi/Protocol/LoadedImage.h"
#include "lib/uefi/Protocol/SimpleFileSystem.h"

inline EFI_GUID gEfiShellEnvironment2Guid = {0x47C7B221, 0xC42A, 0x11D2, {0x8E, 0x57, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline EFI_GUID gEfiShellEnvironment2ExtGuid = {0xD2C18636, 0x40E5, 0x4EB5, {0xA3, 0x1B, 0x36, 0x69, 0x5F, 0xD4, 0x2C, 0x87}};
inline EFI_GUID gEfiShellInterfaceGuid = {0x47C7B223, 0xC42A, 0x11D2, {0x8E, 0x57, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

using SHELLENV_SERVICE = EFI_STATUS(EFIAPI *)(VOID);
using SHELLENV_ENABLE_PAGE_BREAK = VOID(EFIAPI *)(INT32 StartRow, BOOLEAN AutoWrap);
using SHELLENV_DISABLE_PAGE_BREAK = VOID(EFIAPI *)(VOID);
using SHELLENV_GET_PAGE_BREAK = BOOLEAN(EFIAPI *)(VOID);

struct EFI_SHELL_ENVIRONMENT2 {
  SHELLENV_SERVICE Execute;
  SHELLENV_SERVICE GetEnv;
  SHELLENV_SERVICE GetMap;
  SHELLENV_SERVICE AddCmd;
  SHELLENV_SERVICE AddProt;
  SHELLENV_SERVICE GetProt;
  SHELLENV_SERVICE CurDir;
  SHELLENV_SERVICE FileMetaArg;
  SHELLENV_SERVICE FreeFileList;
  SHELLENV_SERVICE NewShell;
  SHELLENV_SERVICE BatchIsActive;
  SHELLENV_SERVICE FreeResources;
  // Version 2 extension: SESGuid identifies it.
  EFI_GUID SESGuid;
  SHELLENV_ENABLE_PAGE_BREAK EnablePageBreak;
  SHELLENV_DISABLE_PAGE_BREAK DisablePageBreak;
  SHELLENV_GET_PAGE_BREAK GetPageBreak;
};
static_assert(__builtin_offsetof(EFI_SHELL_ENVIRONMENT2, SESGuid) == 96);
static_assert(__builtin_offsetof(EFI_SHELL_ENVIRONMENT2, EnablePageBreak) == 112);

struct EFI_SHELL_ARG_INFO {
  UINT32 Attributes;
};

struct EFI_SHELL_INTERFACE {
  EFI_HANDLE ImageHandle;
  EFI_LOADED_IMAGE_PROTOCOL *Info;
  CHAR16 **Argv;
  UINTN Argc;
  CHAR16 **RedirArgv;
  UINTN RedirArgc;
  EFI_FILE_PROTOCOL *StdIn;
  EFI_FILE_PROTOCOL *StdOut;
  EFI_FILE_PROTOCOL *StdErr;
  EFI_SHELL_ARG_INFO *ArgInfo;
  BOOLEAN EchoOn;
};
static_assert(__builtin_offsetof(EFI_SHELL_INTERFACE, Argc) == 24);
static_assert(sizeof(EFI_SHELL_INTERFACE) == 88);
