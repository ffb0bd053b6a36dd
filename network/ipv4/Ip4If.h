// Link interfaces: one IPv4 address/subnet on the service's link. Sends
// through the shared MNP child, resolves next hops through an ARP child of
// its own (queueing frames while a resolution is pending) and keeps one
// receive posted.
#pragma once
#include "lib/uefi/Protocol/Arp.h"
#include "lib/uefi/Protocol/ManagedNetwork.h"
#include "network/ipv4/Ip4Common.h"
#include "network/lib/NetLib.h"

inline constexpr UINT32 IP4_FRAME_TX_SIGNATURE = SIGNATURE_32('I', 'P', 'F', 'T');
inline constexpr UINT32 IP4_FRAME_RX_SIGNATURE = SIGNATURE_32('I', 'P', 'F', 'R');
inline constexpr UINT32 IP4_FRAME_ARP_SIGNATURE = SIGNATURE_32('I', 'P', 'F', 'A');
inline constexpr UINT32 IP4_INTERFACE_SIGNATURE = SIGNATURE_32('I', 'P', 'I', 'F');

// Completion of a frame: (instance or null, packet or null, status, link flags, context).
using IP4_FRAME_DONE = VOID (*)(IP4_INSTANCE *IpInstance, NET_BUFFER *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                                VOID *Context);

struct IP4_LINK_SEND_TOKEN {
  UINT32 Signature;
  LIST_ENTRY Link;
  IP4_LINK_INTERFACE *Interface;
  IP4_INSTANCE *IpInstance;
  IP4_FRAME_DONE Completion;
  NET_BUFFER *Packet;
  VOID *Context;
  EFI_MAC_ADDRESS DstMac;
  EFI_MAC_ADDRESS SrcMac;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN LinkToken;
  UINT32 FragmentRoom;  // fragment table entries the record has room for
  EFI_MANAGED_NETWORK_TRANSMIT_DATA LinkTxData;  // must stay last: the fragment table grows past it
};

struct IP4_LINK_RECV_TOKEN {
  UINT32 Signature;
  IP4_LINK_INTERFACE *Interface;
  IP4_INSTANCE *IpInstance;
  IP4_FRAME_DONE Completion;
  VOID *Context;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN LinkToken;
};

struct IP4_ARP_QUEUE {
  UINT32 Signature;
  LIST_ENTRY Link;
  LIST_ENTRY Frames;
  IP4_LINK_INTERFACE *Interface;
  EFI_EVENT ResolvedEvent;
  UINT32 TargetAddress;  // network byte order
  EFI_MAC_ADDRESS TargetMac;
};

struct IP4_LINK_INTERFACE {
  UINT32 Signature;
  LIST_ENTRY Link;
  INTN RefCnt;
  UINT32 Address;
  UINT32 SubnetMask;
  UINT32 SubnetBroadcast;
  UINT32 NetBroadcast;
  BOOLEAN Configured;
  EFI_HANDLE Controller;
  EFI_HANDLE Image;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;
  EFI_ARP_PROTOCOL *Arp;
  EFI_HANDLE ArpHandle;
  LIST_ENTRY ArpQues;
  LIST_ENTRY SentFrames;
  IP4_LINK_RECV_TOKEN *ReceiveToken;
  EFI_MAC_ADDRESS StationMac;
  EFI_MAC_ADDRESS BroadcastMac;
  UINT32 MacLength;
  LIST_ENTRY IpInstances;
  BOOLEAN PromiscuousReceive;
};

// Link tokens are recycled with their events while a service runs: the
// first service to start begins keeping them, the last to stop releases
// them (and the packet buffers' own lists, which go with them).
VOID Ip4FreeListsStart();
VOID Ip4FreeListsStop();
// Releases what the lists keep; they stay in use.
VOID Ip4FreeListsFlush();

// Selects the frames to cancel: TRUE for a frame that matches Context.
using IP4_FRAME_TO_CANCEL = BOOLEAN (*)(IP4_LINK_SEND_TOKEN *Frame, VOID *Context);

IP4_LINK_INTERFACE *Ip4InterfaceCreate(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, EFI_HANDLE Controller, EFI_HANDLE Image);
EFI_STATUS Ip4InterfaceSetAddress(IP4_LINK_INTERFACE *Interface, UINT32 Address, UINT32 SubnetMask);
EFI_STATUS Ip4InterfaceRelease(IP4_LINK_INTERFACE *Interface, IP4_INSTANCE *IpInstance);
EFI_STATUS Ip4InterfaceSend(IP4_LINK_INTERFACE *Interface, IP4_INSTANCE *IpInstance, NET_BUFFER *Packet, UINT32 NextHop,
                            IP4_FRAME_DONE Completion, VOID *Context);
EFI_STATUS Ip4InterfaceReceive(IP4_LINK_INTERFACE *Interface, IP4_INSTANCE *IpInstance, IP4_FRAME_DONE Completion,
                               VOID *Context);
VOID Ip4InterfaceCancel(IP4_LINK_INTERFACE *Interface, EFI_STATUS IoStatus, IP4_FRAME_TO_CANCEL FrameToCancel,
                        VOID *Context);
VOID Ip4InterfaceCancelReceive(IP4_LINK_INTERFACE *Interface);
BOOLEAN Ip4IsInstanceFrame(IP4_LINK_SEND_TOKEN *Frame, VOID *Context);

// Deferred handlers run at TPL_CALLBACK after the link signals an event.
VOID EFIAPI Ip4FrameSentHandler(VOID *Context);
VOID EFIAPI Ip4ArpResolvedHandler(VOID *Context);
VOID EFIAPI Ip4FrameReceivedHandler(VOID *Context);
// Release callback of a received frame's buffer: gives the frame back to MNP.
VOID EFIAPI Ip4ReturnFrame(VOID *Context);
