// Shell stand-ins on the host: the UEFI Shell protocol and shell parameters
// on an application's image handle, the older EFI 1.1 shell environment and
// interface, and the Unicode collation protocol.
#pragma once
#include <string>
#include <vector>

#include "lib/uefi/Protocol/Shell.h"
#include "lib/uefi/Protocol/ShellParameters.h"
#include "platform/core/Platform.h"

namespace host {

struct ShellOptions {
  // Also install EFI_SHELL_PROTOCOL on the image handle (the UEFI Shell
  // does); when false it is only found by LocateProtocol.
  bool ShellOnImage = true;
  // Install EFI_SHELL_PARAMETERS_PROTOCOL (with Words) on the image.
  bool Parameters = true;
};

// Installs the UEFI Shell for Image with the argument vector Words
// (Words[0] is the application's name). The shell's own handle carries
// EFI_SHELL_PROTOCOL as well. Replaces an earlier shell's state.
void InstallShell(Platform &P, EFI_HANDLE Image, const std::vector<std::u16string> &Words, const ShellOptions &Options = {});
// Maps a shell name ("fs0") to a volume handle. Without a mapping, "fsN"
// is the Nth handle carrying the simple file system protocol.
void ShellMap(const std::u16string &Name, EFI_HANDLE Volume);
// The directory relative paths (no "name:") start from, e.g. u"fs0:\\".
void ShellSetCurrentDirectory(const std::u16string &Directory);
// Page break state and the number of times it was turned on and off.
bool ShellPageBreak();
unsigned ShellPageBreakEnables();
unsigned ShellPageBreakDisables();

// The older EFI 1.1 shell: the environment (version 2) on its own handle,
// or on Image when EnvironmentOnImage, and the shell interface with Words
// on Image. A VersionOne environment lacks the version 2 identifying GUID.
void InstallLegacyShell(Platform &P, EFI_HANDLE Image, const std::vector<std::u16string> &Words, bool EnvironmentOnImage = false,
                        bool VersionOne = false);

// EFI_UNICODE_COLLATION2_PROTOCOL ("en") on a new handle.
EFI_HANDLE InstallUnicodeCollation(Platform &P);

}  // namespace host
