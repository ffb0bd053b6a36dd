/*
 * Finds the network driver images and loads and starts them in dependency order. Both start
 * functions are all-or-nothing: when a step fails, whatever was loaded before it is unloaded again
 * and the caller's output is left untouched. A caller that wants to unload the drivers later has
 * to take the handles, since nothing here keeps them.
 */
#include "platform/devices/LinkDrivers.h"

#include <cstdlib>

namespace host {

namespace {
std::string ImagePath(const char *Built, const char *FileName) {
  const char *Dir = std::getenv("HOST_LINK_DRIVER_DIR");
  // An empty variable counts as unset, so the path fixed at build time is used.
  if (Dir != nullptr && *Dir != '\0') {
    return std::string(Dir) + "/" + FileName;
  }
  return Built;
}
}  // namespace

std::string MnpDriverImagePath() { return ImagePath(HOST_MNP_IMAGE_PATH, "MnpDxe.so"); }
std::string ArpDriverImagePath() { return ImagePath(HOST_ARP_IMAGE_PATH, "ArpDxe.so"); }
std::string Udp4DriverImagePath() { return ImagePath(HOST_UDP4_IMAGE_PATH, "Udp4Dxe.so"); }
std::string Mtftp4DriverImagePath() { return ImagePath(HOST_MTFTP4_IMAGE_PATH, "Mtftp4Dxe.so"); }

namespace {
// The transport drivers over the IPv4 driver, in load order.
using ImagePathFunction = std::string (*)();
const ImagePathFunction kTransportDrivers[] = {
    Udp4DriverImagePath,
    Mtftp4DriverImagePath,
};
}  // namespace

// Works from the back, so a driver goes before those it was loaded on top of. Images ends up empty
// even when an unload failed, so a failed handle cannot be retried through it.
EFI_STATUS UnloadDrivers(Platform &P, std::vector<EFI_HANDLE> &Images) {
  EFI_STATUS Result = EFI_SUCCESS;
  while (!Images.empty()) {
    EFI_STATUS Status = P.UnloadImage(Images.back());
    if (EFI_ERROR(Status) && !EFI_ERROR(Result)) {
      Result = Status;
    }
    Images.pop_back();
  }
  return Result;
}

EFI_STATUS StartTransportDrivers(Platform &P, std::vector<EFI_HANDLE> *Images) {
  std::vector<EFI_HANDLE> Loaded;
  for (ImagePathFunction Path : kTransportDrivers) {
    EFI_HANDLE Image = P.LoadImageFile(Path());
    EFI_STATUS Status = Image == nullptr ? EFI_NOT_FOUND : P.StartImage(Image);
    if (EFI_ERROR(Status)) {
      // An image that loaded but did not start is not in Loaded yet, so it needs its own unload
      // before the earlier ones.
      if (Image != nullptr) {
        P.UnloadImage(Image);
      }
      UnloadDrivers(P, Loaded);
      return Status;
    }
    Loaded.push_back(Image);
  }
  if (Images != nullptr) {
    *Images = std::move(Loaded);
  }
  return EFI_SUCCESS;
}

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
  // A missing image and a failed start share one error path, which unloads ARP if it was loaded
  // and then MNP.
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
