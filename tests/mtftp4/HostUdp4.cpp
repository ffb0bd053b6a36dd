/*
 * Emulates UEFI UDP4 for the tests through a service binding whose children either use real host
 * sockets or, in scripted mode, exchange datagrams with the test in memory. Transmit gathers the
 * caller's fragments and completes its token before returning, handing the bytes to sendto or to
 * the OnSend callback. Receive just queues a token; data arrives when PollChild runs, from the
 * platform's idle hook or the driver's own Poll, and pairs the oldest token with the next
 * datagram. A delivered datagram lives in an RxRecord until its RecycleSignal is signalled, and
 * Unrecycled counts the records still out.
 */
#include "tests/mtftp4/HostUdp4.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <deque>
#include <vector>

#include "lib/uefi/DevicePath.h"
#include "lib/uefi/Protocol/Ip4.h"

namespace mtftp4test {

struct HostUdp4::Child {
  EFI_UDP4_PROTOCOL Protocol;  // first: the record is reached through it
  HostUdp4 *Owner = nullptr;
  EFI_HANDLE Handle = nullptr;
  // Stays -1 in scripted mode, where Configure opens no socket.
  int Fd = -1;
  bool Configured = false;
  EFI_UDP4_CONFIG_DATA Config{};
  // Waiting receive tokens, oldest first. The caller owns them; a token leaves the queue before
  // its event is signalled.
  std::deque<EFI_UDP4_COMPLETION_TOKEN *> RxTokens;
};

// Data last: a datagram in pieces has its further fragment entries right
// after the record.
struct HostUdp4::RxRecord {
  HostUdp4 *Owner;
  // The fragment entries in Data point into this buffer, so it must stay unchanged until the
  // record is recycled.
  std::vector<uint8_t> Bytes;
  EFI_UDP4_RECEIVE_DATA Data;
};

namespace {
// The cast holds only while Protocol sits at offset 0 of Child. There is no null check here, so
// callers that accept null must test This first.
HostUdp4::Child *ChildOf(EFI_UDP4_PROTOCOL *This) { return reinterpret_cast<HostUdp4::Child *>(This); }

// A fixed device path so the controller looks like a network device.
struct {
  // The length 20 is the 4-byte node header plus the 16-byte GUID, stored low byte first. Packing
  // keeps the end node directly behind it, where a path walker looks for it.
  EFI_DEVICE_PATH_PROTOCOL Vendor;
  EFI_GUID Guid;
  EFI_DEVICE_PATH_PROTOCOL End;
} __attribute__((packed)) mPath = {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {20, 0}},
                                   {0x6a1d2e4c, 0x11f2, 0x4b0e, {0x9a, 0x51, 0x33, 0x7c, 0x08, 0xde, 0x62, 0x15}},
                                   {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
}  // namespace

HostUdp4::HostUdp4(host::Platform &Platform, bool IsScripted) : P(Platform), Scripted(IsScripted) {
  Sb.Protocol = {CreateChild, DestroyChild};
  // The protocol functions are static, so CreateChild and DestroyChild get back to this object
  // through Owner.
  Sb.Owner = this;
  P.BootServices()->InstallMultipleProtocolInterfaces(&ControllerHandle, &gEfiUdp4ServiceBindingProtocolGuid, &Sb.Protocol,
                                                      &gEfiDevicePathProtocolGuid, &mPath, nullptr);
  // Lets datagrams arrive while the platform idles, even if the driver does not call Poll itself.
  P.AddIdleHook([this] {
    if (Alive) PollAll();
  });
}

HostUdp4::~HostUdp4() {
  Alive = false;
  for (auto &C : Kids) {
    if (C->Fd >= 0) close(C->Fd);
  }
  P.BootServices()->UninstallMultipleProtocolInterfaces(ControllerHandle, &gEfiUdp4ServiceBindingProtocolGuid, &Sb.Protocol,
                                                        &gEfiDevicePathProtocolGuid, &mPath, nullptr);
}

void HostUdp4::PollAll() {
  for (auto &C : Kids) PollChild(*C);
}

EFI_STATUS EFIAPI HostUdp4::CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  HostUdp4 *Owner = reinterpret_cast<Binding *>(This)->Owner;
  auto C = std::make_unique<Child>();
  // The order must match the member order of EFI_UDP4_PROTOCOL, since this is positional
  // initialization.
  C->Protocol = {GetModeData, Configure, Groups, Routes, Transmit, Receive, Cancel, Poll};
  C->Owner = Owner;
  EFI_STATUS Status = Owner->P.BootServices()->InstallProtocolInterface(ChildHandle, &gEfiUdp4ProtocolGuid, EFI_NATIVE_INTERFACE, &C->Protocol);
  // On failure the unique_ptr frees the child, and it has not yet entered Kids.
  if (EFI_ERROR(Status)) return Status;
  C->Handle = *ChildHandle;
  // Moving the unique_ptr leaves the Child at the same address, so the interface pointer installed
  // above stays valid.
  Owner->Kids.push_back(std::move(C));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostUdp4::DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  HostUdp4 *Owner = reinterpret_cast<Binding *>(This)->Owner;
  for (auto It = Owner->Kids.begin(); It != Owner->Kids.end(); ++It) {
    if ((*It)->Handle != ChildHandle) continue;
    // Uninstalling comes first: if the boot services refuse, the child is left untouched, with its
    // socket and tokens intact. Once it succeeds, Reset completes the waiting tokens before the
    // memory goes away.
    EFI_STATUS Status = Owner->P.BootServices()->UninstallProtocolInterface(ChildHandle, &gEfiUdp4ProtocolGuid, &(*It)->Protocol);
    if (EFI_ERROR(Status)) return Status;
    Reset(**It, EFI_ABORTED);
    Owner->Kids.erase(It);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Takes a child back to the unconfigured state, completing its queued tokens with the given status
// so that no waiter is left hanging. Shared by DestroyChild and by Configure with a null Config.
void HostUdp4::Reset(Child &C, EFI_STATUS Status) {
  while (!C.RxTokens.empty()) {
    EFI_UDP4_COMPLETION_TOKEN *T = C.RxTokens.front();
    C.RxTokens.pop_front();
    T->Status = Status;
    C.Owner->P.BootServices()->SignalEvent(T->Event);
  }
  if (C.Fd >= 0) close(C.Fd);
  C.Fd = -1;
  C.Configured = false;
}

EFI_STATUS EFIAPI HostUdp4::GetModeData(EFI_UDP4_PROTOCOL *This, EFI_UDP4_CONFIG_DATA *Config, EFI_IP4_MODE_DATA *Ip4,
                                        EFI_MANAGED_NETWORK_CONFIG_DATA *, EFI_SIMPLE_NETWORK_MODE *) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Child *C = ChildOf(This);
  // The outputs are filled even for an unconfigured child; the return value tells the caller
  // whether they describe a started instance.
  if (Config != nullptr) *Config = C->Config;
  if (Ip4 != nullptr) {
    std::memset(Ip4, 0, sizeof(*Ip4));
    Ip4->IsStarted = C->Configured;
    Ip4->MaxPacketSize = C->Owner->MaxPacketSize;
  }
  return C->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS EFIAPI HostUdp4::Configure(EFI_UDP4_PROTOCOL *This, EFI_UDP4_CONFIG_DATA *Config) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Child *C = ChildOf(This);
  if (Config == nullptr) {
    Reset(*C, EFI_ABORTED);
    return EFI_SUCCESS;
  }
  // A configured child must be reset with a null Config before it can take new settings.
  if (C->Configured) return EFI_ALREADY_STARTED;
  if (C->Owner->Scripted) {
    C->Config = *Config;
    // Scripted children have no kernel to pick a port, so one is made up from the child count:
    // with a single child, 40001. LocalPort and PollChild match on this value.
    if (C->Config.StationPort == 0) C->Config.StationPort = uint16_t(40000 + C->Owner->Kids.size());
    C->Configured = true;
    return EFI_SUCCESS;
  }
  int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (Fd < 0) return EFI_DEVICE_ERROR;
  int Size = 4 << 20;
  // Asks for 4 MiB (4 << 20 bytes) so bursts can wait in the kernel between polls. The result is
  // not checked because the socket still works with a smaller buffer.
  setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &Size, sizeof(Size));
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Config->StationPort);
  if (Config->UseDefaultAddress) {
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    // Address bytes are already in network order and are copied as they are, while the port is a
    // host-order number and needs htons.
    std::memcpy(&A.sin_addr.s_addr, Config->StationAddress.Addr, 4);
  }
  if (bind(Fd, reinterpret_cast<sockaddr *>(&A), sizeof(A)) != 0) {
    close(Fd);
    return EFI_ACCESS_DENIED;
  }
  C->Fd = Fd;
  C->Config = *Config;
  C->Configured = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostUdp4::Groups(EFI_UDP4_PROTOCOL *, BOOLEAN, EFI_IPv4_ADDRESS *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI HostUdp4::Routes(EFI_UDP4_PROTOCOL *This, BOOLEAN, EFI_IPv4_ADDRESS *, EFI_IPv4_ADDRESS *, EFI_IPv4_ADDRESS *) {
  // Routes are accepted but not stored; the host's own routing decides where packets go.
  return ChildOf(This)->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS EFIAPI HostUdp4::Transmit(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) return EFI_INVALID_PARAMETER;
  Child *C = ChildOf(This);
  if (!C->Configured) return EFI_NOT_STARTED;
  const EFI_UDP4_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  std::vector<uint8_t> Bytes;
  for (UINT32 I = 0; I < Tx->FragmentCount; I++) {
    auto *F = static_cast<const uint8_t *>(Tx->FragmentTable[I].FragmentBuffer);
    Bytes.insert(Bytes.end(), F, F + Tx->FragmentTable[I].FragmentLength);
  }
  // The fragment lengths must add up to DataLength exactly, for example 4 + 512 for 516; otherwise
  // nothing is sent and the token is not signalled.
  if (Bytes.size() != Tx->DataLength) return EFI_INVALID_PARAMETER;
  sockaddr_in To{};
  To.sin_family = AF_INET;
  const EFI_UDP4_SESSION_DATA *S = Tx->UdpSessionData;
  EFI_IPv4_ADDRESS Address = S != nullptr ? S->DestinationAddress : C->Config.RemoteAddress;
  // A port of 0 in the session data falls back to the configured remote port, as does missing
  // session data.
  UINT16 Port = S != nullptr && S->DestinationPort != 0 ? S->DestinationPort : C->Config.RemotePort;
  if (C->Owner->Scripted) {
    // Recorded before OnSend runs, so LocalPort already names this child if the callback asks for
    // it.
    C->Owner->LastSender = C->Config.StationPort;
    Token->Status = EFI_SUCCESS;
    C->Owner->P.BootServices()->SignalEvent(Token->Event);
    if (C->Owner->OnSend) {
      Datagram D;
      std::memcpy(D.Address.data(), Address.Addr, 4);
      D.Port = Port;
      D.Bytes = std::move(Bytes);
      C->Owner->OnSend(D);
    }
    return EFI_SUCCESS;
  }
  std::memcpy(&To.sin_addr.s_addr, Address.Addr, 4);
  To.sin_port = htons(Port);
  ssize_t Sent = sendto(C->Fd, Bytes.data(), Bytes.size(), 0, reinterpret_cast<sockaddr *>(&To), sizeof(To));
  // A failed or short send is reported through the token; the call itself still returns success.
  Token->Status = Sent == ssize_t(Bytes.size()) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  C->Owner->P.BootServices()->SignalEvent(Token->Event);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostUdp4::Receive(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr) return EFI_INVALID_PARAMETER;
  Child *C = ChildOf(This);
  if (!C->Configured) return EFI_NOT_STARTED;
  for (auto *T : C->RxTokens) {
    // A token can wait in the queue once at a time, because one datagram fills one token.
    if (T == Token) return EFI_ACCESS_DENIED;
  }
  Token->Status = EFI_NOT_READY;
  Token->Packet.RxData = nullptr;
  C->RxTokens.push_back(Token);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostUdp4::Cancel(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token) {
  Child *C = ChildOf(This);
  for (auto It = C->RxTokens.begin(); It != C->RxTokens.end(); ++It) {
    if (Token == nullptr || *It == Token) {
      EFI_UDP4_COMPLETION_TOKEN *T = *It;
      // Erasing invalidates the iterator, which is harmless here because the function returns
      // without advancing it.
      C->RxTokens.erase(It);
      T->Status = EFI_ABORTED;
      C->Owner->P.BootServices()->SignalEvent(T->Event);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI HostUdp4::Poll(EFI_UDP4_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Child *C = ChildOf(This);
  if (!C->Configured) return EFI_NOT_STARTED;
  PollChild(*C);
  return EFI_SUCCESS;
}

// Runs when the receiver signals RecycleSignal. Owner is read before the record is destroyed, and
// the explicit destructor call pairs with the placement new in PollChild, since the memory came
// from a raw operator new.
VOID EFIAPI HostUdp4::Recycle(EFI_EVENT Event, VOID *Context) {
  auto *R = static_cast<RxRecord *>(Context);
  R->Owner->Unrecycled--;
  R->Owner->P.BootServices()->CloseEvent(Event);
  R->~RxRecord();
  ::operator delete(R);
}

// Prefers the port that sent last, provided a configured child still holds it; otherwise takes the
// first configured child's port, or 0 if there is none.
uint16_t HostUdp4::LocalPort() const {
  for (auto &C : Kids) {
    if (C->Configured && C->Config.StationPort == LastSender) return LastSender;
  }
  for (auto &C : Kids) {
    if (C->Configured) return C->Config.StationPort;
  }
  return 0;
}

void HostUdp4::PollChild(Child &C) {
  HostUdp4 *Owner = C.Owner;
  // The conditions are tested again on each pass, because signalling a token can run driver code
  // that changes the queue or the configuration.
  while (Owner->Scripted && C.Configured && !C.RxTokens.empty() && !Owner->Pending.empty()) {
    // Only the child that sent last gets injected datagrams.
    if (Owner->LocalPort() != C.Config.StationPort) return;
    Datagram D = std::move(Owner->Pending.front());
    Owner->Pending.pop_front();
    // Rounds up: 1000 bytes with a FragmentSize of 512 give (1000 + 511) / 512 = 2 pieces, of 512
    // and 488 bytes. A FragmentSize of 0 means no splitting, and an empty datagram still gets one
    // piece of length 0.
    size_t Pieces = Owner->FragmentSize == 0 || D.Bytes.empty() ? 1 : (D.Bytes.size() + Owner->FragmentSize - 1) / Owner->FragmentSize;
    // Room for the extra fragment entries is allocated behind the record, which is why Data must
    // remain its last member.
    auto *R = static_cast<RxRecord *>(::operator new(sizeof(RxRecord) + Pieces * sizeof(EFI_UDP4_FRAGMENT_DATA)));
    new (R) RxRecord{};
    R->Owner = Owner;
    R->Bytes = std::move(D.Bytes);
    EFI_BOOT_SERVICES *Bs = Owner->P.BootServices();
    if (EFI_ERROR(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Recycle, R, &R->Data.RecycleSignal))) {
      R->~RxRecord();
      ::operator delete(R);
      return;
    }
    std::memcpy(R->Data.UdpSession.SourceAddress.Addr, D.Address.data(), 4);
    R->Data.UdpSession.SourcePort = D.Port;
    R->Data.UdpSession.DestinationPort = C.Config.StationPort;
    R->Data.DataLength = UINT32(R->Bytes.size());
    R->Data.FragmentCount = UINT32(Pieces);
    for (size_t I = 0; I < Pieces; I++) {
      size_t Off = Owner->FragmentSize == 0 ? 0 : I * Owner->FragmentSize;
      size_t Len = Owner->FragmentSize == 0 ? R->Bytes.size() : std::min<size_t>(Owner->FragmentSize, R->Bytes.size() - Off);
      R->Data.FragmentTable[I].FragmentLength = UINT32(Len);
      R->Data.FragmentTable[I].FragmentBuffer = R->Bytes.data() + Off;
    }
    Owner->Unrecycled++;
    EFI_UDP4_COMPLETION_TOKEN *T = C.RxTokens.front();
    // Popped before the signal, so a notify function can pass the same token to Receive again
    // without being refused as a duplicate.
    C.RxTokens.pop_front();
    T->Packet.RxData = &R->Data;
    T->Status = EFI_SUCCESS;
    Bs->SignalEvent(T->Event);
  }
  if (Owner->Scripted) return;
  // A socket is read only while a token waits; otherwise datagrams stay in the kernel's buffer for
  // a later poll.
  while (C.Configured && !C.RxTokens.empty()) {
    // Larger than any UDP payload over IPv4, so recvfrom cannot cut a datagram short.
    uint8_t Buffer[65536];
    sockaddr_in From{};
    socklen_t FromLength = sizeof(From);
    ssize_t Got = recvfrom(C.Fd, Buffer, sizeof(Buffer), 0, reinterpret_cast<sockaddr *>(&From), &FromLength);
    // The socket is non-blocking, so an empty one ends the loop here. A result of 0 is a valid
    // empty datagram and is delivered.
    if (Got < 0) return;
    auto *R = static_cast<RxRecord *>(::operator new(sizeof(RxRecord)));
    new (R) RxRecord{};
    R->Owner = C.Owner;
    R->Bytes.assign(Buffer, Buffer + Got);
    EFI_BOOT_SERVICES *Bs = C.Owner->P.BootServices();
    if (EFI_ERROR(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Recycle, R, &R->Data.RecycleSignal))) {
      R->~RxRecord();
      ::operator delete(R);
      return;
    }
    std::memcpy(R->Data.UdpSession.SourceAddress.Addr, &From.sin_addr.s_addr, 4);
    R->Data.UdpSession.SourcePort = ntohs(From.sin_port);
    R->Data.UdpSession.DestinationAddress = C.Config.StationAddress;
    R->Data.UdpSession.DestinationPort = C.Config.StationPort;
    R->Data.DataLength = UINT32(Got);
    R->Data.FragmentCount = 1;
    R->Data.FragmentTable[0].FragmentLength = UINT32(Got);
    R->Data.FragmentTable[0].FragmentBuffer = R->Bytes.data();
    C.Owner->Unrecycled++;
    EFI_UDP4_COMPLETION_TOKEN *T = C.RxTokens.front();
    C.RxTokens.pop_front();
    T->Packet.RxData = &R->Data;
    T->Status = EFI_SUCCESS;
    Bs->SignalEvent(T->Event);
  }
}

}  // namespace mtftp4test
