// Simulated physical RAM (mapped at its physical addresses, so that an
// EFI_PHYSICAL_ADDRESS is a pointer), the UEFI memory map with its page
// allocator, ExitBootServices, and the tracked pool.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/core/PlatformImpl.h"

namespace host {

namespace {

constexpr uint64_t kRamAttributes = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
// Eight bytes more than the structure, 48 instead of 40, so callers must step through the map by
// the returned descriptor size and not by sizeof.
constexpr size_t kDescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;
// Fill patterns for new and released pool, which make use of uninitialised or freed bytes show up
// as 0xAF or 0xFA.
constexpr uint8_t kFreshPool = 0xAF, kFreedPool = 0xFA;

// Maps exactly at Base or not at all: MAP_FIXED_NOREPLACE fails where plain MAP_FIXED would
// silently replace mappings the host is using. MAP_NORESERVE lets large RAM sizes be mapped
// without swap space being set aside.
bool MapAt(uint64_t Base, uint64_t Size) {
  void *P = mmap(reinterpret_cast<void *>(Base), Size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (P == MAP_FAILED) return false;
  if (reinterpret_cast<uint64_t>(P) != Base) {  // a kernel that only took the address as a hint
    munmap(P, Size);
    return false;
  }
  return true;
}

// Conventional, persistent and unaccepted memory cannot be asked for. Values from EfiMaxMemoryType
// up to 0x6FFFFFFF are refused, while those from 0x70000000 up are open to OEMs and OS loaders.
bool ValidAllocType(uint32_t MemType) {
  if (MemType == EfiConventionalMemory || MemType == EfiPersistentMemory || MemType == EfiUnacceptedMemoryType)
    return false;
  return MemType < EfiMaxMemoryType || MemType >= 0x70000000u;
}

}  // namespace

// Maps each RAM region; pieces the host already uses (the sanitizer's
// shadow, for one) stay out of the map as reserved memory.
void Platform::Impl::InitMemory() {
  // Sorted only for the check, where comparing each region with the one before it is enough to
  // find an overlap. Regions that merely touch pass: one ending at 0x200000 may be followed by one
  // starting there.
  std::vector<MemoryRegion> Sorted = Config.Ram;
  std::sort(Sorted.begin(), Sorted.end(), [](auto &A, auto &B) { return A.Base < B.Base; });
  for (size_t K = 0; K < Sorted.size(); K++) {
    const MemoryRegion &R = Sorted[K];
    bool Bad = R.Size == 0 || (R.Base % kPageSize) != 0 || (R.Size % kPageSize) != 0 || R.Base + R.Size < R.Base ||
               (K > 0 && Sorted[K - 1].Base + Sorted[K - 1].Size > R.Base);
    if (Bad) {
      std::fprintf(stderr, "host platform: RAM region %s size %s is not page aligned, empty or overlapping\n",
                   Hex(R.Base).c_str(), Hex(R.Size).c_str());
      std::abort();
    }
  }
  for (const MemoryRegion &R : Config.Ram) {
    // The usual case is one mapping for the whole region; the slower search below runs only if
    // part of it is taken.
    if (MapAt(R.Base, R.Size)) {
      Mapped.push_back({R.Base, R.Size});
      SetRange(R.Base, R.Size / kPageSize, EfiConventionalMemory, kRamAttributes, true);
      continue;
    }
    uint64_t Lost = 0;
    constexpr uint64_t kChunk = 2ull << 20;
    for (uint64_t Off = 0; Off < R.Size;) {
      // The first piece ends at a 2 MiB boundary, so later ones are aligned. For a base of
      // 0x2FF000 it is 0x200000 - 0xFF000 = 0x101000 bytes long and ends at 0x400000.
      uint64_t Len = std::min(kChunk - ((R.Base + Off) % kChunk), R.Size - Off);
      if (MapAt(R.Base + Off, Len)) {
        Mapped.push_back({R.Base + Off, Len});
        SetRange(R.Base + Off, Len / kPageSize, EfiConventionalMemory, kRamAttributes, true);
      } else {
        // Only a chunk that fails is tried page by page, so that a single page in use does not
        // cost the other pages of the chunk.
        for (uint64_t P = 0; P < Len; P += kPageSize) {
          if (MapAt(R.Base + Off + P, kPageSize)) {
            Mapped.push_back({R.Base + Off + P, kPageSize});
            SetRange(R.Base + Off + P, 1, EfiConventionalMemory, kRamAttributes, true);
          } else {
            // This page belongs to the host and is not added to Mapped. With Ram false
            // AllocatePages passes it over, and ShutdownMemory does not unmap it.
            SetRange(R.Base + Off + P, 1, EfiReservedMemoryType, 0, false);
            Lost++;
          }
        }
      }
      Off += Len;
    }
    static std::set<uint64_t> Told;  // once per region and process
    if (Lost != 0 && Told.insert(R.Base).second)
      std::fprintf(stderr,
                   "host platform: %llu page(s) of the RAM region at %s are in use by the host (the sanitizer's "
                   "shadow memory, for one); reserved in the memory map\n",
                   static_cast<unsigned long long>(Lost), Hex(R.Base).c_str());
  }
  // SetRange does not touch the key; whoever changes the map after this has to raise it.
  MapKey = 1;
}

void Platform::Impl::ShutdownMemory() {
  // Mapped holds only ranges obtained through MapAt, so the host's own mappings are left alone.
  for (auto &[Base, Size] : Mapped) munmap(reinterpret_cast<void *>(Base), Size);
  Mapped.clear();
  Map.clear();
}

// Gives [Base, Base + Pages) the type and attributes; pieces already in the
// map keep whether they are RAM, gaps become entries of their own.
void Platform::Impl::SetRange(uint64_t Base, uint64_t Pages, uint32_t Type, uint64_t Attribute, bool Ram) {
  uint64_t End = Base + Pages * kPageSize;
  // Cuts the entry containing At in two, and does nothing if At is already a border or lies in a
  // gap. A 4-page entry at 0x1000 cut at 0x3000 becomes 2 pages at 0x1000 and 2 at 0x3000.
  auto SplitAt = [&](uint64_t At) {
    auto It = Map.upper_bound(At);
    if (It == Map.begin()) return;
    --It;
    uint64_t S = It->first, E = S + It->second.Pages * kPageSize;
    if (At > S && At < E) {
      MapEntry Right = It->second;
      Right.Pages = (E - At) / kPageSize;
      It->second.Pages = (At - S) / kPageSize;
      Map[At] = Right;
    }
  };
  // After both cuts no entry crosses either end of the range, so the loop below can change whole
  // entries.
  SplitAt(Base);
  SplitAt(End);
  uint64_t Cursor = Base;
  // New entries are collected first and inserted after the walk, so the loop does not meet its own
  // additions.
  std::vector<std::pair<uint64_t, MapEntry>> Add;
  for (auto It = Map.lower_bound(Base); It != Map.end() && It->first < End; ++It) {
    if (It->first > Cursor) Add.push_back({Cursor, {Type, (It->first - Cursor) / kPageSize, Attribute, Ram}});
    It->second.Type = Type;
    // An attribute of 0 leaves the attributes of existing RAM as they are; entries that are not
    // RAM take the value given.
    if (!It->second.Ram || Attribute != 0) It->second.Attribute = Attribute;
    Cursor = It->first + It->second.Pages * kPageSize;
  }
  if (Cursor < End) Add.push_back({Cursor, {Type, (End - Cursor) / kPageSize, Attribute, Ram}});
  for (auto &[A, E] : Add) Map[A] = E;
  MergeMap();
}

// Joins neighbours that touch and agree in type, attributes and RAM flag. After a join the
// iterator stays put, so three equal entries in a row collapse into one. Gaps are never bridged.
void Platform::Impl::MergeMap() {
  for (auto It = Map.begin(); It != Map.end();) {
    auto Next = std::next(It);
    if (Next == Map.end()) break;
    MapEntry &A = It->second;
    const MapEntry &B = Next->second;
    if (It->first + A.Pages * kPageSize == Next->first && A.Type == B.Type && A.Attribute == B.Attribute &&
        A.Ram == B.Ram) {
      A.Pages += B.Pages;
      Map.erase(Next);
    } else {
      It = Next;
    }
  }
}

// Parameter errors are answered before AllocationFails is consulted. On success the range is
// retyped, an ownership record is stored for FreePages and PageReport, and the map key rises.
EFI_STATUS Platform::Impl::AllocatePages(EFI_ALLOCATE_TYPE Type, uint32_t MemType, UINTN Pages,
                                         EFI_PHYSICAL_ADDRESS *Memory) {
  if (Type >= MaxAllocateType || !ValidAllocType(MemType) || Memory == nullptr || Pages == 0)
    return EFI_INVALID_PARAMETER;
  if (AllocationFails()) return EFI_OUT_OF_RESOURCES;
  // Keeps Pages * kPageSize within 64 bits. The status is the one each allocation type also gives
  // when no range fits.
  if (Pages > (UINT64_MAX >> 12)) return Type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  uint64_t Bytes = uint64_t(Pages) * kPageSize;
  uint64_t Start = 0;
  bool Found = false;
  if (Type == AllocateAddress) {
    Start = *Memory;
    if ((Start % kPageSize) != 0 || Start + Bytes < Start) return EFI_NOT_FOUND;
    // The whole range must be free RAM.
    uint64_t Cursor = Start, End = Start + Bytes;
    // The entry holding Start may begin before it, so the walk starts one entry earlier. Cursor is
    // the first address not yet proven free: a gap, another type or non-RAM stops the walk with
    // Cursor short of End.
    auto It = Map.upper_bound(Start);
    if (It != Map.begin()) --It;
    for (; It != Map.end() && Cursor < End; ++It) {
      uint64_t S = It->first, E = S + It->second.Pages * kPageSize;
      if (E <= Cursor) continue;
      if (S > Cursor || It->second.Type != EfiConventionalMemory || !It->second.Ram) break;
      Cursor = E;
    }
    if (Cursor < End) return EFI_NOT_FOUND;
    Found = true;
  } else {
    uint64_t Limit = Type == AllocateMaxAddress ? *Memory : UINT64_MAX;
    // Searches from the top of memory down and takes the upper end of the first entry that is
    // large enough.
    for (auto It = Map.rbegin(); It != Map.rend() && !Found; ++It) {
      if (It->second.Type != EfiConventionalMemory || !It->second.Ram) continue;
      uint64_t S = It->first, E = S + It->second.Pages * kPageSize;
      // Limit is the highest address the allocation may touch, so the exclusive end is Limit + 1
      // rounded down to a page: 0x1FFFFF gives 0x200000, and so does 0x200800. UINT64_MAX is left
      // out because adding 1 would wrap to 0.
      if (Limit != UINT64_MAX) E = std::min(E, (Limit + 1) & ~(kPageSize - 1));
      // The limit may cut the end to below the start of the entry; testing E < S first keeps the
      // unsigned E - S from wrapping.
      if (Limit < S || E < S || E - S < Bytes) continue;
      Start = E - Bytes;
      Found = true;
    }
    if (!Found) return EFI_OUT_OF_RESOURCES;
  }
  SetRange(Start, Pages, MemType, kRamAttributes, true);
  Pages_[Start] = {Pages, CallerImage(), ++PageSeq};
  // Makes keys handed out earlier stale, so ExitBootServices will refuse them.
  MapKey++;
  *Memory = Start;
  return EFI_SUCCESS;
}

// The range need not match one allocation: it may be part of one or span several that touch.
// Coverage is checked in full before anything changes, so a refused call leaves the records and
// the map as they were.
EFI_STATUS Platform::Impl::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if ((Memory % kPageSize) != 0 || Pages == 0 || Pages > (UINT64_MAX >> 12)) return EFI_INVALID_PARAMETER;
  uint64_t End = Memory + uint64_t(Pages) * kPageSize;
  if (End < Memory) return EFI_INVALID_PARAMETER;
  // The range must be covered by page allocations.
  uint64_t Cursor = Memory;
  auto It = Pages_.upper_bound(Memory);
  if (It != Pages_.begin()) --It;
  for (; It != Pages_.end() && Cursor < End; ++It) {
    uint64_t S = It->first, E = S + It->second.Pages * kPageSize;
    if (E <= Cursor) continue;
    if (S > Cursor) break;
    Cursor = E;
  }
  if (Cursor < End) {
    Self->RecordViolation("FreePages of " + Hex(Memory) + " (" + std::to_string(Pages) +
                          " pages): not allocated memory");
    return EFI_NOT_FOUND;
  }
  // Trim the allocation records.
  std::vector<std::pair<uint64_t, PageRec>> Keep;
  for (auto R = Pages_.begin(); R != Pages_.end();) {
    uint64_t S = R->first, E = S + R->second.Pages * kPageSize;
    if (E <= Memory || S >= End) {
      ++R;
      continue;
    }
    // What sticks out on either side stays allocated with the same owner and sequence number.
    // Freeing 2 pages at 0x12000 from an 8-page block at 0x10000 keeps 2 pages at 0x10000 and 4 at
    // 0x14000.
    if (S < Memory) Keep.push_back({S, {(Memory - S) / kPageSize, R->second.Image, R->second.Seq}});
    if (E > End) Keep.push_back({End, {(E - End) / kPageSize, R->second.Image, R->second.Seq}});
    R = Pages_.erase(R);
  }
  for (auto &[S, R] : Keep) Pages_[S] = R;
  SetRange(Memory, Pages, EfiConventionalMemory, kRamAttributes, true);
  MapKey++;
  return EFI_SUCCESS;
}

// The size is checked before the buffer, so a call with size 0 and a null buffer is the normal way
// to learn the size needed. Descriptor size and version are filled in even then.
EFI_STATUS Platform::Impl::GetMemoryMap(UINTN *Size, EFI_MEMORY_DESCRIPTOR *Out, UINTN *Key, UINTN *DescSize,
                                        UINT32 *Version) {
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Need = Map.size() * kDescriptorSize;
  if (DescSize != nullptr) *DescSize = kDescriptorSize;
  if (Version != nullptr) *Version = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*Size < Need) {
    *Size = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Out == nullptr) return EFI_INVALID_PARAMETER;
  auto *P = reinterpret_cast<uint8_t *>(Out);
  for (auto &[Start, E] : Map) {
    EFI_MEMORY_DESCRIPTOR D{};
    D.Type = E.Type;
    D.PhysicalStart = Start;
    D.VirtualStart = 0;
    D.NumberOfPages = E.Pages;
    D.Attribute = E.Attribute;
    // Clears the 8 bytes behind the structure too, which the copy does not reach.
    std::memset(P, 0, kDescriptorSize);
    std::memcpy(P, &D, sizeof D);
    P += kDescriptorSize;
  }
  *Size = Need;
  // The key must be handed out before the simulated change below, since that change is meant to
  // make it stale.
  if (Key != nullptr) *Key = MapKey;
  if (ChangeMapOnce) {
    // Firmware activity between reading the map and leaving boot services.
    ChangeMapOnce = false;
    EFI_PHYSICAL_ADDRESS A = 0;
    // Fault injection is suspended and its counter put back, so this internal allocation neither
    // fails on request nor shifts which of the caller's allocations will.
    uint64_t SavedFail = FailAllocAt, SavedCount = AllocCount;
    FailAllocAt = 0;
    CallerScope Core(0);
    if (!EFI_ERROR(AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &A))) Pages_[A].Image = CoreImage;
    FailAllocAt = SavedFail;
    AllocCount = SavedCount;
    // Raised again here so that the key changes even if the allocation found no page.
    MapKey++;
  }
  return EFI_SUCCESS;
}

