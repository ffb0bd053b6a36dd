/*
 * Opens a TAP device or a packet socket as a non-blocking descriptor and moves whole Ethernet
 * frames through it. The two Open functions do all the kernel setup and hand over a link only once
 * every step has worked; on a failure they close the descriptor and return null. The base class
 * then does the shared work: Send writes one frame, and Poll calls the subclass's ReadOne until it
 * returns 0, passing each frame to the receiver. Both directions update a counter and the capture.
 */
#include "platform/devices/HostLinks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace host {

namespace {
constexpr size_t kMaxFrame = 65536;
// Bounds one Poll, so a busy interface cannot hold the caller for ever; frames beyond the 256th
// wait in the kernel for the next Poll.
constexpr unsigned kMaxFramesPerPoll = 256;

uint64_t WallMicroseconds() {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void SetError(std::string *Error, const std::string &What) {
  if (Error != nullptr) {
    *Error = What + ": " + std::strerror(errno);
  }
}
}  // namespace

FdLink::~FdLink() {
  if (Fd >= 0) {
    close(Fd);
  }
}

bool FdLink::Send(const uint8_t *Frame, size_t Length) {
  ssize_t Written = write(Fd, Frame, Length);
  // One write carries one frame, so an error and a short write both count as refusal, and neither
  // the counter nor the capture sees the frame.
  if (Written != ssize_t(Length)) {
    return false;
  }
  Sent++;
  Capture.Write(Frame, Length, WallMicroseconds());
  return true;
}

void FdLink::Poll() {
  // One buffer per thread serves all links polled there, and the next read overwrites it, so a
  // receiver must copy what it wants to keep.
  static thread_local uint8_t Buffer[kMaxFrame];
  for (unsigned I = 0; I < kMaxFramesPerPoll; I++) {
    size_t Length = ReadOne(Buffer, sizeof(Buffer));
    if (Length == 0) {
      return;
    }
    Received++;
    Capture.Write(Buffer, Length, WallMicroseconds());
    // Without a receiver, frames are still read, counted and captured, then dropped.
    if (Rx) {
      Rx(Buffer, Length);
    }
  }
}

std::shared_ptr<TapLink> TapLink::Open(const std::string &Name, std::string *Error) {
  int Fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0) {
    SetError(Error, "cannot open /dev/net/tun");
    return nullptr;
  }
  struct ifreq Request;
  std::memset(&Request, 0, sizeof(Request));
  // IFF_NO_PI leaves out the packet information prefix, so reads and writes carry the bare
  // Ethernet frame.
  Request.ifr_flags = IFF_TAP | IFF_NO_PI;
  // IFNAMSIZ includes the terminating zero, so with its Linux value of 16 a name may have 15
  // characters.
  if (Name.size() >= IFNAMSIZ) {
    close(Fd);
    if (Error != nullptr) {
      *Error = "TAP name too long: " + Name;
    }
    return nullptr;
  }
  std::strncpy(Request.ifr_name, Name.c_str(), IFNAMSIZ - 1);
  if (ioctl(Fd, TUNSETIFF, &Request) < 0) {
    // The message is built before close, which could change errno.
    SetError(Error, "TUNSETIFF failed for '" + Name + "'");
    close(Fd);
    return nullptr;
  }
  // TUNSETIFF writes the real name back into ifr_name, which matters when the kernel picked it.
  return std::shared_ptr<TapLink>(new TapLink(Fd, "tap", Request.ifr_name));
}

size_t TapLink::ReadOne(uint8_t *Buffer, size_t Size) {
  ssize_t Length = read(Fd, Buffer, Size);
  // Errors, including "nothing waiting" on the non-blocking descriptor, become 0 and end the Poll
  // loop.
  return Length > 0 ? size_t(Length) : 0;
}

std::shared_ptr<PacketSocketLink> PacketSocketLink::Open(const std::string &Interface, std::string *Error) {
  int Fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (Fd < 0) {
    SetError(Error, "cannot open a packet socket");
    return nullptr;
  }
  struct ifreq Request;
  std::memset(&Request, 0, sizeof(Request));
  std::strncpy(Request.ifr_name, Interface.c_str(), IFNAMSIZ - 1);
  // The length test rejects a name that strncpy has cut short, which could otherwise match a
  // different interface.
  if (Interface.size() >= IFNAMSIZ || ioctl(Fd, SIOCGIFINDEX, &Request) < 0) {
    SetError(Error, "no interface '" + Interface + "'");
    close(Fd);
    return nullptr;
  }
  int Index = Request.ifr_ifindex;
  struct sockaddr_ll Address;
  std::memset(&Address, 0, sizeof(Address));
  Address.sll_family = AF_PACKET;
  Address.sll_protocol = htons(ETH_P_ALL);
  Address.sll_ifindex = Index;
  if (bind(Fd, reinterpret_cast<struct sockaddr *>(&Address), sizeof(Address)) < 0) {
    SetError(Error, "cannot bind to '" + Interface + "'");
    close(Fd);
    return nullptr;
  }
  // The kernel ties this membership to the socket, so closing the descriptor also ends promiscuous
  // mode.
  struct packet_mreq Membership;
  std::memset(&Membership, 0, sizeof(Membership));
  Membership.mr_ifindex = Index;
  Membership.mr_type = PACKET_MR_PROMISC;
  if (setsockopt(Fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &Membership, sizeof(Membership)) < 0) {
    SetError(Error, "cannot make '" + Interface + "' promiscuous");
    close(Fd);
    return nullptr;
  }
  return std::shared_ptr<PacketSocketLink>(new PacketSocketLink(Fd, "packet", Interface));
}

size_t PacketSocketLink::ReadOne(uint8_t *Buffer, size_t Size) {
  for (;;) {
    struct sockaddr_ll From;
    socklen_t FromLength = sizeof(From);
    ssize_t Length = recvfrom(Fd, Buffer, Size, 0, reinterpret_cast<struct sockaddr *>(&From), &FromLength);
    if (Length <= 0) {
      return 0;
    }
    // The socket also sees what this side sent; skip those copies.
    if (From.sll_pkttype == PACKET_OUTGOING) {
      // Reads on instead of returning 0, which Poll would take as an empty queue.
      continue;
    }
    return size_t(Length);
  }
}

}  // namespace host
