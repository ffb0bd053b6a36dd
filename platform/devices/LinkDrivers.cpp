#include "platform/devices/LinkDrivers.h"

#include <cstdlib>

namespace host {

namespace {
std::string ImagePath(const char *Built, const char *FileName) {
  const char *Dir = std::getenv("HOST_LINK_DRIVER_DIR");
  if (Dir != nullptr && *Dir != '\0') {
    return std::string(Dir) + "/" + FileName;
  }
  return Built;
}
}  // namespace

std::string MnpDriverImagePath() { return ImagePath(HOST_MNP_IMAGE_PATH, "MnpDxe.so"); }
std::string ArpDriverImagePath() { return ImagePath(HOST_ARP_IMAGE_PATH, "ArpDxe.so"); }

EFI_STATUS StartLinkDrivers(Platform &P, LinkDriverImages *Images) {
  LinkDriverImages Loaded;
  Loaded.Mnp = P.LoadImageFile(MnpDriverImagePath());
  if (Loaded.Mnp == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = P.StartImage(Loaded.Mnp);
  if (EFI_ERROR(Status)) {
    P.UnloadImage(Loaded.Mnp);
    return Status;
  }
  Loaded.Arp = P.LoadImageFile(ArpDriverImagePath());
  Status = Loaded.Arp == nullptr ? EFI_NOT_FOUND : P.StartImage(Loaded.Arp);
  if (EFI_ERROR(Status)) {
    if (Loaded.Arp != nullptr) {
      P.UnloadImage(Loaded.Arp);
    }
    P.UnloadImage(Loaded.Mnp);
    return Status;
  }
  if (Images != nullptr) {
    *Images = Loaded;
  }
  return EFI_SUCCESS;
}

}  // namespace host
