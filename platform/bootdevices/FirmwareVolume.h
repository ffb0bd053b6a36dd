// Firmware volumes on the host: files named by GUID, either raw data or a
// list of typed sections, behind EFI_FIRMWARE_VOLUME2_PROTOCOL.
#pragma once
#include <cstdint>
#include <vector>

#include "lib/uefi/Protocol/FirmwareVolume2.h"
#include "platform/core/Platform.h"

namespace host {

struct FvSection {
  EFI_SECTION_TYPE Type;
  std::vector<uint8_t> Data;
};

struct FvFile {
  EFI_GUID Name;
  EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_FREEFORM;
  // A file of sections is read whole as its encoded sections (4-byte
  // header: 24-bit size with the header, type; each 4-byte aligned);
  // without sections the file is Raw.
  std::vector<FvSection> Sections;
  std::vector<uint8_t> Raw;
};

// A volume on a new handle with the device path Fv(VolumeName).
EFI_HANDLE AddFirmwareVolume(Platform &P, const EFI_GUID &VolumeName, const std::vector<FvFile> &Files);

}  // namespace host
