/*
 * Gives each test a scratch folder of its own and library tables bound to its own platform, then
 * expects at the end that the platform recorded no violations. SetUp must run before the file
 * helpers, which build their paths from Scratch. Pattern derives bytes from size and seed alone,
 * so a test can rebuild expected contents instead of keeping them.
 */
#include "tests/bootfiles/BootFilesFixture.h"

#include <fstream>
#include <random>

void BootFilesTest::SetUp() {
  LibInitializeTables(P.TestImageHandle(), P.SystemTable());
  static std::mt19937_64 Random(std::random_device{}());
  Scratch = std::filesystem::temp_directory_path() / ("bootfiles-" + std::to_string(Random()));
  std::filesystem::create_directories(Scratch);
}

void BootFilesTest::TearDown() {
  EXPECT_TRUE(P.Violations().empty()) << ::testing::PrintToString(P.Violations());
  // With an error code, a failed removal does not throw out of TearDown.
  std::error_code Ec;
  std::filesystem::remove_all(Scratch, Ec);
}

std::filesystem::path BootFilesTest::Dir(const std::string &Relative) {
  auto D = Relative.empty() ? Scratch : Scratch / Relative;
  std::filesystem::create_directories(D);
  return D;
}

void BootFilesTest::WriteFile(const std::string &Relative, const std::vector<uint8_t> &Data) {
  auto Target = Scratch / Relative;
  std::filesystem::create_directories(Target.parent_path());
  std::ofstream Out(Target, std::ios::binary);
  Out.write(reinterpret_cast<const char *>(Data.data()), std::streamsize(Data.size()));
}

std::vector<uint8_t> BootFilesTest::Path(const std::string &Text) {
  auto Bytes = host::DevicePathFromText(Text);
  EXPECT_FALSE(Bytes.empty()) << Text;
  return Bytes;
}

std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Data(Size);
  uint32_t X = Seed * 2654435761u + 1;
  for (auto &B : Data) {
    X = X * 1103515245u + 12345u;
    B = uint8_t(X >> 16);
  }
  return Data;
}
