// The least address configuration a service needs while the full module
// (policies, DHCP, stored configuration, setup form) is not built in: the
// state is initialised and cleaned, the protocol is installed but holds no
// data, and automatic configuration is reported as not available.
// Instances with their own station address work without it.
#include "lib/base/Memory.h"
#include "network/ipv4/Ip4Impl.h"

static constexpr UINT32 IP4_CONFIG2_MINIMAL_SIGNATURE = SIGNATURE_32('I', 'P', 'C', '2');

static EFI_STATUS EFIAPI Config2MinimalSetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                              UINTN DataSize, VOID *Data) {
  if (This == nullptr || Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI Config2MinimalGetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                              UINTN *DataSize, VOID *Data) {
  if (This == nullptr || DataSize == nullptr || (*DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_NOT_FOUND;
}

static EFI_STATUS EFIAPI Config2MinimalNotify(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                             EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS Config2StateInit(IP4_CONFIG2_STATE *Instance) {
  Instance->Signature = IP4_CONFIG2_MINIMAL_SIGNATURE;
  Instance->Config2Protocol.SetData = Config2MinimalSetData;
  Instance->Config2Protocol.GetData = Config2MinimalGetData;
  Instance->Config2Protocol.RegisterDataNotify = Config2MinimalNotify;
  Instance->Config2Protocol.UnregisterDataNotify = Config2MinimalNotify;
  Instance->Initialized = TRUE;
  return EFI_SUCCESS;
}

VOID Config2StateClean(IP4_CONFIG2_STATE *Instance) {
  if (!Instance->Initialized) {
    return;
  }
  if (Instance->Dhcp4DoneEvent != nullptr) {
    gBS->CloseEvent(Instance->Dhcp4DoneEvent);
    Instance->Dhcp4DoneEvent = nullptr;
  }
  Instance->Initialized = FALSE;
}

EFI_STATUS Config2BeginDhcp(IP4_CONFIG2_STATE *Instance) { return EFI_UNSUPPORTED; }

EFI_STATUS Config2TearDownDhcp4(IP4_CONFIG2_STATE *Instance) { return EFI_SUCCESS; }
