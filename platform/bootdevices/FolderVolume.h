// File systems over host folders: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and
// EFI_FILE_PROTOCOL (revision 2) on a handle whose files are those of a
// host directory. UEFI names ('\' separated, case-insensitive) are mapped
// to host names ('/' separated) and confined to the folder: neither ".."
// nor a symbolic link leads out of it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "lib/uefi/Protocol/SimpleFileSystem.h"
#include "platform/core/Platform.h"

namespace host {

struct FolderVolumeOptions {
  bool ReadOnly = false;
  std::u16string Label = u"HOSTFS";
};

// A file system over Directory on a new handle with the device path
// VenHw(VendorGuid).
EFI_HANDLE AddFolderVolume(Platform &P, const std::string &Directory, const EFI_GUID &VendorGuid, const FolderVolumeOptions &Options = {});
// The same with a device path given as bytes (ending with the end node).
EFI_HANDLE AddFolderVolumeAt(Platform &P, const std::string &Directory, const std::vector<uint8_t> &DevicePath,
                             const FolderVolumeOptions &Options = {});
// A file system interface over Directory that a device installs itself
// (it lives as long as the process).
EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *CreateFolderFileSystem(const std::string &Directory, const FolderVolumeOptions &Options = {});
// Files and directories of the file system still open (not closed).
size_t FolderFileSystemOpenFiles(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem);

}  // namespace host
