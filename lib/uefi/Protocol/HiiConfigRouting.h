// HII configuration routing protocol: moves configuration strings between
// the form browser and the drivers' configuration access protocols, and
// converts between configuration strings and binary blocks.
#pragma once
#include "lib/uefi/DevicePath.h"
#include "lib/uefi/Protocol/HiiDatabase.h"

// Describes the service that stands between a form browser and the drivers' settings.
// ExtractConfig and RouteConfig take the same string parameters as the driver-side access
// protocol, while ExportConfig needs no request. BlockToConfig and ConfigToBlock let a driver that
// keeps its settings in a flat structure avoid parsing the strings itself, and GetAltConfig picks
// an alternative configuration out of a response.
inline EFI_GUID gEfiHiiConfigRoutingProtocolGuid = {0x587E72D7, 0xCC50, 0x4F79, {0x82, 0x09, 0xCA, 0x29, 0x1F, 0xC1, 0xA1, 0x0F}};

struct EFI_HII_CONFIG_ROUTING_PROTOCOL;

using EFI_HII_ROUTING_EXTRACT_CONFIG = EFI_STATUS(EFIAPI *)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING Request,
                                                            EFI_STRING *Progress, EFI_STRING *Results);
using EFI_HII_ROUTING_EXPORT_CONFIG = EFI_STATUS(EFIAPI *)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, EFI_STRING *Results);
using EFI_HII_ROUTING_ROUTE_CONFIG = EFI_STATUS(EFIAPI *)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING Configuration,
                                                          EFI_STRING *Progress);
using EFI_HII_ROUTING_BLOCK_TO_CONFIG = EFI_STATUS(EFIAPI *)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING ConfigRequest,
                                                             const UINT8 *Block, const UINTN BlockSize, EFI_STRING *Config,
                                                             EFI_STRING *Progress);
using EFI_HII_ROUTING_CONFIG_TO_BLOCK = EFI_STATUS(EFIAPI *)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING ConfigResp,
                                                             UINT8 *Block, UINTN *BlockSize, EFI_STRING *Progress);
using EFI_HII_ROUTING_GET_ALT_CFG = EFI_STATUS(EFIAPI *)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING ConfigResp,
                                                         const EFI_GUID *Guid, const EFI_STRING Name,
                                                         const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const UINT16 *AltCfgId,
                                                         EFI_STRING *AltCfgResp);

// Callers reach these functions by position, so the order is part of the binary interface.
// Swapping two members would still pass the size check below and yet call the wrong function.
struct EFI_HII_CONFIG_ROUTING_PROTOCOL {
  EFI_HII_ROUTING_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_ROUTING_EXPORT_CONFIG ExportConfig;
  EFI_HII_ROUTING_ROUTE_CONFIG RouteConfig;
  EFI_HII_ROUTING_BLOCK_TO_CONFIG BlockToConfig;
  // BlockSize is a pointer here but a plain value in BlockToConfig, because this direction passes
  // a length back out as well as in.
  EFI_HII_ROUTING_CONFIG_TO_BLOCK ConfigToBlock;
  EFI_HII_ROUTING_GET_ALT_CFG GetAltConfig;
};
static_assert(sizeof(EFI_HII_CONFIG_ROUTING_PROTOCOL) == 6 * sizeof(VOID *));
