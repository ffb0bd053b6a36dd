// Classic pcap capture files (LINKTYPE_ETHERNET), readable by Wireshark and
// tcpdump. Every record is flushed at once so a capture can be watched
// while it grows. Host C++.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace host {

class PcapWriter {
 public:
  PcapWriter() = default;
  ~PcapWriter();
  PcapWriter(const PcapWriter &) = delete;
  PcapWriter &operator=(const PcapWriter &) = delete;

  // Creates (truncates) the file and writes the file header; false (errno
  // says why) when the file cannot be written.
  bool Open(const std::string &Path);
  void Close();
  bool IsOpen() const { return File != nullptr; }
  // Appends one frame stamped with a time in microseconds. After a failed
  // write (a full disk) nothing more is written and Failed() says so.
  void Write(const uint8_t *Frame, size_t Length, uint64_t TimeMicroseconds);
  bool Failed() const { return WriteFailed; }

 private:
  std::FILE *File = nullptr;
  bool WriteFailed = false;
};

}  // namespace host
