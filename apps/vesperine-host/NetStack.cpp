// vesperine-host's own network stack under --nic tap:/wire (NetStack.h).
#include "apps/vesperine-host/NetStack.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "platform/devices/DhcpServer.h"
#include "platform/devices/HostLinks.h"
#include "platform/devices/LinkDrivers.h"
#include "platform/devices/NetworkController.h"
#include "platform/devices/TftpServer.h"
#include "platform/devices/VirtualWire.h"

namespace host {

namespace {

// Set by ParseNetStackOption and read by SetUpNetStack, so the options must be parsed before the
// stack is set up.
std::string TftpRoot;

// Everything the stack is made of. It lives until the process ends: the
// run jumps to the kernel (or returns) with the drivers still bound, and
// the platform goes away first.
struct NetStack {
  // Null until the first wire link; SetUpNetStack takes a set Wire to mean that both servers exist
  // too.
  std::unique_ptr<VirtualWire> Wire;
  std::unique_ptr<DhcpServer> Dhcp;
  std::unique_ptr<TftpServer> Tftp;
  std::vector<std::unique_ptr<NetworkController>> Nics;
};
// Held here so that it stays reachable to the end (and a leak checker
// sees it kept, not lost).
NetStack *mKept = nullptr;

// The bytes of a device path, end node included.
std::vector<uint8_t> PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const uint8_t *Start = reinterpret_cast<const uint8_t *>(Path), *At = Start;
  // Each node starts with type, subtype and a little-endian length that counts its own 4-byte
  // header. Only the end-of-entire-path node (0x7F, 0xFF) stops the walk, so the path must have
  // one. A length below 4 still advances by 4, otherwise a zero length would loop forever.
  for (;;) {
    size_t Length = size_t(At[2]) | size_t(At[3]) << 8;
    bool End = At[0] == 0x7F && At[1] == 0xFF;
    At += Length < 4 ? 4 : Length;
    if (End) return std::vector<uint8_t>(Start, At);
  }
}

EFI_STATUS StartDrivers(Platform &P) {
  // The images start from the bottom layer up, with Quorlin in place before the transport drivers,
  // and the first failure ends the sequence.
  EFI_STATUS Status = StartLinkDrivers(P);
  if (!EFI_ERROR(Status)) Status = StartDhcp4Driver(P);
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE Quorlin = P.LoadImageFile(VESPERINE_QUORLIN_IMAGE_PATH);
  if (Quorlin == nullptr) return EFI_NOT_FOUND;
  Status = P.StartImage(Quorlin);
  if (EFI_ERROR(Status)) return Status;
  return StartTransportDrivers(P);
}

}  // namespace

bool ParseNetStackOption(int Argc, char **Argv, int &I, std::string &Error) {
  if (std::string(Argv[I]) != "--tftp-root") return false;
  // The option was recognized, so the result is true even without a value; the caller has to look
  // at Error as well.
  if (I + 1 >= Argc) {
    Error = "--tftp-root needs a folder";
    return true;
  }
  TftpRoot = Argv[++I];
  return true;
}

bool NetStackNeedsRealTime(const NetbootSettings &Settings) {
  // One TAP link is enough, even when wire links stand beside it.
  for (const NetbootLink &Link : Settings.Links) {
    if (Link.Type == NetbootLink::Kind::Tap) return true;
  }
  return false;
}

bool SetUpNetStack(Platform &P, const NetbootSettings &Settings, std::string &Error) {
  // A failure further down leaves the controllers made so far in this object; nothing is rolled
  // back.
  if (mKept == nullptr) mKept = new NetStack();  // kept: see NetStack
  NetStack *Stack = mKept;
  uint8_t NextMac = 0x02;
  for (const NetbootLink &Link : Settings.Links) {
    // The last byte goes up for every link, including those with their own MAC: if the second of
    // three links sets one, the others get 02:00:00:00:00:02 and 02:00:00:00:00:04.
    MacAddress Mac = {0x02, 0x00, 0x00, 0x00, 0x00, NextMac++};
    if (Link.HasMac) std::copy(Link.Mac, Link.Mac + 6, Mac.begin());
    std::shared_ptr<LinkPort> Port;
    if (Link.Type == NetbootLink::Kind::Tap) {
      std::string Why;
      auto Tap = TapLink::Open(Link.Name, &Why);
      if (!Tap) {
        Error = "--nic tap:" + Link.Name + ": " + Why;
        return false;
      }
      Port = Tap;
    } else {
      // The first wire link creates the wire and its servers, and later ones only add a port to
      // it. The folder is demanded here so that a run with TAP links alone needs no --tftp-root.
      if (!Stack->Wire) {
        if (TftpRoot.empty()) {
          Error = "--nic wire needs --tftp-root DIR (the folder its TFTP server serves)";
          return false;
        }
        Stack->Wire = std::make_unique<VirtualWire>(P);
        DhcpServerConfig Dhcp;
        Dhcp.NextServer = Ipv4Address{10, 0, 0, 3};
        Stack->Dhcp = std::make_unique<DhcpServer>(*Stack->Wire, Dhcp);
        TftpServerConfig Tftp;
        Tftp.Root = TftpRoot;
        Stack->Tftp = std::make_unique<TftpServer>(P, *Stack->Wire, Tftp);
      }
      Port = Stack->Wire->NewPort("nic");
    }
    auto Nic = NetworkController::Create(P, Port, Mac);
    if (!Nic) {
      Error = "cannot install the network controller for --nic";
      return false;
    }
    std::printf("nic %s %s\n", Link.Type == NetbootLink::Kind::Tap ? ("tap:" + Link.Name).c_str() : "wire",
                DevicePathText(PathBytes(Nic->DevicePath())).c_str());
    Stack->Nics.push_back(std::move(Nic));
  }
  // Pushes the nic lines out before any driver image runs, since stdout may be fully buffered when
  // it is not a terminal.
  std::fflush(stdout);
  EFI_STATUS Status = StartDrivers(P);
  if (EFI_ERROR(Status)) {
    // Only the low byte of the status is shown, without the error bit at the top: EFI_NOT_FOUND
    // prints as 14.
    Error = "the network driver images did not start (" + std::to_string(Status & 0xFF) + ")";
    return false;
  }
  // Connecting waits until all driver images have started, so that they are there to take up the
  // controllers.
  for (auto &Nic : Stack->Nics) Nic->Connect();
  return true;
}

}  // namespace host
