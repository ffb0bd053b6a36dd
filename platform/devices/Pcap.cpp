#include "platform/devices/Pcap.h"

#include <cerrno>

namespace host {

namespace {
constexpr uint32_t kPcapMagic = 0xA1B2C3D4;  // microsecond timestamps
constexpr uint32_t kSnapLength = 65535;
constexpr uint32_t kLinkTypeEthernet = 1;

void Put32(std::FILE *F, uint32_t V) { std::fwrite(&V, sizeof(V), 1, F); }
void Put16(std::FILE *F, uint16_t V) { std::fwrite(&V, sizeof(V), 1, F); }
}  // namespace

PcapWriter::~PcapWriter() { Close(); }

bool PcapWriter::Open(const std::string &Path) {
  Close();
  File = std::fopen(Path.c_str(), "wb");
  if (File == nullptr) {
    return false;
  }
  // Written in host order; readers detect the order from the magic.
  Put32(File, kPcapMagic);
  Put16(File, 2);
  Put16(File, 4);
  Put32(File, 0);  // time zone offset
  Put32(File, 0);  // timestamp accuracy
  Put32(File, kSnapLength);
  Put32(File, kLinkTypeEthernet);
  WriteFailed = false;
  if (std::fflush(File) != 0 || std::ferror(File) != 0) {
    int Error = errno;
    Close();
    errno = Error;  // for the caller's report
    return false;
  }
  return true;
}

void PcapWriter::Close() {
  if (File != nullptr) {
    std::fclose(File);
    File = nullptr;
  }
}

void PcapWriter::Write(const uint8_t *Frame, size_t Length, uint64_t TimeMicroseconds) {
  if (File == nullptr || WriteFailed) {
    return;
  }
  uint32_t Captured = Length > kSnapLength ? kSnapLength : uint32_t(Length);
  Put32(File, uint32_t(TimeMicroseconds / 1000000));
  Put32(File, uint32_t(TimeMicroseconds % 1000000));
  Put32(File, Captured);
  Put32(File, uint32_t(Length));
  std::fwrite(Frame, 1, Captured, File);
  // A capture that lost a record is no longer a true one: stop and say so.
  if (std::fflush(File) != 0 || std::ferror(File) != 0) {
    WriteFailed = true;
  }
}

}  // namespace host
