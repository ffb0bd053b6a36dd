/*
 * Reads, checks and builds UEFI device paths, which are runs of variable-length nodes closed by an
 * end node. Walks step from node to node by the length in each header, read as an unaligned 16-bit
 * value. The copying and appending functions measure their inputs with BodySize and pass them to
 * Assemble, which joins the bodies in one new pool buffer that the caller owns. BodySize has no
 * size limit of its own, which is why a path of unknown origin has to pass IsDevicePathValid
 * before it is measured or copied.
 */
#include "lib/base/DevicePathUtil.h"

#include "lib/base/Alloc.h"
#include "lib/base/Base.h"
#include "lib/base/Debug.h"
#include "lib/base/Globals.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "lib/base/Settings.h"
#include "lib/base/String.h"

namespace {

const EFI_DEVICE_PATH_PROTOCOL *AsNode(const VOID *Node) { return static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node); }

// Bytes of Path before its end-of-entire-path node (or before the first
// node too short to be one). Instance ends are part of the body.
UINTN BodySize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  // Counting NULL as an empty body is what lets the append functions take NULL arguments.
  if (Path == nullptr) {
    return 0;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  while (!IsDevicePathEnd(Node)) {
    Node = NextDevicePathNode(Node);
  }
  // Nodes of 12, 4 (an instance end) and 20 bytes before the final end node give 36.
  return UINTN(reinterpret_cast<const UINT8 *>(Node) - reinterpret_cast<const UINT8 *>(Path));
}

// A pool path made of the given bodies, Separator (an end-of-instance node)
// between the first two when asked, and a fresh end node.
EFI_DEVICE_PATH_PROTOCOL *Assemble(const VOID *First, UINTN FirstSize, bool Separator, const VOID *Second, UINTN SecondSize) {
  UINTN Size = 0;
  // The sum covers both bodies and one or two end nodes: bodies of 20 and 12 bytes with a
  // separator need 20 + 12 + 8 = 40. A sum that overflows fails here instead of giving a short
  // buffer.
  if (!SafeAdd<UINTN>(FirstSize, SecondSize, &Size) || !SafeAdd<UINTN>(Size, Separator ? 2 * END_DEVICE_PATH_LENGTH : END_DEVICE_PATH_LENGTH, &Size)) {
    return nullptr;
  }
  UINT8 *Buffer = static_cast<UINT8 *>(AllocatePool(Size));
  if (Buffer == nullptr) {
    return nullptr;
  }
  UINT8 *Cursor = Buffer;
  // First and Second are NULL only together with a size of 0.
  CopyMem(Cursor, First, FirstSize);
  Cursor += FirstSize;
  if (Separator) {
    // Writes a complete end node first, so that only the subtype has to change to make it an
    // instance end.
    SetDevicePathEndNode(Cursor);
    reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Cursor)->SubType = END_INSTANCE_DEVICE_PATH_SUBTYPE;
    Cursor += END_DEVICE_PATH_LENGTH;
  }
  CopyMem(Cursor, Second, SecondSize);
  Cursor += SecondSize;
  SetDevicePathEndNode(Cursor);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer);
}

}  // namespace

UINT8 DevicePathType(const VOID *Node) { return AsNode(Node)->Type; }
UINT8 DevicePathSubType(const VOID *Node) { return AsNode(Node)->SubType; }
UINTN DevicePathNodeLength(const VOID *Node) { return ReadUnaligned16(AsNode(Node)->Length); }

UINT16 SetDevicePathNodeLength(VOID *Node, UINTN Length) {
  // The cast below keeps only the low 16 bits, so callers must have checked the range themselves;
  // the assertion is absent from builds without FW_DEBUG.
  ASSERT(Length >= sizeof(EFI_DEVICE_PATH_PROTOCOL) && Length <= 0xFFFF);
  return WriteUnaligned16(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node)->Length, UINT16(Length));
}

VOID SetDevicePathEndNode(VOID *Node) {
  EFI_DEVICE_PATH_PROTOCOL *End = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node);
  End->Type = END_DEVICE_PATH_TYPE;
  End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(End, END_DEVICE_PATH_LENGTH);
}

// A node shorter than its header has no successor: the walk stays on it,
// and IsDevicePathEnd reports it as the end.
EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(const VOID *Node) {
  UINTN Length = DevicePathNodeLength(Node);
  const UINT8 *Byte = static_cast<const UINT8 *>(Node);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) ? Byte : Byte + Length));
}

