// The boot sequence of an AArch64 Linux kernel with a device tree: the
// kernel is read where it runs (a 2 MiB boundary plus the text offset its
// header asks for; a compressed kernel is unpacked there, and one that
// could not be read in place is moved), the RAM disk and the device tree
// are loaded, the device tree is rewritten for this boot, the firmware's
// boot services are left and the processor is put into the state the
// arm64 boot protocol asks for before the jump.
#include "boot/files/FileLoader.h"
#include "boot/kernel/Board.h"
#include "boot/kernel/MultiCoreInfo.h"
#include "boot/kernel/Vesperine.h"
#include "boot/kernel/VesperineSettings.h"
#include "lib/base/Base.h"
#include "lib/base/Debug.h"
#include "lib/base/Globals.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "lib/print/PrintLib.h"

// The holding pen for secondary processors (AArch64, position independent):
//   mov x0..x3, #0
//   mrs x4, mpidr_el1; x5 = Aff0 + 4 * Aff1
//   ldr x6, table; x6 += 8 * x5
//   1: ldr x7, [x6]; cbnz x7, 2f; wfe; b 1b
//   2: br x7
// followed by three nops and the table address at offset 0x48.
namespace {
constexpr UINT32 mPenCode[] = {
    0xd2800000, 0xd2800001, 0xd2800002, 0xd2800003,  // mov x0..x3, #0
    0xd53800a4,                                      // mrs x4, mpidr_el1
    0x92401c85,                                      // and x5, x4, #0xff
    0xd3483c86,                                      // ubfx x6, x4, #8, #8
    0x8b0608a5,                                      // add x5, x5, x6, lsl #2
    0x58000146,                                      // ldr x6, [pc + 0x28] (the table word)
    0x8b050cc6,                                      // add x6, x6, x5, lsl #3
    0xf94000c7,                                      // ldr x7, [x6]
    0xb5000067,                                      // cbnz x7, +0xc
    0xd503205f,                                      // wfe
    0x17fffffd,                                      // b -0xc
    0xd61f00e0,                                      // br x7
    0xd503201f, 0xd503201f, 0xd503201f,              // nop
    0x00000000, 0x00000000,                          // table address
};
static_assert(sizeof(mPenCode) == VESPERINE_PEN_SIZE);

struct PEN_BYTES {
  UINT8 Bytes[VESPERINE_PEN_SIZE];
};

constexpr PEN_BYTES PenBytes() {
  PEN_BYTES Pen{};
  for (UINTN Index = 0; Index < ArrayCount(mPenCode); Index++) {
    for (UINTN Byte = 0; Byte < 4; Byte++) {
      Pen.Bytes[4 * Index + Byte] = UINT8(mPenCode[Index] >> (8 * Byte));
    }
  }
  return Pen;
}

constinit const PEN_BYTES mPen = PenBytes();
}  // namespace

const UINT8 *const gVesperineHoldingPen = mPen.Bytes;

