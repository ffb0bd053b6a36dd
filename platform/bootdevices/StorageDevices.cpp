// USB mass storage and partitioned disks with a driver binding.
#include "platform/bootdevices/StorageDevices.h"

#include <cstring>
#include <map>
#include <memory>

#include "lib/uefi/Protocol/BlockIo.h"
#include "lib/uefi/Protocol/DiskIo.h"
#include "lib/uefi/Protocol/DriverBinding.h"
#include "lib/uefi/Protocol/SimpleFileSystem.h"
#include "lib/uefi/Protocol/UsbIo.h"
#include "platform/bootdevices/DevicePathText.h"
#include "platform/bootdevices/FolderVolume.h"

namespace host {
namespace {

// Simulates USB sticks and partitioned disks on a host-run UEFI platform, all served by a single
// driver binding. Adding a device records it in mDevices and installs only its bus-level protocols
// on a new handle; its file systems exist from then on but stay off the handle database until the
// firmware connects the device and Start runs. Supported, Start and Stop recognise a controller
// only by finding its handle in mDevices, and Stop undoes Start so the device can be connected
// again. The state is shared by the whole process, and EnsureDriver drops it when the binding is
// not found on the platform it is given.
constexpr uint32_t kBlockSize = 512;

// The addresses of DiskIo, BlockIo and DevicePath are installed in the handle database, and
// BlockIo points at Media in the same object. A Partition must therefore neither move nor be freed
// while its handle exists.
struct Partition {
  PartitionSpec Spec;
  // Null while no child handle exists: before Start and after Stop removed the child.
  EFI_HANDLE Handle = nullptr;
  std::vector<uint8_t> DevicePath;
  EFI_DISK_IO_PROTOCOL DiskIo{};
  EFI_BLOCK_IO_MEDIA Media{};
  EFI_BLOCK_IO_PROTOCOL BlockIo{};
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  // The I/O protocol the partition's handle carries.
  EFI_GUID *IoGuid() { return Spec.BlockIoOnly ? &gEfiBlockIoProtocolGuid : &gEfiDiskIoProtocolGuid; }
  // Must choose by the same flag as IoGuid, because installing and uninstalling both pass the two
  // results as a GUID and interface pair.
  void *Io() { return Spec.BlockIoOnly ? static_cast<void *>(&BlockIo) : static_cast<void *>(&DiskIo); }
};

// One simulated device. A USB device uses Directory, Fs and UsbIo; a disk uses Media, BlockIo and
// Partitions. DevicePath, UsbIo and BlockIo are installed by address, so the object has to stay
// where it is.
struct Device {
  bool Usb = false;
  EFI_HANDLE Handle = nullptr;
  std::vector<uint8_t> DevicePath;
  std::string Directory;  // USB
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  uint64_t UsbIo = 0;  // the USB I/O interface: only its presence counts
  EFI_BLOCK_IO_MEDIA Media{};
  EFI_BLOCK_IO_PROTOCOL BlockIo{};
  std::vector<std::unique_ptr<Partition>> Partitions;
  bool Started = false;
};

// Held through unique_ptr so that growing the vector does not move a Device whose members are
// installed as protocol interfaces.
std::vector<std::unique_ptr<Device>> mDevices;
EFI_DRIVER_BINDING_PROTOCOL mBinding{};
EFI_HANDLE mBindingHandle = nullptr;
Platform *mBindingPlatform = nullptr;

// Start and Stop receive no Platform, so they reach the boot services through the current one.
EFI_BOOT_SERVICES *Bs() { return Platform::Current()->BootServices(); }

Device *FindDevice(EFI_HANDLE Controller) {
  for (auto &D : mDevices)
    if (D->Handle == Controller) return D.get();
  return nullptr;
}

// The medium is blank: every offset reads as zeros, so media ID and offset are ignored.
EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL *, UINT32, UINT64, UINTN Size, VOID *Buffer) {
  if (Size != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memset(Buffer, 0, Size);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL *, UINT32, UINT64, UINTN, VOID *) { return EFI_WRITE_PROTECTED; }

EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
// Serves both whole disks and partitions; the limits come from the Media that This points at, so
// Lba is relative to the disk or partition being read.
EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID *Buffer) {
  if (This == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (MediaId != This->Media->MediaId) return EFI_MEDIA_CHANGED;
  if (Size % kBlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  // Testing Lba first keeps the subtraction from wrapping. With LastBlock 0xFFFF, a read of two
  // blocks at Lba 0xFFFF has room for 0xFFFF - 0xFFFF + 1 = 1 block and is refused.
  if (Lba > This->Media->LastBlock || Size / kBlockSize > This->Media->LastBlock - Lba + 1) return EFI_INVALID_PARAMETER;
  std::memset(Buffer, 0, Size);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *, UINT32, EFI_LBA, UINTN, VOID *) { return EFI_WRITE_PROTECTED; }
EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *) { return EFI_SUCCESS; }

std::vector<uint8_t> HardDriveNode(const PartitionSpec &S) {
  HARDDRIVE_DEVICE_PATH Node{};
  Node.Header = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, {sizeof(HARDDRIVE_DEVICE_PATH), 0}};
  Node.PartitionNumber = S.Number;
  Node.PartitionStart = S.Start;
  Node.PartitionSize = S.Size;
  std::memcpy(Node.Signature, &S.Signature, 16);
  Node.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  Node.SignatureType = SIGNATURE_TYPE_GUID;
  std::vector<uint8_t> R(reinterpret_cast<uint8_t *>(&Node), reinterpret_cast<uint8_t *>(&Node) + sizeof(Node));
  // The end node turns the single hard drive node into a complete device path.
  R.insert(R.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return R;
}

// Only reports and changes nothing, since the firmware may ask about a controller many times
// before it connects one.
EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  Device *D = FindDevice(Controller);
  if (D == nullptr) return EFI_UNSUPPORTED;
  return D->Started ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  Device *D = FindDevice(Controller);
  if (D == nullptr) return EFI_UNSUPPORTED;
  if (D->Started) return EFI_ALREADY_STARTED;
  void *Interface = nullptr;
  EFI_GUID *Guid = D->Usb ? &gEfiUsbIoProtocolGuid : &gEfiBlockIoProtocolGuid;
  // Opening BY_DRIVER records this driver as the controller's manager, which is how a later
  // disconnect knows to call Stop.
  EFI_STATUS Status = Bs()->OpenProtocol(Controller, Guid, &Interface, This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  if (D->Usb) {
    // A USB device gets no child: the file system goes on the controller's own handle.
    Status = Bs()->InstallProtocolInterface(&Controller, &gEfiSimpleFileSystemProtocolGuid, EFI_NATIVE_INTERFACE, D->Fs);
  } else {
    for (auto &Part : D->Partitions) {
      // A null handle makes the install call create a new one for the child.
      Part->Handle = nullptr;
      Status = Bs()->InstallMultipleProtocolInterfaces(&Part->Handle, &gEfiDevicePathProtocolGuid, Part->DevicePath.data(), Part->IoGuid(),
                                                       Part->Io(), &gEfiSimpleFileSystemProtocolGuid, Part->Fs, nullptr);
      if (EFI_ERROR(Status)) break;
      // Records the partition as a child of the disk, so that disconnecting the disk can find the
      // child handles and pass them to Stop.
      Bs()->OpenProtocol(Controller, &gEfiBlockIoProtocolGuid, &Interface, This->DriverBindingHandle, Part->Handle,
                         EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    }
  }
  if (EFI_ERROR(Status)) {
    // Gives up the BY_DRIVER open, so the controller is not left claimed by a driver that did not
    // start.
    Bs()->CloseProtocol(Controller, Guid, This->DriverBindingHandle, Controller);
    return Status;
  }
  D->Started = true;
  return EFI_SUCCESS;
}

// Disks are stopped in two calls, as the driver model prescribes: first with the list of children,
// which removes those handles, then with no children, which releases the disk itself. A USB device
// has no children and is finished in one call.
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren, EFI_HANDLE *Children) {
  Device *D = FindDevice(Controller);
  if (D == nullptr || !D->Started) return EFI_DEVICE_ERROR;
  if (D->Usb) {
    Bs()->UninstallProtocolInterface(Controller, &gEfiSimpleFileSystemProtocolGuid, D->Fs);
    Bs()->CloseProtocol(Controller, &gEfiUsbIoProtocolGuid, This->DriverBindingHandle, Controller);
    D->Started = false;
    return EFI_SUCCESS;
  }
  if (NumberOfChildren > 0) {
    for (auto &Part : D->Partitions) {
      bool Listed = false;
      for (UINTN I = 0; I < NumberOfChildren; I++) Listed |= Children[I] == Part->Handle;
      if (!Listed || Part->Handle == nullptr) continue;
      // The child's open goes first, because removing the last protocol from Part->Handle makes
      // that handle invalid.
      Bs()->CloseProtocol(Controller, &gEfiBlockIoProtocolGuid, This->DriverBindingHandle, Part->Handle);
      Bs()->UninstallMultipleProtocolInterfaces(Part->Handle, &gEfiDevicePathProtocolGuid, Part->DevicePath.data(), Part->IoGuid(), Part->Io(),
                                                &gEfiSimpleFileSystemProtocolGuid, Part->Fs, nullptr);
      // Hides the partition from DiskPartitions and lets the next Start create a fresh child.
      Part->Handle = nullptr;
    }
    return EFI_SUCCESS;
  }
  Bs()->CloseProtocol(Controller, &gEfiBlockIoProtocolGuid, This->DriverBindingHandle, Controller);
  D->Started = false;
  return EFI_SUCCESS;
}

void EnsureDriver(Platform &P) {
  if (mBindingPlatform == &P && mBindingHandle != nullptr) {
    void *Interface = nullptr;
    // The platform's address alone proves little, since a new Platform may be built where an old
    // one stood. The handle must also still carry this very binding.
    if (!EFI_ERROR(P.BootServices()->HandleProtocol(mBindingHandle, &gEfiDriverBindingProtocolGuid, &Interface)) && Interface == &mBinding) return;
  }
  // The recorded devices have handles from the earlier platform, which mean nothing on this one.
  mDevices.clear();
  mBinding = {Supported, Start, Stop, 0x10, nullptr, nullptr};
  mBindingHandle = nullptr;
  P.BootServices()->InstallProtocolInterface(&mBindingHandle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &mBinding);
  // The handle is known only after the install. Start and Stop use DriverBindingHandle as the
  // agent when opening and closing protocols, so it must be set before anything is connected.
  mBinding.ImageHandle = mBindingHandle;
  mBinding.DriverBindingHandle = mBindingHandle;
  mBindingPlatform = &P;
}

}  // namespace

EFI_HANDLE AddUsbStorage(Platform &P, const std::vector<uint8_t> &DevicePath, const std::string &Directory) {
  EnsureDriver(P);
  auto D = std::make_unique<Device>();
  D->Usb = true;
  D->DevicePath = DevicePath;
  D->Directory = Directory;
  D->Fs = CreateFolderFileSystem(Directory);
  P.BootServices()->InstallMultipleProtocolInterfaces(&D->Handle, &gEfiUsbIoProtocolGuid, &D->UsbIo, &gEfiDevicePathProtocolGuid, D->DevicePath.data(),
                                                      nullptr);
  // Moves only the owning pointer, so the interface addresses installed just before remain valid.
  mDevices.push_back(std::move(D));
  return mDevices.back()->Handle;
}

EFI_HANDLE AddPartitionedDisk(Platform &P, const std::vector<uint8_t> &DevicePath, const std::vector<PartitionSpec> &Partitions) {
  EnsureDriver(P);
  auto D = std::make_unique<Device>();
  D->DevicePath = DevicePath;
  // A lower bound, so that a disk without partitions still has a size.
  uint64_t LastBlock = 0x800;
  for (const auto &Spec : Partitions) {
    auto Part = std::make_unique<Partition>();
    Part->Spec = Spec;
    Part->DevicePath = AppendDevicePaths(DevicePath, HardDriveNode(Spec));
    Part->DiskIo = {EFI_DISK_IO_PROTOCOL_REVISION, ReadDisk, WriteDisk};
    Part->Media.MediaId = 1;
    Part->Media.MediaPresent = TRUE;
    Part->Media.LogicalPartition = TRUE;
    Part->Media.BlockSize = kBlockSize;
    // LastBlock is inclusive: a Size of 0x10000 gives 0xFFFF. The test for zero keeps an empty
    // partition from wrapping to a huge block number.
    Part->Media.LastBlock = Spec.Size != 0 ? Spec.Size - 1 : 0;
    Part->BlockIo = {EFI_BLOCK_IO_PROTOCOL_REVISION, &Part->Media, Reset, ReadBlocks, WriteBlocks, FlushBlocks};
    Part->Fs = CreateFolderFileSystem(Spec.Directory);
    LastBlock = std::max(LastBlock, Spec.Start + Spec.Size);
    D->Partitions.push_back(std::move(Part));
  }
  D->Media = {};
  D->Media.MediaId = 1;
  D->Media.MediaPresent = TRUE;
  D->Media.BlockSize = kBlockSize;
  // For one partition with the default start 0x800 and size 0x10000 the loop leaves 0x10800, and
  // the disk's last block becomes 0x10821.
  D->Media.LastBlock = LastBlock + 33;
  D->BlockIo = {EFI_BLOCK_IO_PROTOCOL_REVISION, &D->Media, Reset, ReadBlocks, WriteBlocks, FlushBlocks};
  P.BootServices()->InstallMultipleProtocolInterfaces(&D->Handle, &gEfiBlockIoProtocolGuid, &D->BlockIo, &gEfiDevicePathProtocolGuid,
                                                      D->DevicePath.data(), nullptr);
  mDevices.push_back(std::move(D));
  return mDevices.back()->Handle;
}

// Lists the children in the order of the specs. An unknown handle or a USB device gives an empty
// list.
std::vector<EFI_HANDLE> DiskPartitions(EFI_HANDLE Disk) {
  std::vector<EFI_HANDLE> R;
  if (Device *D = FindDevice(Disk))
    for (auto &Part : D->Partitions)
      if (Part->Handle != nullptr) R.push_back(Part->Handle);
  return R;
}

}  // namespace host