BOOLEAN IsDevicePathEndType(const VOID *Node) {
  return DevicePathType(Node) == END_DEVICE_PATH_TYPE || DevicePathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

BOOLEAN IsDevicePathEnd(const VOID *Node) {
  // The length is tested before the type, so a short node ends the path whatever its type says.
  // Without this, BodySize would loop forever, because NextDevicePathNode returns the same short
  // node again.
  if (DevicePathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return TRUE;
  }
  return DevicePathType(Node) == END_DEVICE_PATH_TYPE && DevicePathSubType(Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

BOOLEAN IsDevicePathEndInstance(const VOID *Node) {
  // The length test keeps a short node from counting as an instance end; IsDevicePathEnd already
  // claims it as the end of the whole path.
  return DevicePathType(Node) == END_DEVICE_PATH_TYPE && DevicePathSubType(Node) == END_INSTANCE_DEVICE_PATH_SUBTYPE &&
         DevicePathNodeLength(Node) >= sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

BOOLEAN IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize) {
  if (DevicePath == nullptr) {
    return FALSE;
  }
  // A bound smaller than one end node cannot hold even an empty path.
  if (MaxSize != 0 && MaxSize < END_DEVICE_PATH_LENGTH) {
    return FALSE;
  }
  const UINT8 *Start = reinterpret_cast<const UINT8 *>(DevicePath);
  UINTN Offset = 0;
  // The count limit ends the walk when MaxSize is 0 and no end node turns up.
  for (UINTN Count = 0; Count <= PcdMaximumLinkedListLength; Count++) {
    // The header itself must lie inside the bound before it is read.
    if (MaxSize != 0 && MaxSize - Offset < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return FALSE;
    }
    const EFI_DEVICE_PATH_PROTOCOL *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Start + Offset);
    UINTN Length = DevicePathNodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return FALSE;
    }
    // Keeps Offset from passing MaxSize, so the subtraction MaxSize - Offset cannot wrap. With
    // MaxSize 24, a first node of 20 bytes leaves 4, just enough for the end node.
    if (MaxSize != 0 && Length > MaxSize - Offset) {
      return FALSE;
    }
    if (DevicePathType(Node) == END_DEVICE_PATH_TYPE) {
      if (Length != END_DEVICE_PATH_LENGTH) {
        return FALSE;
      }
      // An instance end does not finish the check: the walk goes on into the next instance until
      // the end of the entire path.
      if (DevicePathSubType(Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
        return TRUE;
      }
    }
    if (!SafeAdd<UINTN>(Offset, Length, &Offset)) {
      return FALSE;
    }
  }
  return FALSE;
}

UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == nullptr) {
    return 0;
  }
  // A path cut off by a short node is counted as if a full end node stood there, which matches the
  // size of the copy DuplicateDevicePath makes.
  return BodySize(DevicePath) + END_DEVICE_PATH_LENGTH;
}

EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == nullptr) {
    return nullptr;
  }
  return Assemble(DevicePath, BodySize(DevicePath), false, nullptr, 0);
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *FirstDevicePath, const EFI_DEVICE_PATH_PROTOCOL *SecondDevicePath) {
  // The end node of the first path is left out, so the nodes of the second follow directly. Two
  // NULL arguments give a path that is just an end node.
  return Assemble(FirstDevicePath, BodySize(FirstDevicePath), false, SecondDevicePath, BodySize(SecondDevicePath));
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const EFI_DEVICE_PATH_PROTOCOL *DevicePathNode) {
  UINTN NodeLength = 0;
  if (DevicePathNode != nullptr) {
    // A NULL node leaves the length at 0, and the result is then a plain copy of DevicePath. A
    // node shorter than its header is refused.
    NodeLength = DevicePathNodeLength(DevicePathNode);
    if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return nullptr;
    }
  }
  return Assemble(DevicePath, BodySize(DevicePath), false, DevicePathNode, NodeLength);
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                   const EFI_DEVICE_PATH_PROTOCOL *DevicePathInstance) {
  // With one path missing there is nothing to separate, so the other is copied without an instance
  // end; two NULLs give NULL.
  if (DevicePath == nullptr || DevicePathInstance == nullptr) {
    return DuplicateDevicePath(DevicePath != nullptr ? DevicePath : DevicePathInstance);
  }
  return Assemble(DevicePath, BodySize(DevicePath), true, DevicePathInstance, BodySize(DevicePathInstance));
}

EFI_DEVICE_PATH_PROTOCOL *CreateDeviceNode(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength) {
  if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return nullptr;
  }
  // The result is a lone node with no end node behind it, so it must be joined to a path, for
  // example by AppendDevicePathNode, before anything walks it.
  EFI_DEVICE_PATH_PROTOCOL *Node = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateZeroPool(NodeLength));
  if (Node != nullptr) {
    Node->Type = NodeType;
    Node->SubType = NodeSubType;
    SetDevicePathNodeLength(Node, NodeLength);
  }
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL *FileDevicePathFromText(const CHAR16 *FileName) {
  if (FileName == nullptr) {
    return nullptr;
  }
  UINTN NameSize = StrnSizeS(FileName, 0x10000);
  // The node length is a 16-bit field, so the fixed part and the name together may not exceed
  // 0xFFFF.
  if (NameSize > 0xFFFF - SIZE_OF_FILEPATH_DEVICE_PATH) {
    return nullptr;  // the name does not fit in one node
  }
  UINTN NodeLength = SIZE_OF_FILEPATH_DEVICE_PATH + NameSize;
  // Both nodes share one allocation, so freeing the returned pointer frees the whole path.
  UINT8 *Buffer = static_cast<UINT8 *>(AllocatePool(NodeLength + END_DEVICE_PATH_LENGTH));
  if (Buffer == nullptr) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer);
  Node->Type = MEDIA_DEVICE_PATH;
  Node->SubType = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(Node, NodeLength);
  CopyMem(Buffer + SIZE_OF_FILEPATH_DEVICE_PATH, FileName, NameSize);
  SetDevicePathEndNode(Buffer + NodeLength);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(EFI_HANDLE Device, const CHAR16 *FileName) {
  EFI_DEVICE_PATH_PROTOCOL *FilePath = FileDevicePathFromText(FileName);
  // Without a device, or with one that has no device path, the file node alone is the result.
  if (FilePath == nullptr || Device == nullptr) {
    return FilePath;
  }
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = DevicePathFromHandle(Device);
  if (DevicePath == nullptr) {
    return FilePath;
  }
  EFI_DEVICE_PATH_PROTOCOL *Result = AppendDevicePath(DevicePath, FilePath);
  // The append copied the nodes, so the temporary path is freed even when Result is NULL.
  // DevicePath belongs to the handle and is not freed.
  FreePool(FilePath);
  return Result;
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathFromHandle(EFI_HANDLE Handle) {
  if (Handle == nullptr || gBS == nullptr) {
    return nullptr;
  }
  VOID *Interface = nullptr;
  // The pointer is the interface installed on the handle, not a copy, so callers must not free it.
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Interface))) {
    return nullptr;
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
}