namespace {

constexpr UINT64 kPageSize = 4096;
constexpr UINT64 kUImageHeaderSize = 64;
constexpr UINT8 kUImageMagic[4] = {0x27, 0x05, 0x19, 0x56};
// GICD_SGIR: target-list filter 1 (every processor but this one), CPU
// target list 0x0E, then the interrupt id.
constexpr UINT64 kGicSgiRegister = 0xF00;
constexpr UINT32 kGicWakeOthers = 0x010E0000;
// PL011 registers.
constexpr UINT64 kUartData = 0x00;
constexpr UINT64 kUartFlag = 0x18;
constexpr UINT32 kUartFlagTxFull = 1u << 5;

constexpr UINTN PagesFor(UINT64 Size) { return UINTN((Size + kPageSize - 1) / kPageSize); }

// The steps after ExitBootServices may not look the board up: they are
// handed the board found before.
UINTN SerialWrite(VESPERINE_BOARD_PROTOCOL *Board, const UINT8 *Buffer, UINTN Length) {
  if (Board == nullptr || Buffer == nullptr) {
    return 0;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    while ((Board->MmioRead32(PcdSerialPortBase + kUartFlag) & kUartFlagTxFull) != 0) {
    }
    Board->MmioWrite32(PcdSerialPortBase + kUartData, Buffer[Index]);
  }
  return Length;
}

VOID ReportBootTimes(VESPERINE_BOARD_PROTOCOL *Board) {
  UINT64 Frequency = Board != nullptr ? Board->ReadCounterFrequency() : 0;
  // The measurement store of this image keeps no records ("PEI", "DXE",
  // "BDS" would be listed here), so only the total is reported.
  UINT64 Total = 0;
  UINT64 TotalMs = Frequency != 0 ? Total * 1000 / Frequency : 0;
  CHAR8 Buffer[100];
  UINTN Length = PrintAscii(Buffer, sizeof(Buffer), "Total Time = %ld ms\n\n", TotalMs);
  SerialWrite(Board, reinterpret_cast<const UINT8 *>(Buffer), Length);
}

// A file that is a legacy uImage: long enough for the header, with its magic.
BOOLEAN IsUImage(const UINT8 *Head, UINT64 Size) { return Size >= kUImageHeaderSize && CompareMem(Head, kUImageMagic, sizeof(kUImageMagic)) == 0; }
BOOLEAN IsUImage(EFI_PHYSICAL_ADDRESS Base, UINT64 Size) { return IsUImage(reinterpret_cast<const UINT8 *>(UINTN(Base)), Size); }

// The arm64 Image header: text offset at byte 8, image size at byte 16,
// the magic "ARM\x64" at byte 56 (all little-endian).
constexpr UINT32 kArm64ImageMagic = 0x644D5241;

// Where the kernel wants to lie above a 2 MiB boundary: the text offset of
// its arm64 header (kernels since 5.8 give 0), or 0x80000 for an image
// without a usable header. The header is outside input: an offset that is
// not a whole number of pages within the 2 MiB region is not believed, and
// an image size of 0 marks the old headers whose offset is 0x80000.
UINT64 KernelTextOffset(const UINT8 *Image, UINT64 Size) {
  if (Size < 64 || ReadUnaligned32(Image + 56) != kArm64ImageMagic || ReadUnaligned64(Image + 16) == 0) {
    return PcdKernelTextOffset;
  }
  UINT64 TextOffset = ReadUnaligned64(Image + 8);
  return (TextOffset < PcdKernelAlignment && TextOffset % kPageSize == 0) ? TextOffset : PcdKernelTextOffset;
}

// The memory the kernel occupies once running (its image size, with the
// zero-initialised data after the file), or the file size for an image
// without a usable header. Bounded so that a lying header cannot ask for
// more than the placement window.
UINT64 KernelFootprint(EFI_PHYSICAL_ADDRESS Base, UINT64 Size) {
  const UINT8 *Image = reinterpret_cast<const UINT8 *>(UINTN(Base));
  if (Size < 64 || ReadUnaligned32(Image + 56) != kArm64ImageMagic) {
    return Size;
  }
  UINT64 ImageSize = ReadUnaligned64(Image + 16);
  return (ImageSize > Size && ImageSize <= PcdImageMaxOffset) ? ImageSize : Size;
}

struct LOADED_FILE {
  EFI_PHYSICAL_ADDRESS Base;  // as allocated by the loader (0: none)
  UINTN Size;
};

VOID ReleaseFile(LOADED_FILE *File) {
  if (File->Base != 0) {
    gBS->FreePages(File->Base, PagesFor(File->Size));
    File->Base = 0;
    File->Size = 0;
  }
}

// Everything a boot has reserved so far. A boot that fails after the
// kernel is in place gives all of it back through ReleaseBoot, the one
// way out of the sequence before the jump.
struct BOOT_RESERVATIONS {
  LOADED_FILE Kernel;
  LOADED_FILE KernelTail;  // pages the kernel's data covers beyond its file
  LOADED_FILE Initrd;
  LOADED_FILE FdtFile;  // the device tree as loaded from a file
  LOADED_FILE Pen;      // the secondary cores' holding pen
};

// Gives back what Boot holds, the last reservation first, and returns Status.
EFI_STATUS ReleaseBoot(BOOT_RESERVATIONS *Boot, EFI_STATUS Status) {
  ReleaseFile(&Boot->Pen);
  ReleaseFile(&Boot->FdtFile);
  ReleaseFile(&Boot->Initrd);
  ReleaseFile(&Boot->KernelTail);
  ReleaseFile(&Boot->Kernel);
  return Status;
}

// The address a kernel runs at when it is put at or above Address: the
// next 2 MiB boundary plus its text offset (Address itself when it is one).
UINT64 KernelRunAddress(UINT64 Address, UINT64 TextOffset) {
  return Address % PcdKernelAlignment == TextOffset ? Address : AlignValue(Address, PcdKernelAlignment) + TextOffset;
}

// Pages for Bytes at a 2 MiB boundary plus TextOffset, from a fresh range
// below Limit (anywhere when there is none): the range has room for the
// alignment, and its unused head and tail are given back.
EFI_STATUS AllocateKernelRange(UINT64 TextOffset, UINT64 Bytes, UINT64 Limit, EFI_PHYSICAL_ADDRESS *Destination) {
  UINTN Pages = PagesFor(PcdKernelAlignment + TextOffset + Bytes);
  EFI_PHYSICAL_ADDRESS Range = Limit;
  EFI_STATUS Status = gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesCode, Pages, &Range);
  if (EFI_ERROR(Status)) {
    Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesCode, Pages, &Range);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  UINT64 Start = AlignValue(Range, PcdKernelAlignment) + TextOffset;
  if (Start - TextOffset < Range) {
    gBS->FreePages(Range, Pages);
    return EFI_OUT_OF_RESOURCES;
  }
  UINT64 End = Start + PagesFor(Bytes) * kPageSize;
  UINT64 RangeEnd = Range + Pages * kPageSize;
  if (Start > Range) {
    gBS->FreePages(Range, UINTN((Start - Range) / kPageSize));
  }
  if (RangeEnd > End) {
    gBS->FreePages(End, UINTN((RangeEnd - End) / kPageSize));
  }
  *Destination = Start;
  return EFI_SUCCESS;
}

