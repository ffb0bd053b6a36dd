// Device tree preparation: the blob handed to the kernel is copied into a
// larger buffer, edited for this boot (command line, RAM disk, memory,
// reserved regions, processors) and packed.
#include "boot/kernel/Board.h"
#include "boot/kernel/MultiCoreInfo.h"
#include "boot/kernel/Vesperine.h"
#include "boot/kernel/VesperineSettings.h"
#include "boot/kernel/fdt/libfdt.h"
#include "lib/base/Alloc.h"
#include "lib/base/Base.h"
#include "lib/base/Debug.h"
#include "lib/base/Globals.h"
#include "lib/base/List.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "lib/base/String.h"

namespace {

constexpr UINT64 kPageSize = 4096;
// The header fields up to and including the structure block size.
constexpr UINTN kFdtHeaderSize = 40;

constexpr UINTN PagesFor(UINT64 Size) { return UINTN((Size + kPageSize - 1) / kPageSize); }

// UEFI memory types the kernel must not use: reserved, runtime services
// code and data, unusable, ACPI reclaim and ACPI NVS.
constexpr UINT32 kReservedTypeMask = 0x761;
constexpr BOOLEAN IsReservedType(UINT32 Type) { return Type <= 10 && ((kReservedTypeMask >> Type) & 1) != 0; }

UINT32 HeaderTotalSize(const VOID *Blob) { return SwapBytes32(ReadUnaligned32(static_cast<const UINT8 *>(Blob) + 4)); }
UINT32 HeaderVersion(const VOID *Blob) { return SwapBytes32(ReadUnaligned32(static_cast<const UINT8 *>(Blob) + 20)); }
// The oldest tree version taken: 16, the first that names nodes by their
// unit names rather than full paths.
constexpr UINT32 kFdtOldestVersion = 16;

VOID FreeBlobPages(EFI_PHYSICAL_ADDRESS Base, UINTN Pages) { gBS->FreePages(Base, Pages); }

// "cpu@" and N in lower-case hexadecimal without leading zeros, as device
// trees spell unit addresses (so that existing nodes are found).
VOID ProcessorNodeName(CHAR8 *Name, UINT64 Number) {
  constexpr CHAR8 kDigits[] = "0123456789abcdef";
  CHAR8 Digits[16];
  UINTN Count = 0;
  do {
    Digits[Count++] = kDigits[Number & 0xF];
    Number >>= 4;
  } while (Number != 0);
  UINTN Out = 0;
  for (const CHAR8 *Prefix = "cpu@"; *Prefix != '\0'; Prefix++) {
    Name[Out++] = *Prefix;
  }
  while (Count != 0) {
    Name[Out++] = Digits[--Count];
  }
  Name[Out] = '\0';
}

BOOLEAN IsSpinTable(const VOID *Blob, int Node) {
  int Length = 0;
  const VOID *Method = fdt_getprop(Blob, Node, "enable-method", &Length);
  constexpr CHAR8 kSpinTable[] = "spin-table";
  // The first string of the list, within the property's bounds.
  return Method != nullptr && Length >= int(sizeof(kSpinTable)) && CompareMem(Method, kSpinTable, sizeof(kSpinTable)) == 0;
}

EFI_STATUS SetProperty64(VOID *Blob, int Node, const CHAR8 *Name, UINT64 Value) {
  UINT64 BigEndian = cpu_to_fdt64(Value);
  return fdt_setprop(Blob, Node, Name, &BigEndian, sizeof(BigEndian)) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// The memory node, unless the blob has one (with or without unit address).
VOID AddMemoryNode(VOID *Blob) {
  if (fdt_subnode_offset(Blob, 0, "memory") >= 0) {
    return;
  }
  int Node = fdt_add_subnode(Blob, 0, "memory");
  if (Node < 0) {
    return;
  }
  fdt_setprop(Blob, Node, "name", "memory", sizeof("memory"));
  fdt_setprop(Blob, Node, "device_type", "memory", sizeof("memory"));
  LIST_ENTRY Regions;
  CollectSystemMemory(&Regions);
  if (!IsListEmpty(&Regions)) {
    const SYSTEM_RAM_RANGE *First = RecordFromMember(GetFirstNode(&Regions), &SYSTEM_RAM_RANGE::Link);
    UINT64 Reg[2] = {cpu_to_fdt64(First->PhysicalStart), cpu_to_fdt64(First->ResourceLength)};
    int Error = fdt_setprop(Blob, Node, "reg", Reg, sizeof(Reg));
    if (Error != 0) {
      DEBUG((DEBUG_ERROR, "Fail to set new 'memory region' (err:%d)\n", Error));
    }
  }
  FreeSystemMemoryList(&Regions);
}

// The memory map, read once before the new blob is sized: the reserved
// regions decide how much room the reserve map needs.
struct MEMORY_MAP_COPY {
  EFI_PHYSICAL_ADDRESS Base;  // 0: no map was obtained
  UINTN Pages;
  UINTN Size;
  UINTN DescriptorSize;
  UINTN ReservedCount;
};

const EFI_MEMORY_DESCRIPTOR *Descriptor(const MEMORY_MAP_COPY *Map, UINTN Offset) {
  return reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(UINTN(Map->Base) + Offset);
}

// FALSE when no pages could be had for the map; a firmware that gives no
// map leaves Map->Base 0 (no reservations are added).
BOOLEAN ReadMemoryMap(MEMORY_MAP_COPY *Map) {
  *Map = {};
  UINTN MapSize = 0;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 DescriptorVersion = 0;
  EFI_STATUS Status = gBS->GetMemoryMap(&MapSize, nullptr, &MapKey, &DescriptorSize, &DescriptorVersion);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return TRUE;
  }
  UINTN MapPages = PagesFor(MapSize) + 1;
  EFI_PHYSICAL_ADDRESS MapBase = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, MapPages, &MapBase))) {
    return FALSE;
  }
  MapSize = MapPages * kPageSize;
  Status = gBS->GetMemoryMap(&MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(UINTN(MapBase)), &MapKey, &DescriptorSize, &DescriptorVersion);
  if (EFI_ERROR(Status) || DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR) || MapSize > MapPages * kPageSize) {
    gBS->FreePages(MapBase, MapPages);
    return TRUE;
  }
  *Map = {MapBase, MapPages, MapSize, DescriptorSize, 0};
  for (UINTN Offset = 0; Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
    Map->ReservedCount += IsReservedType(Descriptor(Map, Offset)->Type) ? 1 : 0;
  }
  return TRUE;
}

