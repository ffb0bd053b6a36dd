// Fixtures of the boot application tests, made at test time: a synthetic
// arm64 kernel Image, RAM disks, device trees compiled with dtc, and a
// temporary volume folder.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vtest {

// A temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string &Path() const { return Dir; }
  std::string File(const std::string &Name) const { return Dir + "/" + Name; }
  void Write(const std::string &Name, const std::vector<uint8_t> &Bytes) const;

 private:
  std::string Dir;
};

// An arm64 Image: the 64-byte header (branch, text offset, image
// size, flags, "ARM\x64" magic) and Size bytes of payload pattern.
std::vector<uint8_t> MakeArm64Image(size_t PayloadSize, uint8_t Seed = 0x5A, uint64_t TextOffset = 0x80000);
// Bytes of a recognisable pattern.
std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed);
// A legacy uImage header (64 bytes, magic 27 05 19 56) before Payload.
std::vector<uint8_t> WrapUImage(const std::vector<uint8_t> &Payload);

bool HaveDtc();
// Compiles device tree source to a blob with dtc; empty on failure.
std::vector<uint8_t> CompileDts(const std::string &Source, const std::string &Flags = "");
// Decompiles a blob with dtc ("" on failure).
std::string DecompileDtb(const std::vector<uint8_t> &Blob);
std::vector<uint8_t> ReadFile(const std::string &Path);

// The device path text of a file on the default volume.
std::string OnVolume(const std::string &File);

// A small board: root with two address and size cells, a /chosen.
extern const char *const kBoardDts;

}  // namespace vtest