// Pages for Bytes where a kernel put at Preferred runs (KernelRunAddress),
// or else from a fresh range below Limit.
EFI_STATUS AllocateKernelPages(UINT64 Preferred, UINT64 TextOffset, UINT64 Bytes, UINT64 Limit, EFI_PHYSICAL_ADDRESS *Destination) {
  EFI_PHYSICAL_ADDRESS Start = KernelRunAddress(Preferred, TextOffset);
  if (Start >= Preferred && !EFI_ERROR(gBS->AllocatePages(AllocateAddress, EfiBootServicesCode, PagesFor(Bytes), &Start))) {
    *Destination = Start;
    return EFI_SUCCESS;
  }
  return AllocateKernelRange(TextOffset, Bytes, Limit, Destination);
}

// Moves the kernel to the next 2 MiB boundary at or above its load address,
// plus its text offset. Only kernels that could not be read where they run
// get here: those of loaders that cannot show a file's head before reading
// it, older compressed kernels, and files whose run address was taken. The
// destination pages beyond the loaded ones are reserved first; the source
// pages below the destination are given back. When that range cannot be
// had (the kernel was loaded near the top of memory), a free range below
// Limit is taken instead and the kernel is placed at its first 2 MiB
// boundary plus the text offset.
EFI_STATUS RelocateKernel(LOADED_FILE *Kernel, UINT64 TextOffset, UINT64 Limit) {
  UINT64 Bytes = PagesFor(Kernel->Size) * kPageSize;
  UINT64 SourceEnd = Kernel->Base + Bytes;
  UINT64 Destination = KernelRunAddress(Kernel->Base, TextOffset);
  UINT64 DestinationEnd = 0;
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  if (Destination >= Kernel->Base && SafeAdd<UINT64>(Destination, Bytes, &DestinationEnd)) {
    UINT64 ExtraStart = Max(Destination, SourceEnd);
    EFI_PHYSICAL_ADDRESS Extra = ExtraStart;
    Status = DestinationEnd > ExtraStart
                 ? gBS->AllocatePages(AllocateAddress, EfiBootServicesCode, UINTN((DestinationEnd - ExtraStart) / kPageSize), &Extra)
                 : EFI_SUCCESS;
    if (!EFI_ERROR(Status)) {
      CopyMem(reinterpret_cast<VOID *>(UINTN(Destination)), reinterpret_cast<const VOID *>(UINTN(Kernel->Base)), Kernel->Size);
      UINT64 FreeEnd = Min(SourceEnd, Destination);
      if (FreeEnd > Kernel->Base) {
        gBS->FreePages(Kernel->Base, UINTN((FreeEnd - Kernel->Base) / kPageSize));
      }
      Kernel->Base = Destination;
      return EFI_SUCCESS;
    }
  }
  Status = AllocateKernelRange(TextOffset, Bytes, Limit, &Destination);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CopyMem(reinterpret_cast<VOID *>(UINTN(Destination)), reinterpret_cast<const VOID *>(UINTN(Kernel->Base)), Kernel->Size);
  gBS->FreePages(Kernel->Base, UINTN(Bytes / kPageSize));
  Kernel->Base = Destination;
  return EFI_SUCCESS;
}

