// TFTP read over host UDP sockets.
#include "platform/netboot/TftpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <strings.h>

namespace host {
namespace {

// Performs one TFTP read over a UDP socket, in lock step: the request goes out, then each accepted
// block is copied to the caller's buffer and acknowledged before the next is awaited. The last
// packet that moves the transfer forward is kept, so a silent server can be sent it again until
// the tries run out. An option acknowledgement may come before the first block and change the
// block size; its parser yields offsets into the packet, not copies. Refusals and local failures
// end the loop with a status, mostly after an error packet to the server.
constexpr uint16_t kRrq = 1, kData = 3, kAck = 4, kError = 5, kOack = 6;
constexpr size_t kDefaultBlock = 512;
constexpr size_t kMaxBlock = 65464;
constexpr size_t kMaxRequest = 512;

// TFTP header fields are big-endian: block 258 goes out as bytes 1, 2.
void Put16(std::vector<uint8_t> &P, uint16_t V) {
  P.push_back(uint8_t(V >> 8));
  P.push_back(uint8_t(V));
}
uint16_t Get16(const uint8_t *P) { return uint16_t((P[0] << 8) | P[1]); }

struct Socket {
  int Fd = -1;
  ~Socket() {
    if (Fd >= 0) close(Fd);
  }
};

// The result of sendto is ignored; a lost request or acknowledgement is made good by the resend on
// timeout in TftpRead.
void SendTo(int Fd, const std::vector<uint8_t> &Packet, const sockaddr_in &To) {
  sendto(Fd, Packet.data(), Packet.size(), 0, reinterpret_cast<const sockaddr *>(&To), sizeof(To));
}

void SendError(int Fd, const sockaddr_in &To, uint16_t Code, const char *Message) {
  std::vector<uint8_t> P;
  Put16(P, kError);
  Put16(P, Code);
  P.insert(P.end(), Message, Message + std::strlen(Message) + 1);
  SendTo(Fd, P, To);
}

bool ParseUnsigned(const std::string &Text, uint64_t &Value) {
  // Nineteen digits at most reach 9999999999999999999, below 2^64, so the multiplication below
  // cannot overflow.
  if (Text.empty() || Text.size() > 19) return false;
  Value = 0;
  for (char C : Text) {
    if (C < '0' || C > '9') return false;
    Value = Value * 10 + uint64_t(C - '0');
  }
  return true;
}

}  // namespace

// Records where each name and value starts. For opcode 6, "blksize" and "1428", both
// NUL-terminated, Length is 15 and the pair is (2, 10). On false, Offsets may still hold the pairs
// found before the malformed one.
bool ParseOack(const uint8_t *Packet, size_t Length, std::vector<std::pair<size_t, size_t>> &Offsets) {
  Offsets.clear();
  if (Packet == nullptr || Length < 2 || Get16(Packet) != kOack) return false;
  size_t At = 2;
  while (At < Length) {
    const void *NameEnd = std::memchr(Packet + At, 0, Length - At);
    if (NameEnd == nullptr) return false;
    size_t ValueAt = size_t(static_cast<const uint8_t *>(NameEnd) - Packet) + 1;
    // A name with no bytes after it has no value; stopping here also keeps Length - ValueAt from
    // wrapping.
    if (ValueAt >= Length) return false;
    const void *ValueEnd = std::memchr(Packet + ValueAt, 0, Length - ValueAt);
    if (ValueEnd == nullptr) return false;
    Offsets.emplace_back(At, ValueAt);
    At = size_t(static_cast<const uint8_t *>(ValueEnd) - Packet) + 1;
  }
  return true;
}

TftpReadResult TftpRead(const TftpReadRequest &Request) {
  TftpReadResult Result;
  std::vector<uint8_t> Rrq;
  Put16(Rrq, kRrq);
  Rrq.insert(Rrq.end(), Request.File.begin(), Request.File.end());
  Rrq.push_back(0);
  Rrq.insert(Rrq.end(), Request.Mode.begin(), Request.Mode.end());
  Rrq.push_back(0);
  // Asking for another size does not change this; only an acknowledged blksize does.
  size_t BlockSize = kDefaultBlock;
  for (const auto &[Name, Value] : Request.Options) {
    Rrq.insert(Rrq.end(), Name.begin(), Name.end());
    Rrq.push_back(0);
    Rrq.insert(Rrq.end(), Value.begin(), Value.end());
    Rrq.push_back(0);
  }
  // Checked once the request is built, as the limit covers name, mode and options together. An
  // embedded NUL would end the name early on the wire.
  if (Request.File.empty() || Request.File.find('\0') != std::string::npos || Rrq.size() > kMaxRequest) {
    Result.Status = EFI_INVALID_PARAMETER;
    return Result;
  }

  Socket S;
  S.Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (S.Fd < 0) {
    Result.Status = EFI_DEVICE_ERROR;
    return Result;
  }
  sockaddr_in Server{};
  Server.sin_family = AF_INET;
  Server.sin_port = htons(Request.Port);
  std::memcpy(&Server.sin_addr, Request.Server.data(), 4);
  sockaddr_in Peer = Server;  // the server's transfer identifier once known
  bool PeerKnown = false;

  std::vector<uint8_t> LastSent = Rrq;
  SendTo(S.Fd, LastSent, Server);
  // Counts sends, the first included: a TryCount of 3 means one send and two resends.
  unsigned Tries = 1;
  unsigned TryCount = Request.TryCount == 0 ? 1 : Request.TryCount;
  int TimeoutMs = int((Request.TimeoutSeconds == 0 ? 1 : Request.TimeoutSeconds) * 1000);
  uint16_t Expected = 1;
  uint64_t Received = 0;
  bool First = true;
  // Room for the largest block and its header, plus 16 bytes, so that an overlong datagram still
  // shows a length above the block size instead of being cut to a valid one.
  std::vector<uint8_t> Packet(kMaxBlock + 4 + 16);
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);

