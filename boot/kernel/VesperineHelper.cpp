// Console and HII messages of the application, the system memory found in
// the HOB list, and the board lookup.
#include "boot/kernel/Board.h"
#include "boot/kernel/Vesperine.h"
#include "boot/kernel/VesperineSettings.h"
#include "lib/base/Alloc.h"
#include "lib/base/Base.h"
#include "lib/base/Debug.h"
#include "lib/base/Globals.h"
#include "lib/base/HiiUtil.h"
#include "lib/base/Hob.h"
#include "lib/base/List.h"
#include "lib/base/Math.h"
#include "lib/print/PrintLib.h"

// Formats console text into fixed stack buffers and turns resource HOBs into a list of system
// memory regions. Both HII routines fetch their text through gVesperineHiiHandle, so the handle
// has to be set before they are called, and they print through VesperinePrint. CollectSystemMemory
// feeds HOBs one at a time to AddSystemRamRange, which joins touching ranges; the resulting
// records are pool memory that the caller gives back through FreeSystemMemoryList. BoardLocate
// prefers a board protocol found through boot services over the linked one.
EFI_HII_HANDLE gVesperineHiiHandle = nullptr;

namespace {

// One HII message is formatted into 160 bytes: 79 characters and the NUL.
constexpr UINTN kMessageBufferBytes = 160;

VOID ConsoleOutput(CHAR16 *Text) {
  if (gST != nullptr && gST->ConOut != nullptr) {
    gST->ConOut->OutputString(gST->ConOut, Text);
  }
}

}  // namespace

VOID VesperinePrint(const CHAR16 *Format, ...) {
  // The extra element is for the NUL: 320 characters and the NUL take 642 bytes, the size handed
  // to the formatter.
  CHAR16 Buffer[PcdConsolePrintChars + 1];
  VA_LIST Marker;
  VA_START(Marker, Format);
  PrintUnicodeList(Buffer, sizeof(Buffer), Format, Marker);
  VA_END(Marker);
  ConsoleOutput(Buffer);
}

