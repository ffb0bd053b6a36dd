/*
 * Builds deterministic test inputs in memory: patterned payloads, kernel and uImage headers, and
 * device tree blobs. The device tree helpers run dtc through the shell on files in a short-lived
 * TempDir and read the result back before that folder is deleted. Failure shows up as an empty
 * result, so callers check for emptiness.
 */
#include "tests/vesperine/VesperineFixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vtest {

const char *const kBoardDts = R"(/dts-v1/;
/ {
  #address-cells = <2>;
  #size-cells = <2>;
  compatible = "vesperine,host";
  chosen { };
};
)";

TempDir::TempDir() {
  char Template[] = "/tmp/vesperine-test-XXXXXX";
  char *Made = mkdtemp(Template);
  Dir = Made != nullptr ? Made : "/tmp";
}

TempDir::~TempDir() {
  std::error_code Ignored;
  // The fallback /tmp is shared with other programs, so it must survive. The error_code overload
  // reports a failed removal without throwing filesystem_error from a destructor.
  if (Dir != "/tmp") std::filesystem::remove_all(Dir, Ignored);
}

void TempDir::Write(const std::string &Name, const std::vector<uint8_t> &Bytes) const {
  std::ofstream Out(File(Name), std::ios::binary);
  Out.write(reinterpret_cast<const char *>(Bytes.data()), std::streamsize(Bytes.size()));
}

std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  // Unsigned arithmetic wraps modulo 2^32, and the + 1 gives seed 0 a nonzero start: X is 1, then
  // 0x41C67EA6, so the first byte is 0xC6.
  uint32_t X = Seed * 2654435761u + 1;
  for (size_t I = 0; I < Size; I++) {
    X = X * 1103515245u + 12345u;
    // The low bits of this generator repeat quickly, the lowest byte every 256 steps, so bits 16
    // to 23 are taken.
    Bytes[I] = uint8_t(X >> 16);
  }
  return Bytes;
}

std::vector<uint8_t> MakeArm64Image(size_t PayloadSize, uint8_t Seed, uint64_t TextOffset) {
  std::vector<uint8_t> Image(64, 0);
  auto Put32 = [&](size_t At, uint32_t V) {
    for (int I = 0; I < 4; I++) Image[At + I] = uint8_t(V >> (8 * I));
  };
  auto Put64 = [&](size_t At, uint64_t V) {
    for (int I = 0; I < 8; I++) Image[At + I] = uint8_t(V >> (8 * I));
  };
  Put32(0, 0x14000010);  // b #0x40
  Put64(8, TextOffset);
  // The declared size exceeds the bytes present by 64 KiB: a 0x1000-byte payload declares 0x11040.
  Put64(16, 64 + PayloadSize + 0x10000);
  Put64(24, 0xA);        // little endian, 4K pages, anywhere
  Put32(56, 0x644D5241);  // "ARM\x64"
  std::vector<uint8_t> Payload = Pattern(PayloadSize, Seed);
  Image.insert(Image.end(), Payload.begin(), Payload.end());
  return Image;
}

std::vector<uint8_t> WrapUImage(const std::vector<uint8_t> &Payload) {
  std::vector<uint8_t> Image(64, 0);
  Image[0] = 0x27;
  Image[1] = 0x05;
  Image[2] = 0x19;
  Image[3] = 0x56;
  uint32_t Size = uint32_t(Payload.size());
  // Big endian, unlike the arm64 header: size 0x1234 is stored as 00 00 12 34.
  for (int I = 0; I < 4; I++) Image[12 + I] = uint8_t(Size >> (24 - 8 * I));
  Image.insert(Image.end(), Payload.begin(), Payload.end());
  return Image;
}

bool HaveDtc() { return std::system("dtc --version >/dev/null 2>&1") == 0; }

std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> CompileDts(const std::string &Source, const std::string &Flags) {
  TempDir Work;
  // The unnamed stream is closed at the end of this statement, so the source is flushed before dtc
  // opens it.
  std::ofstream(Work.File("in.dts")) << Source;
  std::string Command = "dtc -q " + Flags + " -I dts -O dtb -o " + Work.File("out.dtb") + " " + Work.File("in.dts") + " 2>" + Work.File("err");
  if (std::system(Command.c_str()) != 0) return {};
  return ReadFile(Work.File("out.dtb"));
}

std::string DecompileDtb(const std::vector<uint8_t> &Blob) {
  TempDir Work;
  Work.Write("in.dtb", Blob);
  std::string Command = "dtc -q -I dtb -O dts -o " + Work.File("out.dts") + " " + Work.File("in.dtb") + " 2>/dev/null";
  if (std::system(Command.c_str()) != 0) return "";
  std::vector<uint8_t> Text = ReadFile(Work.File("out.dts"));
  return std::string(Text.begin(), Text.end());
}

std::string OnVolume(const std::string &File) { return "VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/" + File; }

}  // namespace vtest
