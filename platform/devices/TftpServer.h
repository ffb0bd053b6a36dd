// An in-process TFTP server on a virtual wire: a scripted peer (it answers
// ARP for its own address) that serves the files of a folder, read only.
// RFC 1350 transfers with the option extension (RFC 2347): blksize (RFC
// 2348, 8 to 65464), tsize and timeout (RFC 2349) and windowsize (RFC
// 7440). A request gets its own server port (the transfer ID); packets from
// another port or address get ERROR 5 and leave the transfer alone; a
// duplicate ACK in lock-step is ignored (no Sorcerer's Apprentice storm);
// a timer resends what is not acknowledged. Large blocks leave in IPv4
// fragments. Host C++.
//
//   host::TftpServer Tftp(P, Wire, {.Root = "/srv/tftp"});
//   ... a client reads 10.0.0.3:69 ...
//   EXPECT_EQ(Tftp.TransfersDone(), 1u);
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/core/Platform.h"
#include "platform/devices/ScriptedPeer.h"
#include "platform/devices/VirtualWire.h"

namespace host {

struct TftpServerConfig {
  MacAddress Mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0xFD};
  Ipv4Address Address = {10, 0, 0, 3};
  std::string Root;                // the folder served
  bool Options = true;             // false: options are ignored (an RFC 1350 server)
  std::set<std::string> Refused;   // option names never accepted ("tsize", ...)
  uint32_t MaxBlockSize = 65464;
  uint32_t MaxWindowSize = 64;
  uint32_t TimeoutMs = 1000;       // until a client's "timeout" option says otherwise
  unsigned Retries = 5;
};

class TftpServer {
 public:
  TftpServer(Platform &P, VirtualWire &Wire, const TftpServerConfig &Config);
  ~TftpServer();
  TftpServer(const TftpServer &) = delete;
  TftpServer &operator=(const TftpServer &) = delete;

  ScriptedPeer &Peer() { return Host; }
  const TftpServerConfig &Config() const { return Settings; }
  // Files asked for, in order; transfers completed; DATA packets sent
  // (resent ones included) and resent; ERROR packets sent.
  const std::vector<std::string> &Requests() const { return Asked; }
  unsigned TransfersDone() const { return Done; }
  uint64_t BlocksSent() const { return Blocks; }
  uint64_t Resent() const { return Resends; }
  unsigned ErrorsSent() const { return Errors; }
  // The options of the last OACK ("blksize" -> "1468"); empty when none.
  const std::map<std::string, std::string> &LastOack() const { return Oacked; }

 private:
  struct Session {
    Ipv4Address ClientIp{};
    MacAddress ClientMac{};
    uint16_t ClientPort = 0;
    uint16_t ServerPort = 0;
    std::vector<uint8_t> Data;
    uint32_t BlockSize = 512;
    uint32_t Window = 1;
    uint32_t TimeoutMs = 1000;
    uint64_t Blocks = 1;           // blocks in the file (the last one short)
    uint64_t Acked = 0;            // blocks acknowledged
    uint64_t Sent = 0;             // highest block sent
    std::vector<uint8_t> Oack;     // waiting for ACK 0 when not empty
    uint64_t LastSendMs = 0;
    unsigned Tries = 0;
  };
  bool OnFrame(const Frame &F);
  void OnRequest(const MacAddress &Mac, const Ipv4Address &Ip, uint16_t Port, const uint8_t *Packet, size_t Length);
  void OnAck(Session &S, uint16_t Block);
  void SendWindow(Session &S, uint64_t From);
  void SendBlock(Session &S, uint64_t Block);
  void SendError(const MacAddress &Mac, const Ipv4Address &Ip, uint16_t ServerPort, uint16_t ClientPort, uint16_t Code,
                 const std::string &Text);
  void SendUdp(const MacAddress &Mac, const Ipv4Address &Ip, uint16_t ServerPort, uint16_t ClientPort,
               const std::vector<uint8_t> &Payload);
  static void EFIAPI TimerNotify(EFI_EVENT Event, VOID *Context);
  void OnTimer();

  Platform &P;
  TftpServerConfig Settings;
  ScriptedPeer Host;
  EFI_EVENT Timer = nullptr;
  std::map<uint64_t, Session> Sessions;  // by client address, client port and server port
  uint16_t NextPort = 50000;
  uint16_t IpId = 0;
  std::vector<std::string> Asked;
  std::map<std::string, std::string> Oacked;
  unsigned Done = 0, Errors = 0;
  uint64_t Blocks = 0, Resends = 0;
};

}  // namespace host
