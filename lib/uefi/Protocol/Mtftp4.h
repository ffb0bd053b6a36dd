// MTFTPv4 protocol and its service binding: a TFTP client (RFC 1350 with
// the option extension) per child, used here in its blocking form.
// Packets are as they are on the wire: multi-byte fields in network order.
#pragma once
#include "lib/uefi/UefiTables.h"

inline EFI_GUID gEfiMtftp4ServiceBindingProtocolGuid = {0x2FE800BE, 0x8F01, 0x4AA6, {0x94, 0x6B, 0xD7, 0x13, 0x88, 0xE1, 0x83, 0x3F}};
inline EFI_GUID gEfiMtftp4ProtocolGuid = {0x78247C57, 0x63DB, 0x4708, {0x99, 0xC2, 0xA8, 0xB4, 0xA9, 0xA6, 0x1F, 0x6B}};

// Packet opcodes.
inline constexpr UINT16 EFI_MTFTP4_OPCODE_RRQ = 1;
inline constexpr UINT16 EFI_MTFTP4_OPCODE_WRQ = 2;
inline constexpr UINT16 EFI_MTFTP4_OPCODE_DATA = 3;
inline constexpr UINT16 EFI_MTFTP4_OPCODE_ACK = 4;
inline constexpr UINT16 EFI_MTFTP4_OPCODE_ERROR = 5;
inline constexpr UINT16 EFI_MTFTP4_OPCODE_OACK = 6;
inline constexpr UINT16 EFI_MTFTP4_OPCODE_DIR = 7;
inline constexpr UINT16 EFI_MTFTP4_OPCODE_DATA8 = 8;
inline constexpr UINT16 EFI_MTFTP4_OPCODE_ACK8 = 9;

// Error codes of an ERROR packet.
inline constexpr UINT16 EFI_MTFTP4_ERRORCODE_NOT_DEFINED = 0;
inline constexpr UINT16 EFI_MTFTP4_ERRORCODE_FILE_NOT_FOUND = 1;
inline constexpr UINT16 EFI_MTFTP4_ERRORCODE_ACCESS_VIOLATION = 2;
inline constexpr UINT16 EFI_MTFTP4_ERRORCODE_DISK_FULL = 3;
inline constexpr UINT16 EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION = 4;
inline constexpr UINT16 EFI_MTFTP4_ERRORCODE_UNKNOWN_TRANSFER_ID = 5;
inline constexpr UINT16 EFI_MTFTP4_ERRORCODE_FILE_ALREADY_EXISTS = 6;
inline constexpr UINT16 EFI_MTFTP4_ERRORCODE_NO_SUCH_USER = 7;
inline constexpr UINT16 EFI_MTFTP4_ERRORCODE_REQUEST_DENIED = 8;

#pragma pack(push, 1)
struct EFI_MTFTP4_REQ_HEADER {
  UINT16 OpCode;
  UINT8 Filename[1];
};
struct EFI_MTFTP4_OACK_HEADER {
  UINT16 OpCode;
  UINT8 Data[1];
};
struct EFI_MTFTP4_DATA_HEADER {
  UINT16 OpCode;
  UINT16 Block;
  UINT8 Data[1];
};
struct EFI_MTFTP4_ACK_HEADER {
  UINT16 OpCode;
  UINT16 Block[1];
};
struct EFI_MTFTP4_DATA8_HEADER {
  UINT16 OpCode;
  UINT64 Block;
  UINT8 Data[1];
};
struct EFI_MTFTP4_ACK8_HEADER {
  UINT16 OpCode;
  UINT64 Block[1];
};
struct EFI_MTFTP4_ERROR_HEADER {
  UINT16 OpCode;
  UINT16 ErrorCode;
  UINT8 ErrorMessage[1];
};
union EFI_MTFTP4_PACKET {
  UINT16 OpCode;
  EFI_MTFTP4_REQ_HEADER Rrq;
  EFI_MTFTP4_REQ_HEADER Wrq;
  EFI_MTFTP4_OACK_HEADER Oack;
  EFI_MTFTP4_DATA_HEADER Data;
  EFI_MTFTP4_ACK_HEADER Ack;
  EFI_MTFTP4_DATA8_HEADER Data8;
  EFI_MTFTP4_ACK8_HEADER Ack8;
  EFI_MTFTP4_ERROR_HEADER Error;
};
#pragma pack(pop)
static_assert(sizeof(EFI_MTFTP4_DATA_HEADER) == 5 && __builtin_offsetof(EFI_MTFTP4_DATA_HEADER, Data) == 4);
static_assert(sizeof(EFI_MTFTP4_DATA8_HEADER) == 11 && sizeof(EFI_MTFTP4_ERROR_HEADER) == 5);
static_assert(sizeof(EFI_MTFTP4_PACKET) == 11);

struct EFI_MTFTP4_CONFIG_DATA {
  BOOLEAN UseDefaultSetting;
  EFI_IPv4_ADDRESS StationIp;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 LocalPort;
  EFI_IPv4_ADDRESS GatewayIp;
  EFI_IPv4_ADDRESS ServerIp;
  UINT16 InitialServerPort;  // 0: the protocol's port (69)
  UINT16 TryCount;
  UINT16 TimeoutValue;       // seconds
};
static_assert(__builtin_offsetof(EFI_MTFTP4_CONFIG_DATA, StationIp) == 1);
static_assert(__builtin_offsetof(EFI_MTFTP4_CONFIG_DATA, LocalPort) == 10);
static_assert(__builtin_offsetof(EFI_MTFTP4_CONFIG_DATA, GatewayIp) == 12);
static_assert(__builtin_offsetof(EFI_MTFTP4_CONFIG_DATA, ServerIp) == 16);
static_assert(__builtin_offsetof(EFI_MTFTP4_CONFIG_DATA, InitialServerPort) == 20);
static_assert(sizeof(EFI_MTFTP4_CONFIG_DATA) == 26);

