// Shared fixture of the network and Android loader tests: a platform with
// the firmware library tables set, a scratch folder, a TFTP server
// (tftpd-hpa or atftpd on loopback) started on demand, and helpers.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/bootfiles/BootFilesFixture.h"

// The boot file fixture (platform, scratch folder, WriteFile, Path,
// Pattern) with the device-path-from-text protocol installed.
class NetbootTest : public BootFilesTest {
 protected:
  void SetUp() override;
  // Pages still held by the test image.
  std::vector<std::string> Pages() { return P.PageReport(P.TestImageHandle()); }
};

// A real TFTP server serving Dir on 127.0.0.1 at a free port: in.tftpd of
// tftpd-hpa, or atftpd where that package took its place (the two conflict,
// a machine has one of them). WithoutSize has it refuse the size option.
// Started() is true only once the server has answered a request; otherwise
// Why says what is missing. Stopped on destruction.
struct TftpServerOptions {
  bool WithoutSize = false;
};
class TftpServer {
 public:
  explicit TftpServer(const std::filesystem::path &Dir, TftpServerOptions Options = {});
  ~TftpServer();
  bool Started() const { return Pid > 0; }
  uint16_t Port() const { return ServerPort; }
  std::string Why;

 private:
  pid_t Pid = -1;
  uint16_t ServerPort = 0;
};

std::vector<uint8_t> ReadHostFile(const std::filesystem::path &File);
// Runs a shell command; its exit status.
int RunCommand(const std::string &Command);
inline uint8_t *AtAddress(EFI_PHYSICAL_ADDRESS A) { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(A)); }
