// The setup form of the address configuration: its variable-store record,
// the conversions between that record, dotted-decimal text and the
// configuration items, the field checks with their messages, and the
// configuration access the form browser calls.
#pragma once
#include "network/ipv4/config/Ip4Config2Impl.h"

inline EFI_GUID gIp4Config2NvDataGuid = {0x9B942747, 0x154E, 0x4D29, {0xA4, 0x36, 0xBF, 0x71, 0x00, 0xC8, 0xB5, 0x3B}};
inline EFI_GUID gIp4Config2VendorNodeGuid = {0x9FB1A1F3, 0x3B71, 0x4324, {0xB3, 0x9A, 0x74, 0x5C, 0xBB, 0x01, 0x5F, 0xFF}};
inline constexpr const CHAR16 *IP4_CONFIG2_NVDATA_NAME = u"IP4_CONFIG2_IFR_NVDATA";

inline constexpr UINTN IP4_CONFIG2_IP_TEXT_CHARS = 16;
inline constexpr UINTN IP4_CONFIG2_DNS_TEXT_CHARS = 255;

// Question ids of the form.
inline constexpr EFI_QUESTION_ID IP4_CONFIG2_KEY_CONFIGURED = 0x100;
inline constexpr EFI_QUESTION_ID IP4_CONFIG2_KEY_ENABLE_DHCP = 0x101;
inline constexpr EFI_QUESTION_ID IP4_CONFIG2_KEY_LOCAL_IP = 0x102;
inline constexpr EFI_QUESTION_ID IP4_CONFIG2_KEY_SUBNET_MASK = 0x103;
inline constexpr EFI_QUESTION_ID IP4_CONFIG2_KEY_GATEWAY = 0x104;
inline constexpr EFI_QUESTION_ID IP4_CONFIG2_KEY_DNS = 0x105;
inline constexpr EFI_QUESTION_ID IP4_CONFIG2_KEY_SAVE = 0x106;

#pragma pack(push, 1)
struct IP4_CONFIG2_IFR_NVDATA {
  UINT8 Configured;
  UINT8 EnableDhcp;
  CHAR16 LocalIpAddress[IP4_CONFIG2_IP_TEXT_CHARS];
  CHAR16 LocalNetMask[IP4_CONFIG2_IP_TEXT_CHARS];
  CHAR16 LocalGateway[IP4_CONFIG2_IP_TEXT_CHARS];
  CHAR16 LocalDnsServers[IP4_CONFIG2_DNS_TEXT_CHARS];
};
#pragma pack(pop)
static_assert(sizeof(IP4_CONFIG2_IFR_NVDATA) == 608);
static_assert(__builtin_offsetof(IP4_CONFIG2_IFR_NVDATA, LocalIpAddress) == 2);
static_assert(__builtin_offsetof(IP4_CONFIG2_IFR_NVDATA, LocalNetMask) == 34);
static_assert(__builtin_offsetof(IP4_CONFIG2_IFR_NVDATA, LocalGateway) == 66);
static_assert(__builtin_offsetof(IP4_CONFIG2_IFR_NVDATA, LocalDnsServers) == 98);

// The form's text fields, for FormCheckField.
enum IP4_CONFIG2_FORM_FIELD { FormFieldStationAddress, FormFieldSubnetMask, FormFieldGateway, FormFieldDnsServers };

// Text is a buffer of 16 characters.
VOID FormIpToText(const EFI_IPv4_ADDRESS *Ip, CHAR16 *Text);
// Addresses separated by single spaces; at most TextChars characters with
// the NUL are written (whole addresses only).
VOID FormIpListToText(const EFI_IPv4_ADDRESS *Ips, UINTN Count, CHAR16 *Text, UINTN TextChars);
EFI_STATUS FormTextToIp(const CHAR16 *Text, EFI_IPv4_ADDRESS *Ip);
EFI_STATUS FormTextToIpList(const CHAR16 *Text, EFI_IPv4_ADDRESS **Ips, UINTN *Count);
// Prefix length of a contiguous mask (network order), 0 otherwise and for 0.0.0.0.
UINTN FormMaskPrefixLength(const EFI_IPv4_ADDRESS *Mask);
// Checks one field; on failure shows its message and returns the error.
EFI_STATUS FormCheckField(IP4_CONFIG2_FORM_FIELD Field, const IP4_CONFIG2_IFR_NVDATA *IfrNvData);
EFI_STATUS FormConfigToIfr(IP4_CONFIG2_STATE *Instance, IP4_CONFIG2_IFR_NVDATA *IfrNvData);
EFI_STATUS FormIfrToConfig(IP4_CONFIG2_IFR_NVDATA *IfrNvData, IP4_CONFIG2_STATE *Instance);

// Publishes the form for the instance's controller / takes it away again.
EFI_STATUS FormLoad(IP4_CONFIG2_STATE *Instance);
VOID FormUnload(IP4_CONFIG2_STATE *Instance);
