// Test fixture of the IPv4 datapath: a host platform, a link stand-in (a
// Managed Network protocol that records frames and lets the test hand in
// received ones, an ARP service binding whose children answer from a table
// or leave requests pending), and a service record with its default
// interface built by hand as the driver would.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/Math.h"
#include "network/ipv4/Ip4Impl.h"
#include "platform/core/Platform.h"

namespace ip4test {

using Bytes = std::vector<uint8_t>;

// Host-order address from text "a.b.c.d".
uint32_t Addr(const char *Text);

// ---- Frame building ----
struct IpFields {
  uint32_t Src = 0;
  uint32_t Dst = 0;
  uint8_t Protocol = 17;
  uint8_t Ttl = 64;
  uint8_t Tos = 0;
  uint16_t Id = 1;
  uint16_t Fragmentation = 0;  // flags and offset (8-byte units)
  Bytes Options;
  bool BadChecksum = false;
  bool ZeroChecksum = false;
};
Bytes BuildIp(const IpFields &F, const Bytes &Payload);
uint16_t Checksum(const uint8_t *Data, size_t Len);
// An ICMP message with a correct checksum (or zero when Zero is set).
Bytes BuildIcmp(uint8_t Type, uint8_t Code, uint32_t Fourth, const Bytes &Data, bool Zero = false);
Bytes BuildIgmp(uint8_t Type, uint8_t MaxResp, uint32_t Group);
Bytes Pattern(size_t Len, uint8_t Seed = 0);

// A parsed sent frame.
struct SentFrame {
  Bytes Data;  // the IPv4 datagram
  EFI_MAC_ADDRESS Dst;
  uint32_t Src() const;
  uint32_t DstIp() const;
  uint8_t Protocol() const { return Data[9]; }
  uint16_t Id() const { return uint16_t(Data[4] << 8 | Data[5]); }
  uint16_t Fragmentation() const { return uint16_t(Data[6] << 8 | Data[7]); }
  size_t HeadLen() const { return size_t(Data[0] & 0xF) * 4; }
  Bytes Payload() const { return Bytes(Data.begin() + HeadLen(), Data.end()); }
};

// ---- Link stand-ins ----
class FakeMnp {
 public:
  FakeMnp();
  EFI_MANAGED_NETWORK_PROTOCOL Protocol;  // first: the interface is the record

  // Transmit behaviour.
  bool CompleteAtOnce = true;      // signal each transmit token in Transmit
  EFI_STATUS RefuseStatus = EFI_SUCCESS;
  int RefuseAfter = -1;            // refuse the transmit with this index (0-based) and later
  std::vector<SentFrame> Sent;
  std::vector<EFI_MANAGED_NETWORK_COMPLETION_TOKEN *> PendingTx;
  int TransmitCalls = 0;
  // Completes the held transmit tokens.
  void CompletePending(EFI_STATUS Status = EFI_SUCCESS);

  // Receive.
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *RxToken = nullptr;
  int Posted = 0;
  // Hands a frame to the posted receive (false when none is posted).
  bool Deliver(const Bytes &Frame, bool Broadcast = false, bool Multicast = false, bool Promiscuous = false);
  // The same without copying: the frame is read where it lies until recycled.
  bool DeliverInPlace(const uint8_t *Data, size_t Length);
  int Outstanding() const;  // delivered frames not yet recycled
  int Recycled = 0;
  int Delivered = 0;

  std::multiset<uint32_t> Groups;  // joined link groups, by the low 32 bits of the MAC
  int GroupCalls = 0;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = {};
  UINT32 MaxPacketSize = 1500;
  bool KeepFramesWithoutCopy = false;  // record nothing (benchmarks)

  struct RxFrame {
    FakeMnp *Owner;
    EFI_MANAGED_NETWORK_RECEIVE_DATA Data;
    Bytes Storage;
    bool Recycled;
  };
  std::deque<std::unique_ptr<RxFrame>> Frames;