// The key must come from a GetMemoryMap call with no map change since. A stale one is refused
// before any event is signalled, so the caller can read the map again and retry.
EFI_STATUS Platform::Impl::ExitBootServices(EFI_HANDLE Image, UINTN Key) {
  if (FindImage(Image) == nullptr) return EFI_INVALID_PARAMETER;
  if (Key != MapKey) return EFI_INVALID_PARAMETER;
  SignalGroup(kExitBootServicesGroup);
  if (WatchdogEvent != nullptr) SetTimer(WatchdogEvent, TimerCancel, 0);
  Exited = true;
  return EFI_SUCCESS;
}

// ---- Pool ----

EFI_STATUS Platform::Impl::AllocatePool(uint32_t Type, UINTN Size, void **Buffer) {
  if (Buffer == nullptr || !ValidAllocType(Type)) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  if (AllocationFails()) return EFI_OUT_OF_RESOURCES;
  // Pool comes from the host heap, so the size of the configured RAM serves as the bound for a
  // single request.
  uint64_t Ram = 0;
  for (auto &R : Config.Ram) Ram += R.Size;
  if (Size > Ram) return EFI_OUT_OF_RESOURCES;
  // malloc(0) may return null, which would look like a failure; one byte gives a distinct pointer,
  // while the recorded size stays 0.
  void *P = std::malloc(Size == 0 ? 1 : Size);
  if (P == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memset(P, kFreshPool, Size);
  Pool[P] = {Size, CallerImage(), Type, ++PoolSeq};
  // The heap may hand out an address that was freed before; it is live again and must leave the
  // list of past frees.
  FreedPool.erase(P);
  *Buffer = P;
  return EFI_SUCCESS;
}

// Goes through AllocatePool, so the block is charged to the current caller and can fail by
// injection like any other.
void *Platform::Impl::InternalPool(size_t Size) {
  void *P = nullptr;
  return EFI_ERROR(AllocatePool(EfiBootServicesData, Size, &P)) ? nullptr : P;
}

EFI_STATUS Platform::Impl::FreePool(void *Buffer) {
  if (Buffer == nullptr) {
    Self->RecordViolation("FreePool(NULL) by " + ImageName(CallerImage()));
    return EFI_INVALID_PARAMETER;
  }
  // The lookup is by exact start address, so a pointer into the middle of a block is reported as
  // not a pool allocation.
  auto It = Pool.find(Buffer);
  if (It == Pool.end()) {
    bool Twice = FreedPool.count(Buffer) != 0;
    Self->RecordViolation("FreePool of " + Hex(uintptr_t(Buffer)) + " by " + ImageName(CallerImage()) +
                          (Twice ? ": freed twice" : ": not a pool allocation"));
    return EFI_INVALID_PARAMETER;
  }
  std::memset(Buffer, kFreedPool, It->second.Size);
  std::free(Buffer);
  Pool.erase(It);
  // After the list is cleared, at more than 1048576 entries, a second free of an older block is
  // still refused but no longer described as freed twice.
  if (FreedPool.size() > (1u << 20)) FreedPool.clear();  // a bound on the memory of past frees
  FreedPool.insert(Buffer);
  return EFI_SUCCESS;
}

// ---- Boot services ----

namespace svc {

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS *Memory) {
  HOST_ENTER("AllocatePages");
  return I.AllocatePages(Type, MemoryType, Pages, Memory);
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  HOST_ENTER("FreePages");
  return I.FreePages(Memory, Pages);
}

EFI_STATUS EFIAPI GetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                               UINTN *DescriptorSize, UINT32 *DescriptorVersion) {
  HOST_ENTER("GetMemoryMap");
  return I.GetMemoryMap(MemoryMapSize, MemoryMap, MapKey, DescriptorSize, DescriptorVersion);
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  // Written out instead of using HOST_ENTER because a refused call must also set *Buffer to null.
  auto &I = Cur();
  EFI_STATUS S;
  if (I.Enter(HOST_SITE("AllocatePool"), S)) {
    if (Buffer != nullptr) *Buffer = nullptr;
    return S;
  }
  return I.AllocatePool(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  HOST_ENTER("FreePool");
  return I.FreePool(Buffer);
}

EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  HOST_ENTER("ExitBootServices");
  return I.ExitBootServices(ImageHandle, MapKey);
}

}  // namespace svc