struct EFI_MTFTP4_MODE_DATA {
  EFI_MTFTP4_CONFIG_DATA ConfigData;
  UINT8 SupportedOptionCount;
  UINT8 **SupportedOptoins;
  UINT8 UnsupportedOptionCount;
  UINT8 **UnsupportedOptoins;
};
static_assert(__builtin_offsetof(EFI_MTFTP4_MODE_DATA, SupportedOptoins) == 32);
static_assert(sizeof(EFI_MTFTP4_MODE_DATA) == 56);

struct EFI_MTFTP4_OVERRIDE_DATA {
  EFI_IPv4_ADDRESS GatewayIp;
  EFI_IPv4_ADDRESS ServerIp;
  UINT16 ServerPort;
  UINT16 TryCount;
  UINT16 TimeoutValue;
};
static_assert(sizeof(EFI_MTFTP4_OVERRIDE_DATA) == 14);

// One option of a request or of a server's option acknowledgement:
// NUL-terminated ASCII name and value.
struct EFI_MTFTP4_OPTION {
  UINT8 *OptionStr;
  UINT8 *ValueStr;
};
static_assert(sizeof(EFI_MTFTP4_OPTION) == 16);

struct EFI_MTFTP4_PROTOCOL;
struct EFI_MTFTP4_TOKEN;

// Called for every packet received during a transfer; an error status
// ends the transfer with EFI_ABORTED.
using EFI_MTFTP4_CHECK_PACKET = EFI_STATUS(EFIAPI *)(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token, UINT16 PacketLen, EFI_MTFTP4_PACKET *Paket);
using EFI_MTFTP4_TIMEOUT_CALLBACK = EFI_STATUS(EFIAPI *)(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token);
using EFI_MTFTP4_PACKET_NEEDED = EFI_STATUS(EFIAPI *)(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token, UINT16 *Length, VOID **Buffer);

struct EFI_MTFTP4_TOKEN {
  EFI_STATUS Status;
  EFI_EVENT Event;  // NULL: the call blocks until the transfer ends
  EFI_MTFTP4_OVERRIDE_DATA *OverrideData;
  UINT8 *Filename;
  UINT8 *ModeStr;   // NULL: "octet"
  UINT32 OptionCount;
  EFI_MTFTP4_OPTION *OptionList;
  UINT64 BufferSize;  // in: room in Buffer; out: bytes received
  VOID *Buffer;
  VOID *Context;
  EFI_MTFTP4_CHECK_PACKET CheckPacket;
  EFI_MTFTP4_TIMEOUT_CALLBACK TimeoutCallback;
  EFI_MTFTP4_PACKET_NEEDED PacketNeeded;
};
static_assert(__builtin_offsetof(EFI_MTFTP4_TOKEN, OptionCount) == 40);
static_assert(__builtin_offsetof(EFI_MTFTP4_TOKEN, OptionList) == 48);
static_assert(__builtin_offsetof(EFI_MTFTP4_TOKEN, BufferSize) == 56);
static_assert(__builtin_offsetof(EFI_MTFTP4_TOKEN, CheckPacket) == 80);
static_assert(sizeof(EFI_MTFTP4_TOKEN) == 104);

using EFI_MTFTP4_GET_MODE_DATA = EFI_STATUS(EFIAPI *)(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_MODE_DATA *ModeData);
using EFI_MTFTP4_CONFIGURE = EFI_STATUS(EFIAPI *)(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_CONFIG_DATA *MtftpConfigData);
// Sends a read request with the options and returns the server's first
// reply (an option acknowledgement) in a pool buffer the caller frees.
using EFI_MTFTP4_GET_INFO = EFI_STATUS(EFIAPI *)(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_OVERRIDE_DATA *OverrideData, UINT8 *Filename, UINT8 *ModeStr,
                                                 UINT8 OptionCount, EFI_MTFTP4_OPTION *OptionList, UINT32 *PacketLength,
                                                 EFI_MTFTP4_PACKET **Packet);
// The options of an option acknowledgement; *OptionList (pool, the caller
// frees it) points into Packet.
using EFI_MTFTP4_PARSE_OPTIONS = EFI_STATUS(EFIAPI *)(EFI_MTFTP4_PROTOCOL *This, UINT32 PacketLen, EFI_MTFTP4_PACKET *Packet, UINT32 *OptionCount,
                                                      EFI_MTFTP4_OPTION **OptionList);
using EFI_MTFTP4_READ_FILE = EFI_STATUS(EFIAPI *)(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token);
using EFI_MTFTP4_WRITE_FILE = EFI_STATUS(EFIAPI *)(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token);
using EFI_MTFTP4_READ_DIRECTORY = EFI_STATUS(EFIAPI *)(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token);
using EFI_MTFTP4_POLL = EFI_STATUS(EFIAPI *)(EFI_MTFTP4_PROTOCOL *This);

struct EFI_MTFTP4_PROTOCOL {
  EFI_MTFTP4_GET_MODE_DATA GetModeData;
  EFI_MTFTP4_CONFIGURE Configure;
  EFI_MTFTP4_GET_INFO GetInfo;
  EFI_MTFTP4_PARSE_OPTIONS ParseOptions;
  EFI_MTFTP4_READ_FILE ReadFile;
  EFI_MTFTP4_WRITE_FILE WriteFile;
  EFI_MTFTP4_READ_DIRECTORY ReadDirectory;
  EFI_MTFTP4_POLL Poll;
};
static_assert(sizeof(EFI_MTFTP4_PROTOCOL) == 64);