// The placement of the kernel file: an arm64 Image (or a headerless one)
// is read where it runs, the next 2 MiB boundary at or above the address
// asked for plus its text offset; a compressed file goes anywhere, out of
// the way of the image it unpacks to; a uImage is read as asked.
VOID PlaceKernel(VOID *Context, const UINT8 *Head, UINTN HeadSize, UINT64 FileSize, EFI_ALLOCATE_TYPE *Type, EFI_PHYSICAL_ADDRESS *Address) {
  if (IsPackedKernel(Head, HeadSize)) {
    *Type = AllocateAnyPages;
    return;
  }
  if (*Type == AllocateAddress && !IsUImage(Head, HeadSize)) {
    *Address = KernelRunAddress(*Address, KernelTextOffset(Head, HeadSize));
  }
}

// A compressed kernel file is replaced by the image it unpacks to, placed
// where a kernel of today runs (text offset 0 at the 2 MiB boundary at or
// above Preferred); an older kernel with another text offset is moved
// after. Files that are not compressed are left as they are.
EFI_STATUS UnpackIfCompressed(LOADED_FILE *Kernel, UINT64 Preferred, UINT64 Limit) {
  PACKED_KERNEL Packed;
  EFI_STATUS Status = FindPackedKernel(reinterpret_cast<const UINT8 *>(UINTN(Kernel->Base)), Kernel->Size, &Packed);
  if (Status == EFI_NOT_FOUND) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  LOADED_FILE Unpacked = {0, UINTN(Packed.UnpackedSize)};
  Status = AllocateKernelPages(Preferred, 0, Packed.UnpackedSize, Limit, &Unpacked.Base);
  if (EFI_ERROR(Status)) {
    VesperinePrint(u"ERROR: No room for the %ld bytes of the unpacked kernel (%r).\n", Packed.UnpackedSize, Status);
    return Status;
  }
  Status = UnpackKernel(&Packed, reinterpret_cast<VOID *>(UINTN(Unpacked.Base)));
  if (EFI_ERROR(Status)) {
    ReleaseFile(&Unpacked);
    return Status;
  }
  ReleaseFile(Kernel);
  *Kernel = Unpacked;
  return EFI_SUCCESS;
}