// ---- Platform ----

void Platform::AddMemoryMapRegion(EFI_MEMORY_TYPE Type, uint64_t Base, uint64_t Pages, uint64_t Attribute) {
  if (Pages == 0 || (Base % kPageSize) != 0 || Base + Pages * kPageSize < Base) {
    std::fprintf(stderr, "host platform: AddMemoryMapRegion(%s, %llu pages) is not a page range\n", Hex(Base).c_str(),
                 static_cast<unsigned long long>(Pages));
    return;
  }
  bool Ram = false;
  if (Type == EfiConventionalMemory) {
    // Free memory must be usable: map what is not RAM yet.
    bool Covered = true;
    // Every page has to lie in a RAM entry. upper_bound finds the first entry past A, so the one
    // before it is the only one that can contain A.
    for (uint64_t A = Base; A < Base + Pages * kPageSize && Covered; A += kPageSize) {
      auto It = I->Map.upper_bound(A);
      Covered = It != I->Map.begin() && std::prev(It)->second.Ram &&
                A < std::prev(It)->first + std::prev(It)->second.Pages * kPageSize;
    }
    if (!Covered) {
      // MapAt takes the range whole or not at all, so the map stays unchanged when this fails.
      if (!MapAt(Base, Pages * kPageSize)) {
        std::fprintf(stderr, "host platform: cannot map conventional memory at %s\n", Hex(Base).c_str());
        return;
      }
      I->Mapped.push_back({Base, Pages * kPageSize});
    }
    Ram = true;
  }
  I->SetRange(Base, Pages, Type, Attribute, Ram);
  // SetRange keeps the old RAM flag of entries that existed, so ranges once listed as something
  // else are marked here. Neighbours may have become equal by that, hence the second merge.
  if (Ram) {
    for (auto &[S, E] : I->Map)
      if (S >= Base && S < Base + Pages * kPageSize) E.Ram = true;
    I->MergeMap();
  }
  I->MapKey++;
}

