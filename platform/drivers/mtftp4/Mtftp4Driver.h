// MTFTPv4 driver: binds to every controller that offers the UDPv4 service
// binding, installs the MTFTPv4 service binding and hands out
// EFI_MTFTP4_PROTOCOL children. Each child runs its own TFTP client
// (read, write, directory read, option query) over a UDPv4 child of its
// own; one operation at a time per child.
//
// The receive path is driven two ways: by the UDP receive token's
// notification (a transfer started with a token event), and, while a call
// blocks, by the call itself polling UDPv4 (which polls IPv4, MNP and the
// network device) and handling each datagram as soon as it is there. So a
// blocking read goes as fast as the link answers; the tick timer only
// measures time-outs.
#pragma once
#include "lib/base/Base.h"
#include "lib/base/List.h"
#include "lib/uefi/Protocol/ComponentName.h"
#include "lib/uefi/Protocol/DriverBinding.h"
#include "lib/uefi/Protocol/Mtftp4.h"
#include "lib/uefi/Protocol/ServiceBinding.h"
#include "lib/uefi/Protocol/Udp4.h"
#include "platform/drivers/mtftp4/Mtftp4Wire.h"

// ---- Settings -------------------------------------------------------------
// Time-outs are counted in ticks of this period: fine enough for the
// one-second granularity of TimeoutValue, coarse enough to cost nothing.
inline constexpr UINT64 PcdMtftp4TickPeriod = 500000;  // 50 ms, in 100 ns units
inline constexpr UINT32 PcdMtftp4TicksPerSecond = 20;
// A blocking call that found nothing to do waits this long before it polls
// again. Short, because a lock-step transfer's rate is one block per round
// trip and the round trip on a virtual link is well under a millisecond.
inline constexpr UINT32 PcdMtftp4IdleStallUs = 10;
// After this many quiet rounds the pause doubles each round up to the
// largest pause: a server that does not answer costs no busy polling.
inline constexpr UINT32 PcdMtftp4IdleRounds = 64;
inline constexpr UINT32 PcdMtftp4MaxIdleStallUs = 1000;
// Defaults of a configuration that names none (UEFI's MTFTPv4 defaults).
inline constexpr UINT16 PcdMtftp4DefaultTryCount = 3;
inline constexpr UINT16 PcdMtftp4DefaultTimeout = 3;  // seconds
// The window the client asks for when the caller names none: 1, lock-step
// (no windowsize option sent). Under U-Boot in QEMU a window of blocks
// arriving back to back loses all but the first frames in the firmware's
// Simple Network as this stack drives it, and 33 or more frames wedge its
// virtio-net receive for good; a platform that knows better sets the
// variable below (at most 32 frames in flight).
inline constexpr UINT32 PcdMtftp4DefaultWindowSize = 1;
inline constexpr UINT32 PcdMtftp4MaxDefaultWindowSize = 32;
// The platform may set another default window (1..32, a UINT16) in this
// variable without a rebuild, e.g. from U-Boot (the value is a number,
// stored little endian):
//   setenv -e -guid 5C2E8A1F-3B7D-4E19-9A46-0D8F1B6C7E25 -bs -rt MtftpWindowSize =0x0020
// A caller's own windowsize option still wins, and is not held to 32.
inline EFI_GUID gMtftp4SettingsGuid = {0x5C2E8A1F, 0x3B7D, 0x4E19, {0x9A, 0x46, 0x0D, 0x8F, 0x1B, 0x6C, 0x7E, 0x25}};
inline constexpr CHAR16 PcdMtftp4WindowVariable[] = u"MtftpWindowSize";
// A duplicate of the block last acknowledged is acknowledged again only
// this long after that ACK (a server retransmits after a second or so;
// anything sooner crossed the ACK on the wire).
inline constexpr UINT32 PcdMtftp4ReAckTicks = 2;
// Transmit slots per child: an ACK (or a DATA block) and error replies to
// strangers may be in flight together.
inline constexpr UINT32 PcdMtftp4TxSlots = 4;
// The block asked for when the caller names none is the largest that fits
// the link's packet, and no larger than fits a 1500-byte Ethernet frame:
// U-Boot's Simple Network reports the whole frame (1518 or 1522 bytes) as
// its maximum packet size, and a block sized from that arrives as two IPv4
// fragments. A caller on a larger MTU names its block size.
inline constexpr UINT32 PcdMtftp4MaxDefaultBlockSize = 1468;
// The UDP header below a TFTP packet.
inline constexpr UINT32 PcdMtftp4UdpHeader = 8;

inline constexpr UINT32 MTFTP4_SERVICE_SIGNATURE = SIGNATURE_32('T', 'F', 'T', 'S');
inline constexpr UINT32 MTFTP4_INSTANCE_SIGNATURE = SIGNATURE_32('T', 'F', 'T', 'I');

struct MTFTP4_SERVICE;
struct MTFTP4_INSTANCE;

struct MTFTP4_TX {
  EFI_UDP4_COMPLETION_TOKEN Token;
  EFI_UDP4_TRANSMIT_DATA TxData;
  EFI_UDP4_SESSION_DATA Session;
  EFI_IPv4_ADDRESS Gateway;
  BOOLEAN Busy;
  UINT32 Capacity;
  UINT8 *Data;
};

enum MTFTP4_OPERATION : UINT8 { Mtftp4OpNone, Mtftp4OpRead, Mtftp4OpWrite, Mtftp4OpDirectory, Mtftp4OpInfo };