// Installs the holding pen in the page below the kernel and points every
// core's mailbox at it. FALSE when the page could not be reserved.
BOOLEAN InstallHoldingPen(VESPERINE_BOARD_PROTOCOL *Board, EFI_PHYSICAL_ADDRESS KernelBase, UINT64 TextOffset, UINT64 Limit,
                          EFI_PHYSICAL_ADDRESS *PenPage) {
  // The page starts the kernel's 2 MiB region; a kernel that starts the
  // region itself leaves no room there, and the pen goes below Limit.
  EFI_PHYSICAL_ADDRESS Wanted = KernelBase - TextOffset;
  EFI_PHYSICAL_ADDRESS Page = TextOffset >= kPageSize ? Wanted : Limit;
  EFI_STATUS Status = gBS->AllocatePages(TextOffset >= kPageSize ? AllocateAddress : AllocateMaxAddress, EfiRuntimeServicesCode,
                                         PagesFor(VESPERINE_PEN_SIZE), &Page);
  if (EFI_ERROR(Status)) {
    VesperinePrint(u"Warning: Failed to reserve the memory required for the secondary cores at 0x%lX, Status = %r\n",
                   TextOffset >= kPageSize ? Wanted : Limit, Status);
    // The page belongs to someone else: the cores stay in the platform's
    // own holding code and keep their mailboxes.
    return FALSE;
  }
  *PenPage = Page;
  UINT8 *Pen = reinterpret_cast<UINT8 *>(UINTN(Page));
  UINT64 SlotTable = AlignValue(Page + VESPERINE_PEN_SIZE, 8);
  UINT64 PageEnd = Page + PagesFor(VESPERINE_PEN_SIZE) * kPageSize;
  CopyMem(Pen, gVesperineHoldingPen, VESPERINE_PEN_SIZE);
  WriteUnaligned64(Pen + VESPERINE_PEN_TABLE_WORD, SlotTable);

  UINT64 NextSlot = SlotTable;
  VOID *Found;
  EfiGetSystemConfigurationTable(&gMultiCoreInfoTableGuid, &Found);
  MULTI_CORE_INFO_TABLE *Table = static_cast<MULTI_CORE_INFO_TABLE *>(Found);
  if (Table != nullptr && Table->CoreRecords != nullptr) {
    for (UINTN Core = 0; Core < Table->NumberOfCores; Core++) {
      // The slot table ends with the reserved page: cores beyond what it
      // holds keep the platform's mailbox.
      if (NextSlot + sizeof(UINT64) > PageEnd) {
        DEBUG((DEBUG_ERROR, "No release slot left for core record %d\n", Core));
        break;
      }
      MULTI_CORE_RECORD *Record = &Table->CoreRecords[Core];
      Board->MmioWrite32(Record->MailboxAddress, UINT32(Page));
      Record->MailboxAddress = NextSlot;
      WriteUnaligned64(reinterpret_cast<VOID *>(UINTN(NextSlot)), 0);
      NextSlot += sizeof(UINT64);
    }
  }
  Board->CleanDataCache();
  return TRUE;
}

}  // namespace

EFI_STATUS BootLinuxWithAtag(UINT64 SystemMemoryBase, EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath, EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath,
                             const CHAR8 *CommandLine, UINTN AtagMachineId) {
  // ATAG kernels do not exist on AArch64.
  return EFI_UNSUPPORTED;
}