// A probe: the mapping is removed at once, so the answer holds only for the moment of the call. A
// range already mapped, such as RAM in use by a Platform, gives false.
bool Platform::CanMapRam(uint64_t Base, uint64_t Size) {
  if (Size == 0 || (Base % kPageSize) != 0 || (Size % kPageSize) != 0 || Base + Size < Base) return false;
  if (!MapAt(Base, Size)) return false;
  munmap(reinterpret_cast<void *>(Base), Size);
  return true;
}

// Takes effect at the next GetMemoryMap that succeeds, not at a call that only asks for the size.
void Platform::ChangeMemoryMapOnce() { I->ChangeMapOnce = true; }
bool Platform::BootServicesExited() const { return I->Exited; }

// Sorted by sequence number, oldest allocation first; DestroyImage quotes the first line. A null
// Image lists the pool of all images.
std::vector<std::string> Platform::LeakReport(EFI_HANDLE Image) const {
  std::vector<std::pair<uint64_t, std::string>> Lines;
  for (auto &[P, R] : I->Pool) {
    if (Image != nullptr && R.Image != Image) continue;
    Lines.push_back({R.Seq, std::to_string(R.Size) + "@" + Hex(uintptr_t(P)) + " by " + I->ImageName(R.Image)});
  }
  std::sort(Lines.begin(), Lines.end());
  std::vector<std::string> Out;
  for (auto &L : Lines) Out.push_back(L.second);
  return Out;
}

// Listed by address, not by age. A block split by a partial free shows up as separate lines.
std::vector<std::string> Platform::PageReport(EFI_HANDLE Image) const {
  std::vector<std::string> Out;
  for (auto &[S, R] : I->Pages_) {
    if (Image != nullptr && R.Image != Image) continue;
    Out.push_back(std::to_string(R.Pages) + " pages@" + Hex(S) + " by " + I->ImageName(R.Image));
  }
  return Out;
}

}  // namespace host
