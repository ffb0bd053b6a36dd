// IPv4 address configuration protocol: the policy (static or DHCP), the
// manual address, gateways and DNS servers of one controller, and events
// signalled when one of them changes.
#pragma once
#include "lib/uefi/UefiTables.h"
#include "lib/uefi/Protocol/Ip4.h"

// Describes the table that reads and changes the IPv4 settings of one network interface. SetData
// and GetData carry untyped buffers, and the data type passed with them decides how the buffer is
// laid out, for example as one of the structs below. An event registered for a data type is
// signalled on a change, after which the caller reads the new value with GetData.
inline EFI_GUID gEfiIp4Config2ProtocolGuid = {0x5B446ED1, 0xE30B, 0x4FAA, {0x87, 0x1A, 0x36, 0x54, 0xEC, 0xA3, 0x60, 0x80}};

// Values count from 0, so valid types are 0 to 4 and Ip4Config2DataTypeMaximum (5) is a bound, not
// a type.
enum EFI_IP4_CONFIG2_DATA_TYPE : UINT32 {
  Ip4Config2DataTypeInterfaceInfo,
  Ip4Config2DataTypePolicy,
  Ip4Config2DataTypeManualAddress,
  Ip4Config2DataTypeGateway,
  Ip4Config2DataTypeDnsServer,
  Ip4Config2DataTypeMaximum
};

inline constexpr UINTN EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE = 32;

// Natural alignment puts 3 bytes of padding after IfType and 4 after RouteTableSize, which the
// asserts below pin down. The 128 bytes include the RouteTable pointer but not the routes it
// points to.
struct EFI_IP4_CONFIG2_INTERFACE_INFO {
  CHAR16 Name[EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE];
  UINT8 IfType;
  UINT32 HwAddressSize;
  EFI_MAC_ADDRESS HwAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 RouteTableSize;
  EFI_IP4_ROUTE_TABLE *RouteTable;
};
static_assert(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) == 128);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddress) == 72);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTable) == 120);

// The fixed 32-bit base type sets the buffer size for a policy: 4 bytes.
enum EFI_IP4_CONFIG2_POLICY : UINT32 { Ip4Config2PolicyStatic, Ip4Config2PolicyDhcp, Ip4Config2PolicyMax };

struct EFI_IP4_CONFIG2_MANUAL_ADDRESS {
  EFI_IPv4_ADDRESS Address;
  EFI_IPv4_ADDRESS SubnetMask;
};
static_assert(sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) == 8);

struct EFI_IP4_CONFIG2_PROTOCOL;

using EFI_IP4_CONFIG2_SET_DATA = EFI_STATUS(EFIAPI *)(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                      UINTN DataSize, VOID *Data);
using EFI_IP4_CONFIG2_GET_DATA = EFI_STATUS(EFIAPI *)(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                      UINTN *DataSize, VOID *Data);
using EFI_IP4_CONFIG2_REGISTER_NOTIFY = EFI_STATUS(EFIAPI *)(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                             EFI_IP4_CONFIG2_DATA_TYPE DataType, EFI_EVENT Event);
using EFI_IP4_CONFIG2_UNREGISTER_NOTIFY = EFI_STATUS(EFIAPI *)(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                               EFI_IP4_CONFIG2_DATA_TYPE DataType, EFI_EVENT Event);

// SetData takes its size by value, while GetData takes a pointer so that it can report the size
// back.
struct EFI_IP4_CONFIG2_PROTOCOL {
  EFI_IP4_CONFIG2_SET_DATA SetData;
  EFI_IP4_CONFIG2_GET_DATA GetData;
  EFI_IP4_CONFIG2_REGISTER_NOTIFY RegisterDataNotify;
  EFI_IP4_CONFIG2_UNREGISTER_NOTIFY UnregisterDataNotify;
};
static_assert(sizeof(EFI_IP4_CONFIG2_PROTOCOL) == 32);
