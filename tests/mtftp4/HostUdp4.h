// A test double of the UDPv4 service over host UDP sockets: a controller
// handle with EFI_UDP4_SERVICE_BINDING_PROTOCOL whose children send and
// receive through a socket each (bound to 127.0.0.1 when the child uses
// the default address). Lets the MTFTPv4 driver talk to real TFTP servers
// on loopback without the IPv4 stack below. Host C++, tests only.
//
// Scripted, the double opens no socket: what a child transmits goes to
// OnSend (a server written in the test), and Inject queues datagrams that
// the next poll hands to the child, so hostile replies run in virtual
// time and the same way every time.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "lib/uefi/Protocol/ServiceBinding.h"
#include "lib/uefi/Protocol/Udp4.h"
#include "platform/core/Platform.h"

namespace mtftp4test {

struct Datagram {
  std::array<uint8_t, 4> Address{};  // the other end
  uint16_t Port = 0;
  std::vector<uint8_t> Bytes;
};

class HostUdp4 {
 public:
  explicit HostUdp4(host::Platform &P, bool Scripted = false);
  ~HostUdp4();
  HostUdp4(const HostUdp4 &) = delete;
  HostUdp4 &operator=(const HostUdp4 &) = delete;

  EFI_HANDLE Controller() const { return ControllerHandle; }
  // IPv4 payload per frame reported in the mode data (MTU 1500).
  uint32_t MaxPacketSize = 1480;
  // Children alive and datagrams handed out but not recycled.
  size_t Children() const { return Kids.size(); }
  size_t Outstanding() const { return Unrecycled; }
  // Polls every child (the platform's idle hook calls it too).
  void PollAll();

  // Scripted: called for every datagram a child sends (destination in
  // Address/Port); Inject queues one for the child that sent last (source
  // in Address/Port), delivered at the next poll.
  std::function<void(const Datagram &)> OnSend;
  void Inject(const Datagram &D) { Pending.push_back(D); }
  void ClearPending() { Pending.clear(); }
  uint16_t LocalPort() const;  // of the child that sent last
  // Splits each injected datagram into fragments of this size (0: one).
  uint32_t FragmentSize = 0;

  struct Child;
  struct RxRecord;

 private:
  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);
  static void PollChild(Child &C);
  static void Reset(Child &C, EFI_STATUS Status);
  static EFI_STATUS EFIAPI GetModeData(EFI_UDP4_PROTOCOL *, EFI_UDP4_CONFIG_DATA *, EFI_IP4_MODE_DATA *, EFI_MANAGED_NETWORK_CONFIG_DATA *,
                                       EFI_SIMPLE_NETWORK_MODE *);
  static EFI_STATUS EFIAPI Configure(EFI_UDP4_PROTOCOL *, EFI_UDP4_CONFIG_DATA *);
  static EFI_STATUS EFIAPI Groups(EFI_UDP4_PROTOCOL *, BOOLEAN, EFI_IPv4_ADDRESS *);
  static EFI_STATUS EFIAPI Routes(EFI_UDP4_PROTOCOL *, BOOLEAN, EFI_IPv4_ADDRESS *, EFI_IPv4_ADDRESS *, EFI_IPv4_ADDRESS *);
  static EFI_STATUS EFIAPI Transmit(EFI_UDP4_PROTOCOL *, EFI_UDP4_COMPLETION_TOKEN *);
  static EFI_STATUS EFIAPI Receive(EFI_UDP4_PROTOCOL *, EFI_UDP4_COMPLETION_TOKEN *);
  static EFI_STATUS EFIAPI Cancel(EFI_UDP4_PROTOCOL *, EFI_UDP4_COMPLETION_TOKEN *);
  static EFI_STATUS EFIAPI Poll(EFI_UDP4_PROTOCOL *);
  static VOID EFIAPI Recycle(EFI_EVENT, VOID *);

  host::Platform &P;
  struct Binding {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;
    HostUdp4 *Owner;
  } Sb{};
  EFI_HANDLE ControllerHandle = nullptr;
  std::list<std::unique_ptr<Child>> Kids;
  size_t Unrecycled = 0;
  bool Alive = true;
  bool Scripted = false;
  uint16_t LastSender = 0;
  std::deque<Datagram> Pending;
};

}  // namespace mtftp4test
