// Entry point of the Quorlin image.
#include "network/ipv4/Ip4Driver.h"

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle,
                                                                            EFI_SYSTEM_TABLE *SystemTable) {
  return Ip4ImageEntry(ImageHandle, SystemTable);
}