EFI_STATUS BootLinuxWithFdt(UINT64 SystemMemoryBase, EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath, EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath,
                            EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath, const CHAR8 *CommandLine) {
  // The "BDS" measurement starts here; the measurement store keeps no
  // records, so the report shows only the total.
  VESPERINE_BOARD_PROTOCOL *Board = BoardLocate();
  if (Board == nullptr) {
    VesperinePrint(u"ERROR: No board support to start the Linux kernel (%r).\n", EFI_UNSUPPORTED);
    return EFI_UNSUPPORTED;
  }
  // Every placement is an offset from the base of system memory: without
  // system memory (base all ones) or too close to the top, none can be made.
  UINT64 ImageLimit = 0;
  if (!SafeAdd<UINT64>(SystemMemoryBase, PcdImageMaxOffset, &ImageLimit)) {
    VesperinePrint(u"ERROR: Did not find system memory for the Linux kernel (%r).\n", EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }

  UINT64 TextOffset = PcdKernelTextOffset;
  const UINT64 Preferred = SystemMemoryBase + PcdKernelTextOffset;
  const FILE_PLACEMENT Placement = {PlaceKernel, nullptr};
  BOOT_RESERVATIONS Boot = {};
  LOADED_FILE &Kernel = Boot.Kernel;
  Kernel = {Preferred, 0};
  EFI_STATUS Status = LoadFileFromDevicePathPlaced(KernelDevicePath, AllocateAddress, &Placement, &Kernel.Base, &Kernel.Size);
  if (EFI_ERROR(Status)) {
    Kernel = {ImageLimit, 0};
    Status = LoadFileFromDevicePathPlaced(KernelDevicePath, AllocateMaxAddress, &Placement, &Kernel.Base, &Kernel.Size);
  }
  if (EFI_ERROR(Status)) {
    Kernel = {0, 0};
  } else if (Kernel.Size == 0) {
    ReleaseFile(&Kernel);
    Status = EFI_LOAD_ERROR;
  } else {
    // A compressed file that cannot be unpacked has said why.
    Status = UnpackIfCompressed(&Kernel, Preferred, ImageLimit);
    if (EFI_ERROR(Status)) {
      ReleaseFile(&Kernel);
      return Status;
    }
    TextOffset = IsUImage(Kernel.Base, Kernel.Size) ? PcdKernelTextOffset
                                                    : KernelTextOffset(reinterpret_cast<const UINT8 *>(UINTN(Kernel.Base)), Kernel.Size);
    if (Kernel.Base % PcdKernelAlignment != TextOffset) {
      Status = RelocateKernel(&Kernel, TextOffset, ImageLimit);
    }
    if (EFI_ERROR(Status)) {
      ReleaseFile(&Kernel);
    }
  }
  if (EFI_ERROR(Status)) {
    VesperinePrint(u"ERROR: Did not find Linux kernel (%r).\n", Status);
    return Status;
  }
  // The pages behind the file that the kernel's zero-initialised data will
  // cover are reserved too, so that the RAM disk and the device tree are
  // not placed there.
  LOADED_FILE &KernelTail = Boot.KernelTail;
  UINT64 Footprint = IsUImage(Kernel.Base, Kernel.Size) ? Kernel.Size : KernelFootprint(Kernel.Base, Kernel.Size);
  UINT64 FileEnd = Kernel.Base + PagesFor(Kernel.Size) * kPageSize;
  if (Kernel.Base + Footprint > FileEnd) {
    EFI_PHYSICAL_ADDRESS Tail = FileEnd;
    UINTN TailPages = PagesFor(Kernel.Base + Footprint - FileEnd);
    if (!EFI_ERROR(gBS->AllocatePages(AllocateAddress, EfiBootServicesCode, TailPages, &Tail))) {
      KernelTail = {Tail, TailPages * kPageSize};
    } else {
      DEBUG((DEBUG_WARN, "The kernel's data beyond its image at 0x%lX could not be reserved\n", FileEnd));
    }
  }

  LOADED_FILE &Initrd = Boot.Initrd;
  UINT64 InitrdBase = 0;
  UINT64 InitrdSize = 0;
  if (InitrdDevicePath != nullptr) {
    Initrd.Base = ImageLimit;
    Status = LoadFileFromDevicePath(InitrdDevicePath, AllocateMaxAddress, &Initrd.Base, &Initrd.Size);
    if (Status == EFI_OUT_OF_RESOURCES) {
      Initrd.Base = 0;
      Status = LoadFileFromDevicePath(InitrdDevicePath, AllocateAnyPages, &Initrd.Base, &Initrd.Size);
    }
    if (EFI_ERROR(Status)) {
      VesperinePrint(u"ERROR: Did not find initrd image (%r).\n", Status);
      return ReleaseBoot(&Boot, Status);
    }
    InitrdBase = Initrd.Base;
    InitrdSize = Initrd.Size;
    if (IsUImage(Initrd.Base, Initrd.Size)) {
      InitrdBase += kUImageHeaderSize;
      InitrdSize -= kUImageHeaderSize;
    }
  }

  LOADED_FILE &FdtFile = Boot.FdtFile;
  EFI_PHYSICAL_ADDRESS FdtBlobBase = 0;
  UINTN FdtBlobSize = 0;
  BOOLEAN FdtIsOwned = FALSE;
  if (FdtDevicePath != nullptr) {
    FdtFile.Base = ImageLimit;
    Status = LoadFileFromDevicePath(FdtDevicePath, AllocateMaxAddress, &FdtFile.Base, &FdtFile.Size);
    if (EFI_ERROR(Status)) {
      VesperinePrint(u"ERROR: Did not find Device Tree blob (%r).\n", Status);
      return ReleaseBoot(&Boot, Status);
    }
    FdtBlobBase = FdtFile.Base;
    FdtBlobSize = FdtFile.Size;
    FdtIsOwned = TRUE;
  } else {
    VOID *Table = nullptr;
    Status = EfiGetSystemConfigurationTable(&gFdtTableGuid, &Table);
    if (!EFI_ERROR(Status) && Table == nullptr) {
      Status = EFI_NOT_FOUND;
    }
    if (EFI_ERROR(Status)) {
      VesperinePrint(u"ERROR: Did not get the Device Tree blob (%r).\n", Status);
      return ReleaseBoot(&Boot, Status);
    }
    FdtBlobBase = UINTN(Table);
    FdtBlobSize = SwapBytes32(ReadUnaligned32(static_cast<const UINT8 *>(Table) + 4));
  }

  if (PcdSecondaryCoreSpinTable && InstallHoldingPen(Board, Kernel.Base, TextOffset, ImageLimit, &Boot.Pen.Base)) {
    Boot.Pen.Size = VESPERINE_PEN_SIZE;
  }

  Status = PrepareDeviceTree(SystemMemoryBase, CommandLine, InitrdBase, InitrdSize, &FdtBlobBase, &FdtBlobSize, FdtIsOwned);
  if (EFI_ERROR(Status)) {
    VesperinePrint(u"ERROR: Can not load Linux kernel with Device Tree. Status=0x%X\n", Status);
    return ReleaseBoot(&Boot, Status);
  }

  Board->MmioWrite32(PcdGicDistributorBase + kGicSgiRegister, kGicWakeOthers | PcdGicSgiId);

  Status = ExitBootServicesWithRetry();
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "ERROR: Can not shutdown UEFI boot services. Status=0x%X\n", Status));
    return Status;
  }

  // From here on no boot service may be used.
  UINT64 Entry = Kernel.Base + (IsUImage(Kernel.Base, Kernel.Size) ? kUImageHeaderSize : 0);
  Board->CleanDataCache();
  Board->DisableDataCache();
  Board->InvalidateDataCache();
  Board->DisableInstructionCache();
  Board->InvalidateInstructionCache();
  Board->DisableMmu();

  // The "BDS" measurement ends here.
  if (PcdPerformanceMeasurement) {
    ReportBootTimes(Board);
  }

  Board->JumpToKernel(Entry, FdtBlobBase, 0, 0, 0);
  for (;;) {
    __asm__ volatile("" ::: "memory");
  }
}

