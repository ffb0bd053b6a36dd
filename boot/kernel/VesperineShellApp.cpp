// The boot request from the UEFI Shell's words, classified by the shell
// library's check-list parser.
#include "boot/kernel/Vesperine.h"
#include "lib/base/Alloc.h"
#include "lib/base/String.h"
#include "shell/ShellLib.h"

namespace {

// Turns the shell's command line into pool copies of the kernel, device tree, RAM disk and command
// line texts, plus an ATAG machine number. ParseShellArguments lets the check-list parser sort the
// words by the table below, checks the combination, and copies the values out before the parsed
// package is freed. On success the caller owns the copies; on failure the outputs are back to null
// and VESPERINE_NO_ATAG.
constexpr SHELL_PARAM_ITEM mParamList[] = {
    {u"-f", PARAM_VALUE},
    {u"-d", PARAM_VALUE},
    {u"-c", PARAM_VALUE},
    {u"-a", PARAM_VALUE},
    {nullptr, PARAM_END},
};

VOID ReleaseText(CHAR16 **Text) {
  if (*Text != nullptr) {
    FreePool(*Text);
    *Text = nullptr;
  }
}

// A pool copy of Text, or none when there is no text. FALSE when memory
// is short.
BOOLEAN CopyValue(const CHAR16 *Text, CHAR16 **Copy) {
  // Success without a copy: *Copy keeps the null that ParseShellArguments stored in it.
  if (Text == nullptr) {
    return TRUE;
  }
  *Copy = StrDuplicate(Text);
  return *Copy != nullptr;
}

}  // namespace

EFI_STATUS ParseShellArguments(CHAR16 **KernelPath, CHAR16 **FdtPath, CHAR16 **InitrdPath, CHAR16 **CommandLine, UINTN *AtagMachineId) {
  *KernelPath = nullptr;
  *FdtPath = nullptr;
  *InitrdPath = nullptr;
  *CommandLine = nullptr;
  *AtagMachineId = VESPERINE_NO_ATAG;
  if (EFI_ERROR(ShellLibEnsureInitialized())) {
    return EFI_ABORTED;
  }

  LIST_ENTRY *Package = nullptr;
  CHAR16 *Problem = nullptr;
  EFI_STATUS Status = ArgListParse(mParamList, &Package, &Problem, TRUE, FALSE);
  if (EFI_ERROR(Status)) {
    if (Status == EFI_VOLUME_CORRUPTED && Problem != nullptr) {
      PrintHiiMessage(nullptr, MSG_INVALID_PARAMETER, Problem);
    }
    if (Problem != nullptr) {
      FreePool(Problem);
    }
    ArgListFree(Package);
    return Status;
  }

  if (Package == nullptr || ArgListGetCount(Package) != 2) {
    PrintUsage(nullptr);
    Status = EFI_INVALID_PARAMETER;
  } else {
    const CHAR16 *Atag = ArgListGetValue(Package, u"-a");
    if (Atag != nullptr) {
      if (ArgListGetFlag(Package, u"-d")) {
        PrintHiiMessage(nullptr, MSG_ATAG_AND_FDT);
        Status = EFI_OUT_OF_RESOURCES;
      } else {
        *AtagMachineId = VesperineDecimalValue(Atag);
      }
    }
    if (!EFI_ERROR(Status)) {
      const CHAR16 *Line = ArgListGetValue(Package, u"-c");
      CHAR16 *LineCopy = nullptr;
      if (Line != nullptr) {
        // The shell may hand the value over with its enclosing quotes.
        UINTN Length = StrLen(Line);
        // A lone quote has length 1 and must not count as both ends. For "ab" with its quotes
        // Length is 4: three zeroed characters are allocated and two are copied from Line + 1,
        // which leaves the NUL in place.
        if (Length >= 2 && Line[0] == u'"' && Line[Length - 1] == u'"') {
          LineCopy = static_cast<CHAR16 *>(AllocateZeroPool((Length - 1) * sizeof(CHAR16)));
          if (LineCopy != nullptr) {
            StrnCpyS(LineCopy, Length - 1, Line + 1, Length - 2);
          }
        } else {
          LineCopy = StrDuplicate(Line);
        }
      }
      *CommandLine = LineCopy;
      // An absent option passes CopyValue, so the kernel path needs its own null test, and a null
      // LineCopy is an error only when -c had a value.
      if (!CopyValue(ArgListGetRawValue(Package, 1), KernelPath) || !CopyValue(ArgListGetValue(Package, u"-d"), FdtPath) ||
          !CopyValue(ArgListGetValue(Package, u"-f"), InitrdPath) || (Line != nullptr && LineCopy == nullptr) || *KernelPath == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
      }
    }
  }

  ArgListFree(Package);
  if (EFI_ERROR(Status)) {
    ReleaseText(KernelPath);
    ReleaseText(FdtPath);
    ReleaseText(InitrdPath);
    ReleaseText(CommandLine);
    *AtagMachineId = VESPERINE_NO_ATAG;
  }
  return Status;
}
