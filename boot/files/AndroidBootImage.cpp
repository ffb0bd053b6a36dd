// Loader 6: an Android boot image on a block device. The path names the
// partition followed by a relative-offset-range node (a marker only); the
// boot option with exactly this path supplies the kernel arguments to
// compare against, the partition is read whole and unpacked.
#include "boot/files/AndroidBootImage.h"

#include "boot/files/FileLoader.h"
#include "boot/files/LoadOption.h"
#include "lib/base/Alloc.h"
#include "lib/base/Base.h"
#include "lib/base/Debug.h"
#include "lib/base/DevicePathUtil.h"
#include "lib/base/Globals.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "lib/base/String.h"
#include "lib/print/PrintLib.h"
#include "lib/uefi/Protocol/BlockIo.h"

namespace {

// The device tree configuration table.
EFI_GUID mAndroidFdtTableGuid = {0xB1B621D5, 0xF19C, 0x41A5, {0x83, 0x0B, 0xD9, 0x15, 0x2C, 0x69, 0xAA, 0xE0}};

CHAR16 *mKernelArgsBuffer = NULL;

constexpr UINTN mInitrdTextChars = 128 / sizeof(CHAR16);
constexpr UINTN mSerialTextChars = 80 / sizeof(CHAR16);
// Highest address a RAM disk may take: the header keeps 32 bits of it.
constexpr EFI_PHYSICAL_ADDRESS mRamdiskMaxAddress = 0xFFFFFFFF;

BOOLEAN IsOffsetNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_RELATIVE_OFFSET_RANGE_DP;
}

// The image's layout, checked against the buffer.
struct IMAGE_LAYOUT {
  UINT32 PageSize;
  UINT32 RamdiskOffset;
  UINT32 DtbOffset;  // within the kernel
};