EFI_STATUS ExitBootServicesWithRetry() {
  EFI_STATUS Status = EFI_SUCCESS;
  UINTN MapSize = 0;
  EFI_PHYSICAL_ADDRESS MapBase = 0;
  UINTN MapPages = 0;
  for (UINTN Attempt = 0; Attempt < PcdExitBootServicesAttempts; Attempt++) {
    UINTN MapKey = 0;
    UINTN DescriptorSize = 0;
    UINT32 DescriptorVersion = 0;
    EFI_MEMORY_DESCRIPTOR *Map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(UINTN(MapBase));
    Status = gBS->GetMemoryMap(&MapSize, Map, &MapKey, &DescriptorSize, &DescriptorVersion);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      if (MapBase != 0) {
        gBS->FreePages(MapBase, MapPages);
        MapBase = 0;
      }
      MapPages = PagesFor(MapSize) + 1;
      Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, MapPages, &MapBase);
      if (EFI_ERROR(Status)) {
        MapBase = 0;
        return Status;
      }
      MapSize = MapPages * kPageSize;
      Map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(UINTN(MapBase));
      Status = gBS->GetMemoryMap(&MapSize, Map, &MapKey, &DescriptorSize, &DescriptorVersion);
    }
    if (EFI_ERROR(Status)) {
      continue;  // read the map again with the size last reported
    }
    // Nothing may run between the last map read and this call.
    Status = gBS->ExitBootServices(gImageHandle, MapKey);
    if (!EFI_ERROR(Status)) {
      return EFI_SUCCESS;
    }
    if (MapBase != 0) {
      gBS->FreePages(MapBase, MapPages);
    }
    MapBase = 0;
    MapPages = 0;
    MapSize = 0;
  }
  return Status;
}

UINTN SerialPortWrite(const UINT8 *Buffer, UINTN Length) { return SerialWrite(BoardLocate(), Buffer, Length); }

VOID PrintBootTimes() { ReportBootTimes(BoardLocate()); }

EFI_STATUS TimerCheck() {
  static_assert(PcdArmArchTimerFreqInHz >= 1000000, "the architectural timer runs at 1 MHz at least");
  VESPERINE_BOARD_PROTOCOL *Board = BoardLocate();
  if (Board == nullptr) {
    DEBUG((DEBUG_ERROR, "ARM Architectural Timer is not available in the CPU, hence this library can not be used.\n"));
    return EFI_UNSUPPORTED;
  }
  ASSERT(Board->ReadCounterFrequency() != 0);
  return EFI_SUCCESS;
}