VOID ReleaseMemoryMap(MEMORY_MAP_COPY *Map) {
  if (Map->Base != 0) {
    gBS->FreePages(Map->Base, Map->Pages);
    Map->Base = 0;
  }
}

// The header fields the reserve map's growth moves (big-endian).
constexpr UINTN kFdtOffStruct = 8, kFdtOffStrings = 12, kFdtOffMemRsvmap = 16, kFdtSizeStrings = 32;
constexpr UINTN kFdtReserveEntry = 16;

UINT32 HeaderField(const VOID *Blob, UINTN Offset) { return SwapBytes32(ReadUnaligned32(static_cast<const UINT8 *>(Blob) + Offset)); }
// TRUE when every property of the structure block claims no more bytes
// than the block has left. libfdt's walk adds the claimed length to the
// offset unchecked: a length of -12 leaves it where it was, for ever.
BOOLEAN PropertyLengthsFit(const VOID *Blob, UINT32 TotalSize) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(Blob);
  UINT64 Offset = HeaderField(Blob, kFdtOffStruct);
  UINT64 End = Offset + HeaderField(Blob, 36);  // size_dt_struct
  if (End > TotalSize) {
    return FALSE;
  }
  while (Offset + 4 <= End) {
    UINT32 Tag = SwapBytes32(ReadUnaligned32(Bytes + Offset));
    Offset += 4;
    if (Tag == 1) {  // begin node: a name up to its NUL, padded to 4
      while (Offset < End && Bytes[Offset] != 0) {
        Offset++;
      }
      Offset = (Offset + 4) & ~UINT64(3);
    } else if (Tag == 3) {  // property: length, name offset, value padded to 4
      if (Offset + 8 > End) {
        return FALSE;
      }
      UINT64 Length = SwapBytes32(ReadUnaligned32(Bytes + Offset));
      if (Length > End - Offset - 8) {
        return FALSE;
      }
      Offset += 8 + ((Length + 3) & ~UINT64(3));
    } else if (Tag == 9) {  // end
      return TRUE;
    }
  }
  return TRUE;
}