// One operation of a child, from its request to its end.
struct MTFTP4_TRANSFER {
  MTFTP4_OPERATION Op;
  EFI_MTFTP4_TOKEN *Token;   // the caller's (a private one for GetInfo)
  BOOLEAN Done;
  EFI_STATUS Result;
  // Where and how often.
  EFI_IPv4_ADDRESS Server;
  UINT16 ServerPort;         // where the request goes
  UINT16 Tid;                // the server's port for the transfer; 0 until it answers
  EFI_IPv4_ADDRESS Gateway;
  BOOLEAN HasGateway;
  UINT32 TryCount;
  UINT32 TimeoutTicks;
  UINT32 Tries;              // sends of the packet now awaiting an answer
  UINT32 LastActivity;       // tick of the last send or progress
  // The request, kept for retransmission (with and without options).
  UINT8 *Request;
  UINT32 RequestLength;
  UINT32 PlainLength;        // the request without options
  BOOLEAN OptionsSent;
  MTFTP4_OPTION_VALUES Asked;
  // Agreed values.
  UINT32 BlockSize;
  UINT32 WindowSize;
  BOOLEAN TsizeKnown;
  UINT64 Tsize;
  // Progress.
  UINT64 Blocks;             // blocks received (read) or acknowledged (write)
  UINT64 Bytes;              // data bytes received or acknowledged
  UINT64 AckedBlocks;        // read: Blocks at the last ACK sent
  UINT32 LastAck;            // read: tick of the last ACK sent
  BOOLEAN GapAcked;          // read: an ACK for a gap went out, none since
  BOOLEAN Negotiated;        // the first reply was handled
  BOOLEAN Overflow;          // read: more data than the buffer holds
  // Contiguous copy of a datagram that came in pieces (for callbacks).
  UINT8 *Scratch;
  UINT32 ScratchSize;
  // Write: the block awaiting its ACK.
  UINT8 *Block;
  UINT32 BlockLength;
  BOOLEAN LastBlockSent;
  // GetInfo: the first reply.
  EFI_MTFTP4_PACKET *Reply;
  UINT32 ReplyLength;
};

struct MTFTP4_INSTANCE {
  UINT32 Signature;
  LIST_ENTRY Link;  // on the service's Children
  MTFTP4_SERVICE *Service;
  EFI_MTFTP4_PROTOCOL Mtftp4;
  EFI_HANDLE Handle;
  BOOLEAN Destroyed;

  EFI_HANDLE UdpHandle;
  EFI_UDP4_PROTOCOL *Udp;
  BOOLEAN UdpConfigured;
  BOOLEAN Configured;
  EFI_MTFTP4_CONFIG_DATA Config;

  EFI_UDP4_COMPLETION_TOKEN RxToken;
  BOOLEAN RxPosted;
  EFI_EVENT Timer;           // TPL_NOTIFY: counts ticks, signals WorkEvent
  EFI_EVENT WorkEvent;       // TPL_CALLBACK: time-outs of a transfer with a token event
  volatile UINT32 Ticks;
  MTFTP4_TX Tx[PcdMtftp4TxSlots];
  UINT32 CallbackDepth;      // inside a caller's callback
  UINT32 BlockingDepth;      // inside a blocking call
  MTFTP4_TRANSFER Transfer;
};

struct MTFTP4_SERVICE {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE DriverHandle;
  EFI_SERVICE_BINDING_PROTOCOL *UdpSb;
  // A UDP child the service holds BY_DRIVER, so that the firmware stops
  // this driver before the UDP service goes.
  EFI_HANDLE UdpChildHandle;
  EFI_UDP4_PROTOCOL *Udp;
  BOOLEAN Stopping;
  LIST_ENTRY Children;
  UINTN ChildCount;
};

EFI_STATUS EFIAPI Mtftp4DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// ---- Inside the driver ----------------------------------------------------
extern EFI_DRIVER_BINDING_PROTOCOL gMtftp4DriverBinding;

VOID Mtftp4InitializeInstance(MTFTP4_SERVICE *Service, MTFTP4_INSTANCE *Instance);
// Ends any operation (EFI_ABORTED) and gives up the UDP configuration.
VOID Mtftp4ResetInstance(MTFTP4_INSTANCE *Instance);

// The client (Mtftp4Io.cpp); all at TPL_CALLBACK.
// Starts an operation on a configured, idle child: the request goes out.
EFI_STATUS Mtftp4StartTransfer(MTFTP4_INSTANCE *Instance, MTFTP4_OPERATION Op, EFI_MTFTP4_TOKEN *Token);
// Configures the UDP child again when the default address was missing at
// Configure (EFI_NO_MAPPING while it still is).
EFI_STATUS Mtftp4EnsureUdp(MTFTP4_INSTANCE *Instance);
// Runs the operation until it ends, polling the layers below.
EFI_STATUS Mtftp4WaitTransfer(MTFTP4_INSTANCE *Instance, EFI_TPL CallerTpl);
// Handles what came in and what timed out; TRUE when anything happened.
BOOLEAN Mtftp4DoWork(MTFTP4_INSTANCE *Instance);
// Ends the running operation with Status: the token is completed (event
// signalled), the transfer's memory released.
VOID Mtftp4EndTransfer(MTFTP4_INSTANCE *Instance, EFI_STATUS Status);
// The UDP receive posted for the child (when not already).
EFI_STATUS Mtftp4PostReceive(MTFTP4_INSTANCE *Instance);
VOID EFIAPI Mtftp4RxNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI Mtftp4TimerNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI Mtftp4WorkNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI Mtftp4TxNotify(EFI_EVENT Event, VOID *Context);
// Closes the transmit slots (waiting for none: the UDP child is reset first).
VOID Mtftp4FreeTxSlots(MTFTP4_INSTANCE *Instance);
