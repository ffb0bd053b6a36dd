// A TFTP read over host UDP sockets (RFC 1350, with the option extension
// of RFC 2347 and the blksize, timeout and tsize options of RFC 2348 and
// 2349): the transfer behind the MTFTPv4 stand-in. Host C++.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/uefi/UefiBaseType.h"

namespace host {

struct TftpReadRequest {
  std::array<uint8_t, 4> Server = {127, 0, 0, 1};
  uint16_t Port = 69;
  std::string File;
  std::string Mode = "octet";
  std::vector<std::pair<std::string, std::string>> Options;
  unsigned TryCount = 6;
  unsigned TimeoutSeconds = 4;
  // Stop after the server's first reply (an option acknowledgement is
  // kept in FirstReply; a server that answers with data gives
  // EFI_UNSUPPORTED).
  bool InfoOnly = false;
  uint8_t *Buffer = nullptr;  // may be null with BufferSize 0
  uint64_t BufferSize = 0;
  // Called for every packet received from the server; false aborts.
  std::function<bool(const uint8_t *Packet, size_t Length)> OnPacket;
};

struct TftpReadResult {
  EFI_STATUS Status = EFI_SUCCESS;
  uint64_t Received = 0;               // data bytes
  std::vector<uint8_t> FirstReply;     // InfoOnly: the option acknowledgement
  uint16_t ErrorCode = 0;              // EFI_TFTP_ERROR: the server's
  std::string ErrorMessage;
};

// EFI_SUCCESS, EFI_BUFFER_TOO_SMALL (more data than BufferSize; the
// server is told), EFI_TFTP_ERROR (the server's error packet),
// EFI_TIMEOUT, EFI_ABORTED (OnPacket), EFI_PROTOCOL_ERROR (an option
// acknowledgement with options not asked for or values out of range),
// EFI_UNSUPPORTED (InfoOnly and no options acknowledged), EFI_DEVICE_ERROR
// (no socket).
TftpReadResult TftpRead(const TftpReadRequest &Request);

// The name/value pairs of an option acknowledgement packet (opcode
// included); false when it is not one or is malformed.
bool ParseOack(const uint8_t *Packet, size_t Length, std::vector<std::pair<size_t, size_t>> &Offsets);

}  // namespace host