  static FakeMnp *From(EFI_MANAGED_NETWORK_PROTOCOL *P) { return reinterpret_cast<FakeMnp *>(P); }
};
static_assert(std::is_standard_layout_v<EFI_MANAGED_NETWORK_PROTOCOL>);

class FakeArpService;

class FakeArp {
 public:
  EFI_ARP_PROTOCOL Protocol;  // first
  FakeArpService *Service = nullptr;
  EFI_HANDLE Handle = nullptr;
  uint32_t Station = 0;  // host order, from Configure
  struct Pending {
    uint32_t Target;  // host order
    EFI_EVENT Event;
    EFI_MAC_ADDRESS *Buffer;
  };
  std::vector<Pending> Requests;
  int RequestCalls = 0;
  static FakeArp *From(EFI_ARP_PROTOCOL *P) { return reinterpret_cast<FakeArp *>(P); }
};

class FakeArpService {
 public:
  EFI_SERVICE_BINDING_PROTOCOL Binding;  // first
  FakeArpService();
  std::map<uint32_t, EFI_MAC_ADDRESS> Cache;  // host-order IP -> MAC
  std::vector<std::unique_ptr<FakeArp>> Children;
  EFI_STATUS RequestStatus = EFI_SUCCESS;  // forced status of asynchronous requests (EFI_SUCCESS: normal)
  // Ends every pending request for Target: with Mac, or unresolved.
  void Resolve(uint32_t Target, const EFI_MAC_ADDRESS *Mac);
  int LiveChildren() const;
  static FakeArpService *From(EFI_SERVICE_BINDING_PROTOCOL *P) { return reinterpret_cast<FakeArpService *>(P); }
};

EFI_MAC_ADDRESS MacOf(uint8_t Last);

// ---- The service record, built by hand as the driver builds it ----
// Configures Mnp, joins the all-systems group, makes the default interface
// with Address/Mask (its ARP child from the ARP service binding on
// Controller), the connected and default routes, and posts the receive.
IP4_SERVICE_RECORD *MakeService(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, EFI_HANDLE Controller, EFI_HANDLE Image,
                                uint32_t Address, uint32_t Mask, uint32_t Router);
// Releases every interface left on the service, its tables and the record.
void FreeService(IP4_SERVICE_RECORD *Service);
// A configured instance on Interface (the default one when null), as the
// instance configuration would attach it; and its release.
IP4_INSTANCE *MakeInstance(IP4_SERVICE_RECORD *Service, const EFI_IP4_CONFIG_DATA &Config,
                           IP4_LINK_INTERFACE *Interface = nullptr);
void FreeInstance(IP4_INSTANCE *Instance);
// The packets queued on an instance (their data), and dropping them.
std::vector<Bytes> QueuedPayloads(IP4_INSTANCE *Instance);
void DropQueued(IP4_INSTANCE *Instance);

// ---- The fixture ----
class Ip4Test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A hand-built instance on Interface (the default one when null).
  IP4_INSTANCE *AddInstance(const EFI_IP4_CONFIG_DATA &Config, IP4_LINK_INTERFACE *Interface = nullptr);
  void RemoveInstance(IP4_INSTANCE *Instance);
  static EFI_IP4_CONFIG_DATA Config(uint8_t Protocol, bool Broadcast = false);
  // A further interface with its own address, added to the service.
  IP4_LINK_INTERFACE *AddInterface(const char *Address, const char *Mask);
  // Payloads of the packets queued on an instance.
  std::vector<Bytes> Queued(IP4_INSTANCE *Instance);
  void DropQueued(IP4_INSTANCE *Instance);
  // A frame in through the posted receive; DPCs are dispatched.
  void Receive(const Bytes &Frame, bool Broadcast = false);
  // Payload packet with 60 bytes of head room, ready for Ip4SendDatagram.
  NET_BUFFER *MakePayload(const Bytes &Data);
  // The service's state that a rejected frame must leave alone.
  std::string StateSnapshot();
  void Tick(int Seconds = 1);

  host::Platform P;
  FakeMnp Mnp;
  FakeArpService Arp;
  EFI_HANDLE Controller = nullptr;
  IP4_SERVICE_RECORD *Service = nullptr;
  std::vector<IP4_INSTANCE *> Instances;
  size_t LeaksBefore = 0;

  static constexpr uint32_t kLocal = 0x0A000002;  // 10.0.0.2/24
  static constexpr uint32_t kPeer = 0x0A000009;   // 10.0.0.9
  static constexpr uint32_t kRouter = 0x0A000001; // 10.0.0.1
};

}  // namespace ip4test
