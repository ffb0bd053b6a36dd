// Shared fixture of the boot file tests: a platform with the firmware
// library tables set, a scratch folder, and text device paths.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/base/Globals.h"
#include "platform/bootdevices/DevicePathText.h"
#include "platform/core/Platform.h"

class BootFilesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a file below the scratch folder (creating folders on the way).
  void WriteFile(const std::string &Relative, const std::vector<uint8_t> &Data);
  std::filesystem::path Dir(const std::string &Relative = "");
  // A device path from text; fails the test when the text is not one.
  std::vector<uint8_t> Path(const std::string &Text);
  // Outstanding pool allocations of the test image.
  std::vector<std::string> Leaks() { return P.LeakReport(P.TestImageHandle()); }

  host::Platform P;
  std::filesystem::path Scratch;
};

std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed = 1);
inline EFI_DEVICE_PATH_PROTOCOL *AsPath(std::vector<uint8_t> &Bytes) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data()); }