  for (;;) {
    // Time left is measured from a fixed deadline, so ignored packets do not prolong the wait.
    int Left = int(std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count());
    pollfd Fd{S.Fd, POLLIN, 0};
    int Ready = Left > 0 ? poll(&Fd, 1, Left) : 0;
    if (Ready <= 0) {
      if (Tries >= TryCount) {
        Result.Status = EFI_TIMEOUT;
        return Result;
      }
      Tries++;
      SendTo(S.Fd, LastSent, PeerKnown ? Peer : Server);
      Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
      continue;
    }
    sockaddr_in From{};
    socklen_t FromLength = sizeof(From);
    ssize_t Got = recvfrom(S.Fd, Packet.data(), Packet.size(), 0, reinterpret_cast<sockaddr *>(&From), &FromLength);
    if (Got < 0) continue;
    // Only the address is compared, since a TFTP server answers from a port of its own choosing;
    // the first reply fixes that port.
    if (From.sin_addr.s_addr != Server.sin_addr.s_addr) continue;
    if (!PeerKnown) {
      Peer = From;
      PeerKnown = true;
    } else if (From.sin_port != Peer.sin_port) {
      // A stranger's port gets an error, but the transfer with the known peer goes on.
      SendError(S.Fd, From, 5, "Unknown transfer ID");
      continue;
    }
    size_t Length = size_t(Got);
    // The reads at offset 2 and Length - 4 below rely on this minimum.
    if (Length < 4) continue;
    uint16_t Op = Get16(Packet.data());
    // The callback sees errors, option acknowledgements and repeated blocks too, before they are
    // interpreted.
    if (Request.OnPacket && !Request.OnPacket(Packet.data(), Length)) {
      SendError(S.Fd, Peer, 0, "Aborted");
      Result.Status = EFI_ABORTED;
      return Result;
    }
    if (Op == kError) {
      Result.ErrorCode = Get16(Packet.data() + 2);
      const char *Text = reinterpret_cast<const char *>(Packet.data() + 4);
      Result.ErrorMessage.assign(Text, strnlen(Text, Length - 4));
      Result.Status = EFI_TFTP_ERROR;
      return Result;
    }
    // A repeated option acknowledgement fails this test and is dropped further down; if ACK 0 was
    // lost, the timeout resends it.
    if (Op == kOack && First) {
      First = false;
      std::vector<std::pair<size_t, size_t>> Offsets;
      bool Valid = ParseOack(Packet.data(), Length, Offsets);
      for (const auto &[NameAt, ValueAt] : Offsets) {
        std::string Name(reinterpret_cast<const char *>(Packet.data() + NameAt));
        std::string Value(reinterpret_cast<const char *>(Packet.data() + ValueAt));
        bool Asked = false;
        std::string AskedValue;
        for (const auto &[N, V] : Request.Options)
          if (strcasecmp(N.c_str(), Name.c_str()) == 0) {
            Asked = true;
            AskedValue = V;
          }
        uint64_t Number = 0;
        if (!Asked || !ParseUnsigned(Value, Number)) {
          Valid = false;
        } else if (strcasecmp(Name.c_str(), "blksize") == 0) {
          uint64_t Limit = 0;
          // The server may lower the size but not raise it: with 1428 asked, 1024 is accepted and
          // 2048 refused.
          if (Number < 8 || !ParseUnsigned(AskedValue, Limit) || Number > Limit || Number > kMaxBlock) Valid = false;
          else BlockSize = size_t(Number);
        }
      }
      if (!Valid) {
        SendError(S.Fd, Peer, 8, "Bad option acknowledgement");
        Result.Status = EFI_PROTOCOL_ERROR;
        return Result;
      }
      if (Request.InfoOnly) {
        Result.FirstReply.assign(Packet.begin(), Packet.begin() + long(Length));
        SendError(S.Fd, Peer, 0, "Size query only");
        return Result;
      }
      LastSent.clear();
      // Block number 0 accepts the options and lets the server send block 1.
      Put16(LastSent, kAck);
      Put16(LastSent, 0);
      SendTo(S.Fd, LastSent, Peer);
      Tries = 1;
      Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
      continue;
    }
    if (Op != kData) continue;
    // Data in place of an option acknowledgement means the server ignored the options, so there is
    // no reply to report.
    if (Request.InfoOnly) {
      SendError(S.Fd, Peer, 8, "Options not supported");
      Result.Status = EFI_UNSUPPORTED;
      return Result;
    }
    First = false;
    uint16_t Block = Get16(Packet.data() + 2);
    size_t DataLength = Length - 4;
    // With block 5 expected, another block 4 brings the same acknowledgement again, and its data
    // is not stored twice.
    if (Block == uint16_t(Expected - 1)) {
      SendTo(S.Fd, LastSent, Peer);  // our acknowledgement was lost
      continue;
    }
    if (Block != Expected || DataLength > BlockSize) continue;
    // Received never exceeds BufferSize, so the subtraction cannot wrap. A null buffer is accepted
    // as long as no data arrives.
    if (DataLength > Request.BufferSize - Received || (DataLength != 0 && Request.Buffer == nullptr)) {
      SendError(S.Fd, Peer, 3, "File larger than the buffer");
      Result.Received = Received;
      Result.Status = EFI_BUFFER_TOO_SMALL;
      return Result;
    }
    if (DataLength != 0) std::memcpy(Request.Buffer + Received, Packet.data() + 4, DataLength);
    Received += DataLength;
    LastSent.clear();
    Put16(LastSent, kAck);
    Put16(LastSent, Block);
    SendTo(S.Fd, LastSent, Peer);
    // After 65535 comes 0; Received is 64 bits wide and keeps the true offset.
    Expected = uint16_t(Expected + 1);  // block numbers roll over
    Tries = 1;
    Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    // A short block ends the file. With 512-byte blocks, a 1024-byte file ends with an empty third
    // block.
    if (DataLength < BlockSize) {
      Result.Received = Received;
      return Result;
    }
  }
}

}  // namespace host
