// Shared fixture of the network and Android loader tests: a platform with
// the firmware library tables set, a scratch folder, a TFTP server
// (tftpd-hpa on loopback) started on demand, and helpers.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/base/Globals.h"
#include "platform/bootdevices/DevicePathText.h"
#include "platform/core/Platform.h"

class NetbootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void WriteFile(const std::filesystem::path &Target, const std::vector<uint8_t> &Data);
  std::vector<uint8_t> Path(const std::string &Text);
  std::vector<std::string> Leaks() { return P.LeakReport(P.TestImageHandle()); }
  // Pages still held by the test image.
  std::vector<std::string> Pages() { return P.PageReport(P.TestImageHandle()); }

  host::Platform P;
  std::filesystem::path Scratch;
};

// tftpd-hpa serving Dir on 127.0.0.1 at a free port; Extra are further
// arguments ("-r", "tsize" to refuse the size option). Stopped on
// destruction. Started() is false (Why says why) when it cannot run.
class TftpServer {
 public:
  TftpServer(const std::filesystem::path &Dir, const std::vector<std::string> &Extra = {});
  ~TftpServer();
  bool Started() const { return Pid > 0; }
  uint16_t Port() const { return ServerPort; }
  std::string Why;

 private:
  pid_t Pid = -1;
  uint16_t ServerPort = 0;
};

std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed = 1);
std::vector<uint8_t> ReadHostFile(const std::filesystem::path &File);
// Runs a shell command; its exit status.
int RunCommand(const std::string &Command);
inline EFI_DEVICE_PATH_PROTOCOL *AsPath(std::vector<uint8_t> &Bytes) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data()); }
inline uint8_t *AtAddress(EFI_PHYSICAL_ADDRESS A) { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(A)); }
