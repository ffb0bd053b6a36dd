/*
 * Serves files read-only over TFTP from a scripted peer on the virtual wire. A request to port 69
 * loads the whole file into a session with a server port of its own; from then on the client's
 * ACKs drive the transfer, and a periodic timer resends or drops sessions that have gone quiet.
 * Sessions are keyed by client address and both ports, and the session's block counters are shared
 * by the ACK, timer and sending code. A session with accepted options first sends an OACK and
 * holds back data until block 0 is acknowledged.
 */
#include "platform/devices/TftpServer.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>

#include "platform/devices/Ipv4Packet.h"

namespace host {

namespace {

constexpr uint16_t kRrq = 1, kWrq = 2, kData = 3, kAck = 4, kError = 5, kOack = 6;
constexpr uint32_t kMinBlockSize = 8, kMaxBlockSize = 65464;

uint64_t SessionKey(const Ipv4Address &Ip, uint16_t ClientPort, uint16_t ServerPort) {
  uint32_t A = uint32_t(Ip[0]) << 24 | uint32_t(Ip[1]) << 16 | uint32_t(Ip[2]) << 8 | Ip[3];
  return uint64_t(A) << 32 | uint64_t(ClientPort) << 16 | ServerPort;
}

std::string Lower(std::string S) {
  // The cast matters because tolower is undefined for negative char values other than EOF.
  for (char &C : S) C = char(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

// The NUL-terminated strings of a request after its opcode; false when
// one is not terminated.
bool SplitStrings(const uint8_t *P, size_t Length, std::vector<std::string> &Out) {
  // Starts behind the two opcode bytes. Empty strings are kept, so names and values stay paired; a
  // bare opcode yields no strings and still succeeds.
  size_t At = 2;
  while (At < Length) {
    const uint8_t *End = static_cast<const uint8_t *>(std::memchr(P + At, 0, Length - At));
    if (End == nullptr) return false;
    Out.emplace_back(reinterpret_cast<const char *>(P + At), size_t(End - (P + At)));
    At = size_t(End - P) + 1;
  }
  return true;
}

// A decimal option value in [Low, High]; false otherwise.
bool OptionNumber(const std::string &Text, uint64_t Low, uint64_t High, uint64_t &Value) {
  // At most 12 digits keeps the value below 10^12, so the multiplication below cannot overflow.
  if (Text.empty() || Text.size() > 12) return false;
  Value = 0;
  for (char C : Text) {
    if (C < '0' || C > '9') return false;
    Value = Value * 10 + uint64_t(C - '0');
  }
  return Value >= Low && Value <= High;
}

// A file name inside the root: no parent components, no leading slash.
bool SafeName(const std::string &Name, std::string &Relative) {
  // Leading slashes are stripped, not refused: "/boot/a.efi" becomes "boot/a.efi". Components are
  // then compared whole, so "a/../b" fails while "a..b" passes; a name of slashes alone fails as
  // empty.
  size_t Start = Name.find_first_not_of('/');
  Relative = Start == std::string::npos ? "" : Name.substr(Start);
  if (Relative.empty()) return false;
  size_t At = 0;
  while (At <= Relative.size()) {
    size_t Slash = Relative.find('/', At);
    std::string Part = Relative.substr(At, Slash == std::string::npos ? std::string::npos : Slash - At);
    if (Part == "..") return false;
    if (Slash == std::string::npos) break;
    At = Slash + 1;
  }
  return true;
}

}  // namespace

TftpServer::TftpServer(Platform &Platform, VirtualWire &Wire, const TftpServerConfig &Config)
    : P(Platform), Settings(Config), Host(Wire, Config.Mac, Config.Address) {
  // The handler runs before the peer's own processing, and its result decides whether the peer
  // still sees the frame. That is how ARP for the server's address gets answered.
  Host.SetHandler([this](ScriptedPeer &, const Frame &F) { return OnFrame(F); });
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  if (!EFI_ERROR(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TimerNotify, this, &Timer))) {
    Bs->SetTimer(Timer, TimerPeriodic, 100 * 10000);  // 100 ms
  }
}

TftpServer::~TftpServer() {
  if (Timer != nullptr) P.BootServices()->CloseEvent(Timer);
}

void EFIAPI TftpServer::TimerNotify(EFI_EVENT, VOID *Context) { static_cast<TftpServer *>(Context)->OnTimer(); }

// Runs on each timer tick, so a timeout is noticed up to one tick late. LastSendMs is refreshed on
// every resend, which spaces the tries a full timeout apart.
void TftpServer::OnTimer() {
  uint64_t Now = P.NowMilliseconds();
  for (auto It = Sessions.begin(); It != Sessions.end();) {
    Session &S = It->second;
    if (Now - S.LastSendMs < S.TimeoutMs) {
      ++It;
      continue;
    }
    // With Retries at 3, three timeouts in a row resend and the fourth drops the session. An ACK
    // that makes progress resets the count. Erase returns the next iterator, which keeps the loop
    // valid.
    if (++S.Tries > Settings.Retries) {
      It = Sessions.erase(It);  // the client is gone
      continue;
    }
    Resends++;
    // A stored OACK means the client has not confirmed the options yet, so it is resent in place
    // of data.
    if (!S.Oack.empty()) {
      SendUdp(S.ClientMac, S.ClientIp, S.ServerPort, S.ClientPort, S.Oack);
      S.LastSendMs = Now;
    } else {
      SendWindow(S, S.Acked + 1);
    }
    ++It;
  }
}

bool TftpServer::OnFrame(const Frame &F) {
  auto Eth = ParseEthernet(F);
  if (!Eth || Eth->EtherType != kEtherTypeIpv4) return false;  // ARP: the peer answers
  auto Udp = ParseUdpPacket(Eth->Payload);
  // IPv4 frames count as handled even when ignored; fewer than two payload bytes cannot hold an
  // opcode.
  if (!Udp || Udp->Dst != Settings.Address || Udp->Payload.size() < 2) return true;
  const uint8_t *Packet = Udp->Payload.data();
  size_t Length = Udp->Payload.size();
  if (Udp->DstPort == 69) {
    OnRequest(Eth->Source, Udp->Src, Udp->SrcPort, Packet, Length);
    return true;
  }
  auto It = Sessions.find(SessionKey(Udp->Src, Udp->SrcPort, Udp->DstPort));
  if (It == Sessions.end()) {
    // Another transfer ID: told so, the transfer it may be aimed at goes on.
    SendError(Eth->Source, Udp->Src, Udp->DstPort, Udp->SrcPort, 5, "Unknown transfer ID");
    return true;
  }
  uint16_t Opcode = Be16(Packet);
  if (Opcode == kAck && Length >= 4) {
    // OnAck may erase this session, so the iterator must not be used after the call.
    OnAck(It->second, Be16(Packet + 2));
  } else if (Opcode == kError) {
    Sessions.erase(It);  // the client gave up
  }
  return true;
}

void TftpServer::OnRequest(const MacAddress &Mac, const Ipv4Address &Ip, uint16_t Port, const uint8_t *Packet,
                           size_t Length) {
  // Each request uses up a port, even a refused one, and its errors are sent from that port too.
  // After 65000 the numbers start again at 50000.
  uint16_t ServerPort = NextPort;
  NextPort = NextPort == 65000 ? 50000 : uint16_t(NextPort + 1);
  uint16_t Opcode = Be16(Packet);
  if (Opcode == kWrq) {
    SendError(Mac, Ip, ServerPort, Port, 2, "Access violation: the server is read only");
    return;
  }
  std::vector<std::string> Strings;
  // File name and mode come first, then option name and value pairs, so a valid count is even: 2
  // without options, 4 with one.
  if (Opcode != kRrq || !SplitStrings(Packet, Length, Strings) || Strings.size() < 2 || Strings.size() % 2 != 0) {
    SendError(Mac, Ip, ServerPort, Port, 4, "Illegal TFTP operation");
    return;
  }
  // Recorded before the mode and name checks, so refused and missing files are listed as well.
  Asked.push_back(Strings[0]);
  std::string Mode = Lower(Strings[1]);
  if (Mode != "octet" && Mode != "netascii") {
    SendError(Mac, Ip, ServerPort, Port, 4, "Illegal TFTP operation: mode " + Strings[1]);
    return;
  }
  std::string Relative;
  if (!SafeName(Strings[0], Relative)) {
    SendError(Mac, Ip, ServerPort, Port, 2, "Access violation");
    return;
  }
  std::ifstream In(Settings.Root + "/" + Relative, std::ios::binary);
  if (!In) {
    SendError(Mac, Ip, ServerPort, Port, 1, "File not found");
    return;
  }
  Session S;
  S.ClientIp = Ip;
  S.ClientMac = Mac;
  S.ClientPort = Port;
  S.ServerPort = ServerPort;
  S.TimeoutMs = Settings.TimeoutMs;
  In.seekg(0, std::ios::end);
  std::streamoff Size = In.tellg();
  In.seekg(0, std::ios::beg);
  S.Data.resize(Size > 0 ? size_t(Size) : 0);
  if (Size > 0 && !In.read(reinterpret_cast<char *>(S.Data.data()), Size)) {
    SendError(Mac, Ip, ServerPort, Port, 0, "Read error");
    return;
  }

  // Options: each one the server takes goes into the OACK; the others are
  // left out, which the client reads as refused.
  std::vector<std::pair<std::string, std::string>> Accepted;
  for (size_t I = 2; Settings.Options && I + 1 < Strings.size(); I += 2) {
    std::string Name = Lower(Strings[I]);
    if (Settings.Refused.count(Name) != 0) continue;
    uint64_t Value = 0;
    if (Name == "blksize" && OptionNumber(Strings[I + 1], kMinBlockSize, kMaxBlockSize, Value)) {
      // The answer may be lower than the request: asking for 8192 with a maximum of 1468 yields
      // 1468, and the block count below is computed from the reduced size.
      S.BlockSize = uint32_t(std::min<uint64_t>(Value, Settings.MaxBlockSize));
      Accepted.push_back({Name, std::to_string(S.BlockSize)});
    } else if (Name == "tsize" && OptionNumber(Strings[I + 1], 0, UINT64_MAX / 10, Value)) {
      // The client's number only has to parse; the reply carries the real file size.
      Accepted.push_back({Name, std::to_string(S.Data.size())});
    } else if (Name == "timeout" && OptionNumber(Strings[I + 1], 1, 255, Value)) {
      S.TimeoutMs = uint32_t(Value * 1000);
      Accepted.push_back({Name, Strings[I + 1]});
    } else if (Name == "windowsize" && OptionNumber(Strings[I + 1], 1, 65535, Value)) {
      // The inner max keeps the window at 1 or more even if the setting is 0; a zero window would
      // never send a block.
      S.Window = uint32_t(std::min<uint64_t>(Value, std::max<uint32_t>(Settings.MaxWindowSize, 1)));
      Accepted.push_back({Name, std::to_string(S.Window)});
    }
  }
  // A transfer ends with a block shorter than the block size, hence the extra one. With 512-byte
  // blocks, 1000 bytes take 2 blocks, 1024 take 3 with the last empty, and an empty file takes 1.
  S.Blocks = S.Data.size() / S.BlockSize + 1;
  Oacked.clear();
  if (!Accepted.empty()) {
    S.Oack = {0, uint8_t(kOack)};
    for (auto &[Name, Value] : Accepted) {
      Oacked[Name] = Value;
      S.Oack.insert(S.Oack.end(), Name.begin(), Name.end());
      S.Oack.push_back(0);
      S.Oack.insert(S.Oack.end(), Value.begin(), Value.end());
      S.Oack.push_back(0);
    }
  }
  auto [It, Inserted] = Sessions.insert_or_assign(SessionKey(Ip, Port, ServerPort), std::move(S));
  // S has been moved from, so everything after this works on the stored session.
  Session &Live = It->second;
  if (!Live.Oack.empty()) {
    SendUdp(Mac, Ip, ServerPort, Port, Live.Oack);
    Live.LastSendMs = P.NowMilliseconds();
  } else {
    SendWindow(Live, 1);
  }
}

void TftpServer::OnAck(Session &S, uint16_t Block) {
  if (!S.Oack.empty()) {
    // Only an ACK of block 0 confirms the OACK. Clearing it switches the session, and the timer's
    // resends, over to data.
    if (Block != 0) return;
    S.Oack.clear();
    S.Tries = 0;
    SendWindow(S, 1);
    return;
  }
  // The 16-bit number names the block in (Acked - 65535, Acked + 65535]:
  // the one closest above what is acknowledged, within what was sent.
  uint64_t Named = S.Acked + uint16_t(Block - uint16_t(S.Acked));
  // With Acked at 65530 and Sent at 65540, ACK 4 is 10 ahead and names block 65540. A late ACK
  // 65529 wraps to 65535 ahead, names 131065 and is dropped here.
  if (Named > S.Sent) return;  // stale (before the window) or never sent
  if (Named == S.Acked) {
    // A duplicate: in lock-step it is ignored (the timer resends); with a
    // window it says the blocks after it were lost.
    if (S.Window > 1 && S.Sent > S.Acked) SendWindow(S, S.Acked + 1);
    return;
  }
  S.Acked = Named;
  S.Tries = 0;
  // The erase destroys the session S refers to, so nothing may touch S afterwards.
  if (S.Acked >= S.Blocks) {
    Done++;
    Sessions.erase(SessionKey(S.ClientIp, S.ClientPort, S.ServerPort));
    return;
  }
  // The next window starts after the block acknowledged; a short ACK (not
  // the window's last block) resends from there.
  if (S.Acked == S.Sent || S.Window == 1) SendWindow(S, S.Acked + 1);
  else if (S.Acked < S.Sent) SendWindow(S, S.Acked + 1);
}

// The window's end is counted from Acked, not From, and cut at the last block: Acked 4, Window 4
// and Blocks 6 sends 5 and 6. Stamping the time here restarts the timeout for new windows and
// resends alike.
void TftpServer::SendWindow(Session &S, uint64_t From) {
  uint64_t Last = std::min(S.Acked + S.Window, S.Blocks);
  for (uint64_t Block = From; Block <= Last; Block++) SendBlock(S, Block);
  S.LastSendMs = P.NowMilliseconds();
}

void TftpServer::SendBlock(Session &S, uint64_t Block) {
  // Blocks count from 1, so block 3 of 512 bytes starts at offset 1024. The full 64-bit number
  // sets the offset, while the packet carries its low 16 bits: block 65536 goes out as 0.
  size_t Offset = size_t((Block - 1) * S.BlockSize);
  size_t Length = Offset >= S.Data.size() ? 0 : std::min<size_t>(S.BlockSize, S.Data.size() - Offset);
  std::vector<uint8_t> Packet(4 + Length);
  PutBe16(Packet.data(), kData);
  PutBe16(Packet.data() + 2, uint16_t(Block));
  if (Length != 0) std::memcpy(Packet.data() + 4, S.Data.data() + Offset, Length);
  SendUdp(S.ClientMac, S.ClientIp, S.ServerPort, S.ClientPort, Packet);
  // A resend of earlier blocks must not lower Sent, or OnAck would reject ACKs for later blocks
  // already on the wire.
  S.Sent = std::max(S.Sent, Block);
  Blocks++;
}

void TftpServer::SendError(const MacAddress &Mac, const Ipv4Address &Ip, uint16_t ServerPort, uint16_t ClientPort, uint16_t Code,
                           const std::string &Text) {
  std::vector<uint8_t> Packet(4);
  PutBe16(Packet.data(), kError);
  PutBe16(Packet.data() + 2, Code);
  Packet.insert(Packet.end(), Text.begin(), Text.end());
  Packet.push_back(0);
  SendUdp(Mac, Ip, ServerPort, ClientPort, Packet);
  Errors++;
}

void TftpServer::SendUdp(const MacAddress &Mac, const Ipv4Address &Ip, uint16_t ServerPort, uint16_t ClientPort,
                         const std::vector<uint8_t> &Payload) {
  // A block can be larger than one Ethernet frame, so the datagram may leave as several IPv4
  // fragments. The ID is advanced once per datagram, which lets the receiver tell which fragments
  // belong together.
  for (const auto &Piece : FragmentIpv4(BuildUdpPacket(Settings.Address, Ip, ServerPort, ClientPort, Payload, ++IpId))) {
    Host.SendEthernet(Mac, kEtherTypeIpv4, Piece);
  }
}

}  // namespace host