VOID SetHeaderField(VOID *Blob, UINTN Offset, UINT32 Value) { WriteUnaligned32(static_cast<UINT8 *>(Blob) + Offset, SwapBytes32(Value)); }

// A reservation entry for every region of a reserved type in the memory
// map, added in one pass: the structure and strings blocks are moved once
// by the room all the entries need, and the entries written in map order
// after those the blob has. Adding them one at a time would recount the
// reserve map and move the tree for each (quadratic in the regions). The
// blob is one fdt_open_into made.
VOID AddReservedRegions(VOID *Blob, const MEMORY_MAP_COPY *Map, int ExistingReservations) {
  if (Map->Base == 0 || Map->ReservedCount == 0) {
    return;
  }
  UINT8 *Bytes = static_cast<UINT8 *>(Blob);
  UINT32 Total = HeaderTotalSize(Blob);
  UINT32 Rsvmap = HeaderField(Blob, kFdtOffMemRsvmap);
  UINT32 Struct = HeaderField(Blob, kFdtOffStruct);
  UINT32 Strings = HeaderField(Blob, kFdtOffStrings);
  UINT64 End = UINT64(Strings) + HeaderField(Blob, kFdtSizeStrings);
  UINT64 Room = UINT64(Map->ReservedCount) * kFdtReserveEntry;
  UINT64 Terminator = UINT64(Rsvmap) + UINT64(ExistingReservations) * kFdtReserveEntry;
  // fdt_open_into keeps the blocks in this order (reserve map, structure,
  // strings), possibly with gaps between them; the structure and strings
  // move up only as far as the new entries need.
  UINT64 NewStruct = Max<UINT64>(Struct, Terminator + Room + kFdtReserveEntry);
  UINT64 Delta = NewStruct - Struct;
  if (Terminator + kFdtReserveEntry > Struct || Struct > Strings || Strings > End || End + Delta > Total) {
    VesperinePrint(u"Warning: Fail to add 'memreserve' (err:%d)\n", -FDT_ERR_NOSPACE);
    return;
  }
  if (Delta != 0) {
    CopyMem(Bytes + NewStruct, Bytes + Struct, End - Struct);
  }
  UINT8 *Entry = Bytes + Terminator;
  for (UINTN Offset = 0; Offset + Map->DescriptorSize <= Map->Size; Offset += Map->DescriptorSize) {
    const EFI_MEMORY_DESCRIPTOR *Region = Descriptor(Map, Offset);
    if (!IsReservedType(Region->Type)) {
      continue;
    }
    DEBUG((DEBUG_VERBOSE, "Reserved region of type %d [0x%lX, 0x%lX]\n", Region->Type, Region->PhysicalStart,
           Region->PhysicalStart + Region->NumberOfPages * kPageSize));
    WriteUnaligned64(Entry, cpu_to_fdt64(Region->PhysicalStart));
    WriteUnaligned64(Entry + 8, cpu_to_fdt64(Region->NumberOfPages * kPageSize));
    Entry += kFdtReserveEntry;
  }
  ZeroMem(Entry, kFdtReserveEntry);  // the terminating entry
  SetHeaderField(Blob, kFdtOffStruct, UINT32(NewStruct));
  SetHeaderField(Blob, kFdtOffStrings, UINT32(Strings + Delta));
}

