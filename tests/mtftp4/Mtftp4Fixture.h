// Shared set-up of the MTFTPv4 tests: a platform, the UDPv4 double on a
// controller (over loopback sockets, or scripted), the MTFTPv4 driver
// loaded as an image of its own, and helpers for children, reads and the
// real TFTP servers (tftpd-hpa, atftpd) the loopback tests start.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/uefi/Protocol/Mtftp4.h"
#include "platform/core/Platform.h"
#include "tests/mtftp4/HostUdp4.h"

namespace mtftp4test {

// A TFTP server process on 127.0.0.1 serving Dir; killed on destruction.
struct ServerProcess {
  pid_t Pid = -1;
  uint16_t Port = 0;
  std::string Dir;
  ~ServerProcess();
};

// A fresh world-readable folder for a server (removed by the caller's
// ServerProcess or TempDir).
std::string MakeTempDir(const std::string &Tag);
void WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes);
std::vector<uint8_t> Pattern(size_t Size, uint32_t Seed = 1);
// Starts a server; nullptr with *Why set when the machine cannot run it.
std::unique_ptr<ServerProcess> StartTftpdHpa(const std::string &Dir, const std::vector<std::string> &Extra, std::string *Why);
// atftpd conflicts with tftpd-hpa as a Debian package: its binary comes
// from scripts/fetch-atftpd (installed, or taken out of the package); ""
// when there is none.
std::string AtftpdBinary();
std::unique_ptr<ServerProcess> StartAtftpd(const std::string &Dir, const std::vector<std::string> &Extra, std::string *Why);

// Options a test hands to a request, kept alive with it.
struct Options {
  std::vector<std::string> Names, Values;
  std::vector<EFI_MTFTP4_OPTION> List;
  Options &Add(const std::string &Name, const std::string &Value);
  EFI_MTFTP4_OPTION *Data();
  UINT32 Count() const { return UINT32(List.size()); }
};

// What a read saw through its callbacks.
struct ReadLog {
  std::vector<std::vector<uint8_t>> Packets;  // every packet given to CheckPacket
  unsigned Timeouts = 0;
  EFI_STATUS CheckAnswer = EFI_SUCCESS;     // what CheckPacket returns
  EFI_STATUS TimeoutAnswer = EFI_SUCCESS;
  bool KeepPackets = true;
  uint64_t DataPackets = 0;
  uint32_t LargestData = 0;
  std::string ErrorText;                    // of an ERROR packet
  uint16_t ErrorCode = 0;
};

class Mtftp4Test : public ::testing::Test {
 protected:
  void TearDown() override;

  // RealTime for servers on loopback; Scripted for the in-test server.
  void StartAll(bool RealTime, bool Scripted);
  EFI_MTFTP4_PROTOCOL *NewChild(EFI_HANDLE *Handle = nullptr);
  EFI_STATUS DestroyChild(EFI_HANDLE Handle);
  // Static loopback configuration towards Port.
  EFI_STATUS Configure(EFI_MTFTP4_PROTOCOL *M, uint16_t Port, uint16_t TryCount = 3, uint16_t Timeout = 2);
  // A blocking read into Buffer (resized to the result on success).
  EFI_STATUS Read(EFI_MTFTP4_PROTOCOL *M, const std::string &File, std::vector<uint8_t> &Buffer, Options *Opts = nullptr,
                  ReadLog *Log = nullptr, uint64_t *Size = nullptr);
  EFI_MTFTP4_TOKEN MakeToken(const std::string &File, std::vector<uint8_t> &Buffer, Options *Opts, ReadLog *Log);

  std::unique_ptr<host::Platform> P;
  EFI_BOOT_SERVICES *Bs = nullptr;
  std::unique_ptr<HostUdp4> Udp;
  EFI_HANDLE Image = nullptr;
  std::vector<EFI_HANDLE> Children;
  std::vector<std::string> Names;  // file names handed to tokens
};

}  // namespace mtftp4test