EFI_STATUS CheckImage(const UINT8 *Buffer, UINTN BufferSize, IMAGE_LAYOUT *Layout) {
  if (BufferSize < sizeof(ANDROID_BOOTIMG_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }
  const auto *Header = reinterpret_cast<const ANDROID_BOOTIMG_HEADER *>(Buffer);
  if (CompareMem(Header->BootMagic, "ANDROID!", ANDROID_BOOTIMG_MAGIC_SIZE) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 KernelSize = Header->KernelSize;
  if (KernelSize == 0) {
    return EFI_NOT_FOUND;
  }
  // The header fills the first page; the kernel starts on the next.
  UINT32 PageSize = Header->PageSize;
  if (PageSize == 0 || (PageSize & (PageSize - 1)) != 0 || PageSize < sizeof(ANDROID_BOOTIMG_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }
  if (UINT64(PageSize) + KernelSize > BufferSize) {
    return EFI_INVALID_PARAMETER;
  }
  // The RAM disk follows the kernel on a page boundary; the offset is a
  // 32-bit quantity of the format.
  UINT64 AlignedKernel = (UINT64(KernelSize) + PageSize - 1) & ~UINT64(PageSize - 1);
  UINT64 RamdiskOffset = PageSize + AlignedKernel;
  if (RamdiskOffset > 0xFFFFFFFFull) {
    return EFI_INVALID_PARAMETER;
  }
  if (Header->RamdiskSize != 0 && RamdiskOffset + Header->RamdiskSize > BufferSize) {
    return EFI_INVALID_PARAMETER;
  }
  // The appended device tree starts behind the kernel proper, inside the
  // kernel.
  if (KernelSize < ANDROID_KERNEL_DTB_WORD1 + sizeof(UINT32)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 *Kernel = Buffer + PageSize;
  UINT64 DtbOffset = UINT64(ReadUnaligned32(Kernel + ANDROID_KERNEL_DTB_WORD0)) + ReadUnaligned32(Kernel + ANDROID_KERNEL_DTB_WORD1);
  if (DtbOffset >= KernelSize) {
    return EFI_INVALID_PARAMETER;
  }
  if (AsciiStrnLenS(Header->KernelArgs, ANDROID_BOOTIMG_KERNEL_ARGS_SIZE) >= ANDROID_BOOTIMG_KERNEL_ARGS_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  Layout->PageSize = PageSize;
  Layout->RamdiskOffset = UINT32(RamdiskOffset);
  Layout->DtbOffset = UINT32(DtbOffset);
  return EFI_SUCCESS;
}

// TRUE when Text equals the UTF-16 text of OptionalData (compared over at
// most ANDROID_BOOTIMG_KERNEL_ARGS_SIZE characters; the data may end
// without a terminator).
BOOLEAN SameAsOptionalData(const CHAR16 *Text, const VOID *OptionalData, UINTN OptionalDataSize) {
  UINTN Chars = OptionalData == NULL ? 0 : OptionalDataSize / sizeof(CHAR16);
  const auto *Data = static_cast<const UINT8 *>(OptionalData);
  for (UINTN I = 0; I < ANDROID_BOOTIMG_KERNEL_ARGS_SIZE; I++) {
    CHAR16 Other = I < Chars ? CHAR16(ReadUnaligned16(Data + I * sizeof(CHAR16))) : CHAR16(0);
    if (Text[I] != Other) {
      return FALSE;
    }
    if (Text[I] == 0) {
      return TRUE;
    }
  }
  return TRUE;
}

// Appends Tail to Args (ANDROID_BOOTIMG_KERNEL_ARGS_SIZE characters with
// the terminator); EFI_BUFFER_TOO_SMALL when it would not fit.
EFI_STATUS AppendArgs(CHAR16 *Args, const CHAR16 *Tail) {
  UINTN Length = StrnLenS(Args, ANDROID_BOOTIMG_KERNEL_ARGS_SIZE);
  UINTN TailLength = StrLen(Tail);
  if (Length + TailLength + 1 > ANDROID_BOOTIMG_KERNEL_ARGS_SIZE) {
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMem(Args + Length, Tail, (TailLength + 1) * sizeof(CHAR16));
  return EFI_SUCCESS;
}

// The "SerialNo" text, terminated after the last whole character read.
EFI_STATUS ReadSerialNumber(CHAR16 (&Serial)[ANDROID_SERIAL_NO_SIZE / sizeof(CHAR16) + 1]) {
  ZeroMem(Serial, sizeof(Serial));
  UINTN Size = ANDROID_SERIAL_NO_SIZE;
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(u"SerialNo"), &gAndroidSerialNoGuid, NULL, &Size, Serial);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Serial[Min<UINTN>(Size, ANDROID_SERIAL_NO_SIZE) / sizeof(CHAR16)] = 0;
  return EFI_SUCCESS;
}

// The kernel arguments of this boot: the header's, and when they are not
// the boot option's own, the RAM disk and the serial number appended.
EFI_STATUS ComposeKernelArgs(const ANDROID_BOOTIMG_HEADER *Header, const VOID *OptionalData, UINTN OptionalDataSize,
                             CHAR16 (&Args)[ANDROID_BOOTIMG_KERNEL_ARGS_SIZE]) {
  ZeroMem(Args, sizeof(Args));
  if (RETURN_ERROR(AsciiStrToUnicodeStrS(Header->KernelArgs, Args, ANDROID_BOOTIMG_KERNEL_ARGS_SIZE))) {
    return EFI_INVALID_PARAMETER;
  }
  if (SameAsOptionalData(Args, OptionalData, OptionalDataSize)) {
    return EFI_SUCCESS;
  }
  CHAR16 Initrd[mInitrdTextChars];
  PrintUnicode(Initrd, sizeof(Initrd), u" initrd=0x%x,0x%x", Header->RamdiskAddress, Header->RamdiskSize);
  EFI_STATUS Status = AppendArgs(Args, Initrd);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CHAR16 Serial[ANDROID_SERIAL_NO_SIZE / sizeof(CHAR16) + 1];
  Status = ReadSerialNumber(Serial);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CHAR16 SerialText[mSerialTextChars];
  ZeroMem(SerialText, sizeof(SerialText));
  PrintUnicode(SerialText, sizeof(SerialText), u" androidboot.serialno=%s", Serial);
  return AppendArgs(Args, SerialText);
}

}  // namespace

VOID AndroidRegisterKernelArgsBuffer(CHAR16 *Buffer) { mKernelArgsBuffer = Buffer; }

EFI_STATUS LoadAndroidBootImage(VOID *Buffer, UINTN BufferSize, const VOID *OptionalData, UINTN OptionalDataSize, EFI_PHYSICAL_ADDRESS *Image,
                                UINTN *ImageSize) {
  if (Buffer == NULL || Image == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  IMAGE_LAYOUT Layout;
  EFI_STATUS Status = CheckImage(static_cast<const UINT8 *>(Buffer), BufferSize, &Layout);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *Bytes = static_cast<UINT8 *>(Buffer);
  auto *Header = reinterpret_cast<ANDROID_BOOTIMG_HEADER *>(Bytes);

  EFI_PHYSICAL_ADDRESS Kernel = Header->KernelAddress;
  UINTN KernelPages = EFI_SIZE_TO_PAGES(UINTN(Header->KernelSize));
  Status = gBS->AllocatePages(AllocateAddress, EfiBootServicesCode, KernelPages, &Kernel);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CopyMem(reinterpret_cast<VOID *>(UINTN(Kernel)), Bytes + Layout.PageSize, Header->KernelSize);

  EFI_PHYSICAL_ADDRESS Ramdisk = 0;
  UINTN RamdiskPages = 0;
  if (Header->RamdiskSize != 0) {
    RamdiskPages = EFI_SIZE_TO_PAGES(UINTN(Header->RamdiskSize));
    Ramdisk = mRamdiskMaxAddress;
    Status = gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesCode, RamdiskPages, &Ramdisk);
    if (EFI_ERROR(Status)) {
      gBS->FreePages(Kernel, KernelPages);
      return Status;
    }
    CopyMem(reinterpret_cast<VOID *>(UINTN(Ramdisk)), Bytes + Layout.RamdiskOffset, Header->RamdiskSize);
    if (Ramdisk != Header->RamdiskAddress) {
      Header->RamdiskAddress = UINT32(Ramdisk);
    }
  }

  // Without the table the boot can still be given a device tree path.
  Status = gBS->InstallConfigurationTable(&mAndroidFdtTableGuid, reinterpret_cast<VOID *>(UINTN(Kernel + Layout.DtbOffset)));
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_WARN, "Android boot image: device tree table not installed: %r\n", Status));
  }

  CHAR16 Args[ANDROID_BOOTIMG_KERNEL_ARGS_SIZE];
  Status = ComposeKernelArgs(Header, OptionalData, OptionalDataSize, Args);
  if (EFI_ERROR(Status)) {
    gBS->InstallConfigurationTable(&mAndroidFdtTableGuid, NULL);
    if (RamdiskPages != 0) {
      gBS->FreePages(Ramdisk, RamdiskPages);
    }
    gBS->FreePages(Kernel, KernelPages);
    return Status;
  }
  if (mKernelArgsBuffer != NULL) {
    CopyMem(mKernelArgsBuffer, Args, sizeof(Args));
  }
  *Image = Kernel;
  if (ImageSize != NULL) {
    *ImageSize = Header->KernelSize;
  }
  return EFI_SUCCESS;
}

BOOLEAN BlockIoSupported(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return RemainingDevicePath != NULL && !IsDevicePathEnd(RemainingDevicePath) && IsOffsetNode(RemainingDevicePath);
}

EFI_STATUS BlockIoLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                       EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  if (DevicePath == NULL || *DevicePath == NULL || Image == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // The partition node stands right before the marker.
  const EFI_DEVICE_PATH_PROTOCOL *Previous = NULL;
  const EFI_DEVICE_PATH_PROTOCOL *Node = *DevicePath;
  while (!IsDevicePathEnd(Node) && !IsOffsetNode(Node)) {
    Previous = Node;
    Node = NextDevicePathNode(Node);
  }
  if (Previous == NULL || !IsOffsetNode(Node) || DevicePathType(Previous) != MEDIA_DEVICE_PATH ||
      DevicePathSubType(Previous) != MEDIA_HARDDRIVE_DP || DevicePathNodeLength(Previous) < sizeof(HARDDRIVE_DEVICE_PATH)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 PartitionBlocks = ReadUnaligned64(reinterpret_cast<const UINT8 *>(Previous) + __builtin_offsetof(HARDDRIVE_DEVICE_PATH, PartitionSize));

  // The boot option whose path is exactly this one. An option that does
  // not parse is skipped; the first one that cannot be read ends the search.
  UINTN PathSize = GetDevicePathSize(*DevicePath);
  LOAD_OPTION_RECORD *Option = NULL;
  for (UINT32 Index = 0;; Index++) {
    if (Index > 0xFFFF) {
      return EFI_NOT_FOUND;
    }
    LOAD_OPTION_RECORD *Candidate = NULL;
    EFI_STATUS Status = LoadOptionByIndex(UINT16(Index), &Candidate);
    if (Status == EFI_INVALID_PARAMETER || Status == EFI_BAD_BUFFER_SIZE) {
      continue;
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (LoadOptionHasValidFilePath(Candidate) && PathSize != 0 && GetDevicePathSize(Candidate->FilePathList) == PathSize &&
        CompareMem(Candidate->FilePathList, *DevicePath, PathSize) == 0) {
      Option = Candidate;
      break;
    }
    FreeLoadOptionRecord(Candidate);
  }

  EFI_BLOCK_IO_PROTOCOL *BlockIo = NULL;
  EFI_STATUS Status = gBS->OpenProtocol(Handle, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo), gImageHandle, NULL,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status) || BlockIo == NULL || BlockIo->Media == NULL) {
    if (!EFI_ERROR(Status)) {
      Status = EFI_DEVICE_ERROR;
    }
    DEBUG((DEBUG_ERROR, "Can't open BlockIo protocol, Status:%r\n", Status));
    FreeLoadOptionRecord(Option);
    return Status;
  }
  UINT32 MediaId = BlockIo->Media->MediaId;
  UINT64 BlockSize = BlockIo->Media->BlockSize;
  // The partition as the path describes it must be something the pool of
  // pages can hold.
  UINT64 Size = 0;
  if (BlockSize == 0 || PartitionBlocks == 0) {
    FreeLoadOptionRecord(Option);
    return EFI_INVALID_PARAMETER;
  }
  if (PartitionBlocks > (~UINT64(0) - EFI_PAGE_MASK) / BlockSize) {
    FreeLoadOptionRecord(Option);
    return EFI_BUFFER_TOO_SMALL;
  }
  Size = BlockSize * PartitionBlocks;
  UINTN Pages = EFI_SIZE_TO_PAGES(UINTN(Size));
  EFI_PHYSICAL_ADDRESS Partition = 0;
  Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Partition);
  if (EFI_ERROR(Status)) {
    FreeLoadOptionRecord(Option);
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *Buffer = reinterpret_cast<VOID *>(UINTN(Partition));
  Status = BlockIo->ReadBlocks(BlockIo, MediaId, 0, UINTN(Size), Buffer);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "Failed to read blocks: %r\n", Status));
  } else {
    Status = LoadAndroidBootImage(Buffer, UINTN(Size), Option->OptionalData, Option->OptionalDataSize, Image, ImageSize);
  }
  // Everything the boot needs has been copied out of the partition.
  gBS->FreePages(Partition, Pages);
  FreeLoadOptionRecord(Option);
  return Status;
}