// Processor nodes from the multi-core information table. FALSE when
// a processor node could not be created.
BOOLEAN UpdateProcessors(VOID *Blob) {
  VOID *Found;
  EfiGetSystemConfigurationTable(&gMultiCoreInfoTableGuid, &Found);
  const MULTI_CORE_INFO_TABLE *Table = static_cast<const MULTI_CORE_INFO_TABLE *>(Found);
  if (Table == nullptr || Table->CoreRecords == nullptr) {
    return TRUE;
  }
  VESPERINE_BOARD_PROTOCOL *Board = BoardLocate();
  UINT64 Mpidr = Board != nullptr ? Board->ReadMpidr() : 0;
  UINT32 BootCluster = UINT32((Mpidr >> 8) & 0xFF);
  UINT32 BootCore = UINT32(Mpidr & 0xFF);

  int Cpus = fdt_subnode_offset(Blob, 0, "cpus");
  BOOLEAN EditMode = Cpus >= 0;
  if (!EditMode) {
    Cpus = fdt_add_subnode(Blob, 0, "cpus");
    fdt_setprop(Blob, Cpus, "name", "cpus", sizeof("cpus"));
    UINT32 AddressCells = cpu_to_fdt32(2);
    UINT32 SizeCells = cpu_to_fdt32(0);
    fdt_setprop(Blob, Cpus, "#address-cells", &AddressCells, sizeof(AddressCells));
    fdt_setprop(Blob, Cpus, "#size-cells", &SizeCells, sizeof(SizeCells));
  }

  for (UINTN Index = 0; Index < Table->NumberOfCores; Index++) {
    const MULTI_CORE_RECORD *Record = &Table->CoreRecords[Index];
    UINT64 Number = UINT64(Record->ClusterId) * 256 + Record->CoreId;
    CHAR8 Name[4 + 16 + 1];
    ProcessorNodeName(Name, Number);
    int Node;
    if (EditMode) {
      Node = fdt_subnode_offset(Blob, Cpus, Name);
      if (Node < 0) {
        continue;
      }
    } else {
      Node = fdt_add_subnode(Blob, Cpus, Name);
      if (Node < 0) {
        DEBUG((DEBUG_ERROR, "Error on creating '%a' node\n", Name));
        return FALSE;
      }
      fdt_setprop(Blob, Node, "device_type", "cpu", sizeof("cpu"));
      SetProperty64(Blob, Node, "reg", Number);
    }
    if (IsSpinTable(Blob, Node) && PcdSecondaryCoreSpinTable) {
      SetProperty64(Blob, Node, "cpu-release-addr", Record->MailboxAddress);
      if (Record->ClusterId != BootCluster || Record->CoreId != BootCore) {
        fdt_setprop(Blob, Node, "status", "disabled", sizeof("disabled"));
      }
    }
  }
  return TRUE;
}

}  // namespace

