// Loading a file named by a device path: connects the drivers along the
// path (expanding short-form paths), then hands it to the first loader of
// a fixed table that supports it.
#pragma once
#include "lib/uefi/UefiTables.h"

// A loader: Supported tells whether it can load the path from Handle, with
// RemainingDevicePath the part of the path beyond Handle; Load reads the
// file into pages allocated with Type at *Image and reports its size.
using FILE_LOADER_SUPPORTED = BOOLEAN (*)(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
using FILE_LOADER_LOAD = EFI_STATUS (*)(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                        EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);

struct FILE_LOADER {
  FILE_LOADER_SUPPORTED Supported;
  FILE_LOADER_LOAD Load;
};

// Short-form device path handling: a node test and a finder that gives the
// handle of the device the node stands for and the full (expanded) path.
using SHORT_FORM_IS_NODE = BOOLEAN (*)(const EFI_DEVICE_PATH_PROTOCOL *Node);
using SHORT_FORM_FIND = EFI_STATUS (*)(const EFI_DEVICE_PATH_PROTOCOL *Node, EFI_HANDLE *Handle, EFI_DEVICE_PATH_PROTOCOL **ExpandedDevicePath);

struct SHORT_FORM_HANDLER {
  SHORT_FORM_IS_NODE IsNode;
  SHORT_FORM_FIND Find;
};

// Loads the file named by DevicePath into whole 4 KiB pages of
// EfiBootServicesCode. On input *Image is the address argument of Type
// (ignored for AllocateAnyPages, the highest address for
// AllocateMaxAddress, the exact address for AllocateAddress); on success it
// is the first byte of the file and *ImageSize (when given) its length.
// The pages belong to the caller (FreePages, size rounded up to pages).
// The file system, firmware volume and memory-mapped loaders fall back to
// any address when the requested one cannot be had: check *Image.
// The caller's DevicePath is not changed. EFI_INVALID_PARAMETER for a
// missing or malformed path, EFI_UNSUPPORTED when no loader takes it.
EFI_STATUS LoadFileFromDevicePath(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);

// Where a file is put once its size and first bytes are known. Loaders
// that see the head of a file before they read it (file systems, firmware
// volumes, memory-mapped ranges) call Place with its first
// FILE_PLACEMENT_HEAD bytes (fewer for a shorter file), which may change
// the allocation type and address; the other loaders use the caller's as
// given. So a kernel is read where it will run instead of being moved.
inline constexpr UINTN FILE_PLACEMENT_HEAD = 64;
struct FILE_PLACEMENT {
  VOID (*Place)(VOID *Context, const UINT8 *Head, UINTN HeadSize, UINT64 FileSize, EFI_ALLOCATE_TYPE *Type, EFI_PHYSICAL_ADDRESS *Address);
  VOID *Context;
};
// LoadFileFromDevicePath with a placement (NULL: none).
EFI_STATUS LoadFileFromDevicePathPlaced(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_ALLOCATE_TYPE Type, const FILE_PLACEMENT *Placement,
                                        EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);

// Connects the drivers of every device on *DevicePath and finds the handle
// closest to its end (*RemainingDevicePath: the rest of the path, inside
// *DevicePath). A short-form path is expanded: *DevicePath is then replaced
// by the expanded path, a pool copy owned by the caller.
EFI_STATUS ConnectDevicePathForLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Handle, EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath);

// Connects every controller recursively and dispatches drivers until
// nothing more appears. Always EFI_SUCCESS.
EFI_STATUS ConnectAllControllers();

// The table of loaders, in the order they are asked (ended by {NULL, NULL}).
extern const FILE_LOADER gFileLoaders[];

// The loader pairs of the table, in table order.
BOOLEAN FileSystemSupported(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS FileSystemLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                          EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);
BOOLEAN FirmwareVolumeSupported(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS FirmwareVolumeLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                              EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);
BOOLEAN MemoryMappedSupported(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS MemoryMappedLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                            EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);
BOOLEAN PxeSupported(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS PxeLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                   EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);
BOOLEAN TftpSupported(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS TftpLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                    EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);
// The Android boot partition loader (AndroidBootImage.h).
BOOLEAN BlockIoSupported(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS BlockIoLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                       EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);

// The allocation rule of the file system, firmware volume and memory-mapped
// loaders: ceil(Size / 4 KiB) pages of EfiBootServicesCode with Type at
// *Image; when those pages cannot be had (EFI_OUT_OF_RESOURCES, or
// EFI_NOT_FOUND for an exact address) once more anywhere. An empty file
// gets no pages: EFI_BAD_BUFFER_SIZE.
EFI_STATUS FileLoaderAllocatePages(EFI_ALLOCATE_TYPE Type, UINT64 Size, EFI_PHYSICAL_ADDRESS *Image);
// The same rule after the placement of the load in progress (if any) has
// seen the file's head (Head may be NULL when the loader has none).
EFI_STATUS FileLoaderAllocatePlaced(EFI_ALLOCATE_TYPE Type, UINT64 Size, const VOID *Head, UINTN HeadSize, EFI_PHYSICAL_ADDRESS *Image);
// TRUE while a load with a placement is in progress: a loader reads the
// file's head first only then.
BOOLEAN FileLoaderPlacementWanted();