EFI_STATUS PrintHiiMessage(const CHAR8 *Language, EFI_STRING_ID StringId, ...) {
  EFI_STRING Format = HiiFetchString(gVesperineHiiHandle, StringId, Language);
  if (Format == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CHAR16 Buffer[kMessageBufferBytes / sizeof(CHAR16)];
  VA_LIST Marker;
  VA_START(Marker, StringId);
  PrintUnicodeList(Buffer, sizeof(Buffer), Format, Marker);
  VA_END(Marker);
  // The finished text goes through %s, so a percent sign that came in with an argument is not read
  // as a new format.
  VesperinePrint(u"%s", Buffer);
  FreePool(Format);
  return EFI_SUCCESS;
}

VOID PrintUsage(const CHAR8 *Language) {
  EFI_STRING Usage = HiiFetchString(gVesperineHiiHandle, MSG_USAGE, Language);
  if (Usage == nullptr) {
    return;
  }
  // One console print per line, so that no print exceeds the console limit.
  CHAR16 *Line = Usage;
  while (*Line != 0) {
    CHAR16 *End = Line;
    // End[1] can be read because End[0] is a carriage return there, not the terminator.
    while (*End != 0 && !(End[0] == u'\r' && End[1] == u'\n')) {
      End++;
    }
    // Noted before the NUL is written over *End, after which a line break and the end of the text
    // look alike.
    BOOLEAN LastPiece = (*End == 0);
    *End = 0;
    VesperinePrint(u"%s\r\n", Line);
    if (LastPiece) {
      break;
    }
    // Skips CR and LF. A text that ends in a line break leaves Line on the NUL, so no extra blank
    // line is printed.
    Line = End + 2;
  }
  FreePool(Usage);
}

// ---- System memory ----------------------------------------------------------

namespace {

SYSTEM_RAM_RANGE *NewRange(UINT64 Start, UINT64 Length) {
  SYSTEM_RAM_RANGE *Range = AllocateZeroRecord<SYSTEM_RAM_RANGE>();
  if (Range != nullptr) {
    Range->PhysicalStart = Start;
    Range->ResourceLength = Length;
  }
  return Range;
}

}  // namespace

// Regions that touch the new range are widened by it and moved to a local list, then folded into
// one record. An ignored range also returns success; a failed allocation leaves the region list as
// it was.
EFI_STATUS AddSystemRamRange(LIST_ENTRY *RegionList, const EFI_HOB_RESOURCE_DESCRIPTOR *Hob) {
  UINT64 NewStart = Hob->PhysicalStart;
  UINT64 NewLength = Hob->ResourceLength;
  UINT64 NewEnd = 0;
  // An empty range, or one that runs past the top of the address space,
  // describes no memory that could be used.
  if (NewLength == 0 || !SafeAdd(NewStart, NewLength, &NewEnd)) {
    DEBUG((DEBUG_WARN, "Ignoring system memory HOB [0x%lX, +0x%lX)\n", NewStart, NewLength));
    return EFI_SUCCESS;
  }

  LIST_ENTRY Attached;
  InitializeListHead(&Attached);
  for (LIST_ENTRY *Link = GetFirstNode(RegionList); !IsNull(RegionList, Link);) {
    // Taken first, because moving Link to Attached below changes its neighbours.
    LIST_ENTRY *Next = GetNextNode(RegionList, Link);
    SYSTEM_RAM_RANGE *Range = RecordFromMember(Link, &SYSTEM_RAM_RANGE::Link);
    UINT64 RangeEnd = Range->PhysicalStart + Range->ResourceLength;
    if (RangeEnd == NewStart) {
      Range->ResourceLength += NewLength;
      RemoveEntryList(Link);
      InsertTailList(&Attached, Link);
    } else if (NewEnd == Range->PhysicalStart) {
      Range->PhysicalStart = NewStart;
      Range->ResourceLength += NewLength;
      RemoveEntryList(Link);
      InsertTailList(&Attached, Link);
    } else if (NewStart < RangeEnd && Range->PhysicalStart < NewEnd) {
      // Overlapping HOBs are a platform error; the new range is kept as a
      // region of its own.
      DEBUG((DEBUG_ERROR, "System memory HOB [0x%lX, +0x%lX) overlaps a region\n", NewStart, NewLength));
    }
    Link = Next;
  }

  if (IsListEmpty(&Attached)) {
    SYSTEM_RAM_RANGE *Range = NewRange(NewStart, NewLength);
    if (Range == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    InsertTailList(RegionList, &Range->Link);
    return EFI_SUCCESS;
  }

  // Every attached region contains the new range: fold them into the first.
  LIST_ENTRY *FirstLink = GetFirstNode(&Attached);
  SYSTEM_RAM_RANGE *Result = RecordFromMember(FirstLink, &SYSTEM_RAM_RANGE::Link);
  RemoveEntryList(FirstLink);
  // A range that fills a gap gets here with two records: with [0, 0x1000) and [0x2000, 0x3000) in
  // the list, a new [0x1000, 0x2000) widens them to [0, 0x2000) and [0x1000, 0x3000), which fold
  // into start 0, length 0x3000.
  while (!IsListEmpty(&Attached)) {
    LIST_ENTRY *Link = GetFirstNode(&Attached);
    SYSTEM_RAM_RANGE *Other = RecordFromMember(Link, &SYSTEM_RAM_RANGE::Link);
    UINT64 Start = Min(Result->PhysicalStart, Other->PhysicalStart);
    UINT64 End = Max(Result->PhysicalStart + Result->ResourceLength, Other->PhysicalStart + Other->ResourceLength);
    Result->PhysicalStart = Start;
    Result->ResourceLength = End - Start;
    RemoveEntryList(Link);
    FreePool(Other);
  }
  InsertTailList(RegionList, &Result->Link);
  return EFI_SUCCESS;
}

EFI_STATUS CollectSystemMemory(LIST_ENTRY *RegionList) {
  InitializeListHead(RegionList);
  for (VOID *Hob = GetFirstHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR); Hob != nullptr;
       Hob = GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GetNextHobEntry(Hob))) {
    const EFI_HOB_RESOURCE_DESCRIPTOR *Resource = static_cast<const EFI_HOB_RESOURCE_DESCRIPTOR *>(Hob);
    // The length is tested first, so that a short HOB is skipped before its resource fields are
    // read.
    if (GetHobLength(Hob) < sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) || Resource->ResourceType != EFI_RESOURCE_SYSTEM_MEMORY) {
      continue;
    }
    EFI_STATUS Status = AddSystemRamRange(RegionList, Resource);
    if (EFI_ERROR(Status)) {
      FreeSystemMemoryList(RegionList);
      return Status;
    }
  }
  return IsListEmpty(RegionList) ? EFI_NOT_FOUND : EFI_SUCCESS;
}

VOID FreeSystemMemoryList(LIST_ENTRY *RegionList) {
  while (!IsListEmpty(RegionList)) {
    LIST_ENTRY *Link = GetFirstNode(RegionList);
    // The link lies inside the record, so it is taken out of the list before the record is freed.
    RemoveEntryList(Link);
    FreePool(RecordFromMember(Link, &SYSTEM_RAM_RANGE::Link));
  }
}

// ---- Board ------------------------------------------------------------------

VESPERINE_BOARD_PROTOCOL *BoardLocate() {
  VOID *Interface = nullptr;
  if (gBS != nullptr && !EFI_ERROR(gBS->LocateProtocol(&gVesperineBoardProtocolGuid, nullptr, &Interface)) && Interface != nullptr) {
    return static_cast<VESPERINE_BOARD_PROTOCOL *>(Interface);
  }
  return gVesperineLinkedBoard;
}