EFI_STATUS PrepareDeviceTree(UINT64 SystemMemoryBase, const CHAR8 *CommandLine, UINT64 InitrdBase, UINT64 InitrdSize,
                             EFI_PHYSICAL_ADDRESS *FdtBlobBase, UINTN *FdtBlobSize, BOOLEAN FdtIsOwned) {
  const VOID *OldBlob = reinterpret_cast<const VOID *>(UINTN(*FdtBlobBase));
  // The header itself must lie within what was loaded before any of its
  // fields is believed.
  int Error = *FdtBlobSize < kFdtHeaderSize ? -FDT_ERR_TRUNCATED : fdt_check_header(OldBlob);
  if (Error != 0) {
    VesperinePrint(u"ERROR: Device Tree header not valid (err:%d)\n", Error);
    return EFI_INVALID_PARAMETER;
  }
  // The header check takes versions from 2, but trees older than 16 name
  // their nodes by full paths: libfdt's structure walk is not safe on them
  // and its fdt_open_into does not convert them, and kernels take 16 and
  // later only. They are refused before anything walks them.
  UINT32 Version = HeaderVersion(OldBlob);
  if (Version < kFdtOldestVersion) {
    VesperinePrint(u"ERROR: Device Tree version %d is older than %d, the oldest this loader and the kernel take.\n", Version, kFdtOldestVersion);
    return EFI_INVALID_PARAMETER;
  }
  UINT32 TotalSize = HeaderTotalSize(OldBlob);
  if (TotalSize > *FdtBlobSize) {
    VesperinePrint(u"ERROR: Incomplete FDT. Only %d/%d bytes have been loaded.\n", UINT32(*FdtBlobSize), TotalSize);
    return EFI_INVALID_PARAMETER;
  }
  // A sound header says nothing of the structure behind it: a property
  // that claims more bytes than the blob holds would make the edits fail
  // and the kernel boot without its command line. The whole tree is
  // checked once, and a broken one is refused like a broken header.
  Error = PropertyLengthsFit(OldBlob, TotalSize) ? fdt_check_full(OldBlob, TotalSize) : -FDT_ERR_BADSTRUCTURE;
  if (Error != 0) {
    VesperinePrint(u"ERROR: Device Tree header not valid (err:%d)\n", Error);
    return EFI_INVALID_PARAMETER;
  }

  // The memory map first: its reserved regions size the new blob, so that
  // none of them is dropped for want of room.
  MEMORY_MAP_COPY Map;
  if (!ReadMemoryMap(&Map)) {
    *FdtBlobSize = TotalSize;
    return EFI_SUCCESS;
  }
  UINT64 NewSize = PcdFdtAlignment + PcdFdtExtraSpace + TotalSize + UINT64(Map.ReservedCount) * kFdtReserveEntry;
  UINTN NewPages = PagesFor(NewSize);
  EFI_PHYSICAL_ADDRESS NewBase = 0;
  EFI_STATUS Status = EFI_NOT_FOUND;
  UINT64 Limit = 0;
  if (PcdFdtMaxOffset != 0 && SafeAdd<UINT64>(SystemMemoryBase, PcdFdtMaxOffset, &Limit)) {
    NewBase = Limit;
    Status = gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, NewPages, &NewBase);
    if (EFI_ERROR(Status)) {
      DEBUG((DEBUG_WARN, "Warning: Failed to load FDT below address 0x%lX (%r). Will try again at a random address anywhere.\n", Limit, Status));
    }
  }
  if (EFI_ERROR(Status)) {
    Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, NewPages, &NewBase);
    if (EFI_ERROR(Status)) {
      ReleaseMemoryMap(&Map);
      *FdtBlobSize = TotalSize;
      return EFI_SUCCESS;
    }
    DEBUG((DEBUG_WARN, "WARNING: Loaded FDT at random address 0x%lX.\nWARNING: There is a risk of accidental overwriting by other code/data.\n", NewBase));
  }

  UINT64 AlignedBase = PcdFdtAlignment != 0 ? AlignValue(NewBase, PcdFdtAlignment) : NewBase;
  UINT64 BufferSize = NewBase + NewPages * kPageSize - AlignedBase;
  VOID *Blob = reinterpret_cast<VOID *>(UINTN(AlignedBase));
  // A reserve map that does not end within the blob makes the copy compute
  // a negative length: such a blob is not opened.
  int Reservations = fdt_num_mem_rsv(OldBlob);
  Error = Reservations < 0 ? Reservations : BufferSize > 0x7FFFFFFF ? -FDT_ERR_NOSPACE : fdt_open_into(OldBlob, Blob, int(BufferSize));
  if (Error != 0) {
    DEBUG((DEBUG_ERROR, "fdt_open_into(): %a\n", fdt_strerror(Error)));
    ReleaseMemoryMap(&Map);
    FreeBlobPages(NewBase, NewPages);
    *FdtBlobSize = TotalSize;
    return EFI_SUCCESS;
  }

  int Chosen = fdt_subnode_offset(Blob, 0, "chosen");
  if (Chosen < 0) {
    Chosen = fdt_add_subnode(Blob, 0, "chosen");
    if (Chosen < 0) {
      DEBUG((DEBUG_ERROR, "Error on finding 'chosen' node\n"));
      ReleaseMemoryMap(&Map);
      FreeBlobPages(NewBase, NewPages);
      *FdtBlobSize = TotalSize;
      return EFI_SUCCESS;
    }
  }

  if (CommandLine != nullptr && CommandLine[0] != '\0') {
    Error = fdt_setprop(Blob, Chosen, "bootargs", CommandLine, int(AsciiStrLen(CommandLine) + 1));
    if (Error != 0) {
      DEBUG((DEBUG_ERROR, "Fail to set new 'bootarg' (err:%d)\n", Error));
    }
  }

  if (InitrdSize != 0) {
    if (EFI_ERROR(SetProperty64(Blob, Chosen, "linux,initrd-start", InitrdBase))) {
      DEBUG((DEBUG_ERROR, "Fail to set new 'linux,initrd-start'\n"));
    }
    if (EFI_ERROR(SetProperty64(Blob, Chosen, "linux,initrd-end", InitrdBase + InitrdSize))) {
      DEBUG((DEBUG_ERROR, "Fail to set new 'linux,initrd-end'\n"));
    }
  }

  AddMemoryNode(Blob);
  AddReservedRegions(Blob, &Map, Reservations);
  ReleaseMemoryMap(&Map);

  if (!UpdateProcessors(Blob)) {
    FreeBlobPages(NewBase, NewPages);
    *FdtBlobSize = TotalSize;
    return EFI_SUCCESS;
  }

  if (FdtIsOwned) {
    FreeBlobPages(*FdtBlobBase, PagesFor(*FdtBlobSize));
  }
  fdt_pack(Blob);
  *FdtBlobBase = AlignedBase;
  *FdtBlobSize = HeaderTotalSize(Blob);
  return EFI_SUCCESS;
}
