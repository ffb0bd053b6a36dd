// The board of the Linux boot application on AArch64 hardware: processor
// operations on the current exception level, device register access and
// the jump into the kernel. Linked into the image (gVesperineLinkedBoard).
#include "boot/kernel/Board.h"

namespace {

// The exception level the processor runs at (1, 2 or 3).
UINT64 CurrentEl() {
  UINT64 Value;
  __asm__ volatile("mrs %0, CurrentEL" : "=r"(Value));
  // The level sits in bits 3:2, so a register value of 0x8 gives 2.
  return (Value >> 2) & 3;
}

// Each exception level has its own system control register, and touching that of a higher level
// traps, hence the choice by current level.
UINT64 ReadSctlr() {
  UINT64 Value;
  switch (CurrentEl()) {
    case 3:
      __asm__ volatile("mrs %0, sctlr_el3" : "=r"(Value));
      break;
    case 2:
      __asm__ volatile("mrs %0, sctlr_el2" : "=r"(Value));
      break;
    default:
      __asm__ volatile("mrs %0, sctlr_el1" : "=r"(Value));
      break;
  }
  return Value;
}

// Issues no barrier itself: the callers run Barriers() afterwards, and until then the change need
// not have taken effect.
VOID WriteSctlr(UINT64 Value) {
  switch (CurrentEl()) {
    case 3:
      __asm__ volatile("msr sctlr_el3, %0" ::"r"(Value) : "memory");
      break;
    case 2:
      __asm__ volatile("msr sctlr_el2, %0" ::"r"(Value) : "memory");
      break;
    default:
      __asm__ volatile("msr sctlr_el1, %0" ::"r"(Value) : "memory");
      break;
  }
}

// The DSB waits for earlier memory accesses and cache or TLB maintenance to finish; the ISB then
// makes the following instructions run under the new system register state.
inline VOID Barriers() { __asm__ volatile("dsb sy\n\tisb" ::: "memory"); }

constexpr UINT64 kSctlrM = 1u << 0;
constexpr UINT64 kSctlrC = 1u << 2;
constexpr UINT64 kSctlrI = 1u << 12;

VOID ClearSctlrBits(UINT64 Bits) {
  WriteSctlr(ReadSctlr() & ~Bits);
  Barriers();
}

enum class SET_WAY_OP { Clean, Invalidate };

// Every set and way of every data or unified cache level up to the level
// of coherency, with IRQ and FIQ masked (they stay masked).
VOID DataCacheWalk(SET_WAY_OP Op) {
  __asm__ volatile("msr daifset, #3" ::: "memory");
  UINT64 Clidr;
  __asm__ volatile("mrs %0, clidr_el1" : "=r"(Clidr));
  // Level of coherency, bits 26:24. A value of 2 makes the loop visit Level 0 and 1, which are the
  // L1 and L2 caches.
  UINT64 Coherency = (Clidr >> 24) & 7;
  for (UINT64 Level = 0; Level < Coherency; Level++) {
    UINT64 Type = (Clidr >> (3 * Level)) & 7;
    if (Type < 2) {
      continue;  // no cache, or instruction cache only
    }
    // The level goes in bits 3:1, and bit 0 left clear selects the data or unified cache. Without
    // the ISB, the next read could still describe the previously selected cache.
    __asm__ volatile("msr csselr_el1, %0\n\tisb" ::"r"(Level << 1) : "memory");
    UINT64 Ccsidr;
    __asm__ volatile("mrs %0, ccsidr_el1" : "=r"(Ccsidr));
    // The field holds log2 of the line size in bytes, less 4: a value of 2 gives a shift of 6, or
    // 64-byte lines.
    UINT64 LineShift = (Ccsidr & 7) + 4;
    UINT64 Ways = ((Ccsidr >> 3) & 0x3FF) + 1;
    UINT64 Sets = ((Ccsidr >> 13) & 0x7FFF) + 1;
    // The way number fills the top bits of a 32-bit word: 16 ways give clz(15) = 28, so bits
    // 31:28. A single way is handled apart because __builtin_clz(0) is undefined.
    UINT64 WayShift = Ways > 1 ? UINT64(__builtin_clz(UINT32(Ways - 1))) : 0;
    for (UINT64 Way = 0; Way < Ways; Way++) {
      for (UINT64 Set = 0; Set < Sets; Set++) {
        // With shifts of 28 and 6, way 1, set 2 and Level 1 give 0x10000082.
        UINT64 Operand = (Way << WayShift) | (Set << LineShift) | (Level << 1);
        if (Op == SET_WAY_OP::Clean) {
          __asm__ volatile("dc csw, %0" ::"r"(Operand) : "memory");
        } else {
          // Invalidating may drop modified lines without writing them back, so data still needed
          // in memory has to be cleaned first.
          __asm__ volatile("dc isw, %0" ::"r"(Operand) : "memory");
        }
      }
    }
  }
  Barriers();
}

VOID EFIAPI CleanDataCache() { DataCacheWalk(SET_WAY_OP::Clean); }
VOID EFIAPI InvalidateDataCache() { DataCacheWalk(SET_WAY_OP::Invalidate); }
// Only turns caching off. Lines already held are neither written back nor dropped; that is left to
// the two walks above.
VOID EFIAPI DisableDataCache() { ClearSctlrBits(kSctlrC); }
VOID EFIAPI DisableInstructionCache() { ClearSctlrBits(kSctlrI); }

VOID EFIAPI InvalidateInstructionCache() {
  __asm__ volatile("ic iallu" ::: "memory");
  Barriers();
}

// Translations cached from the old tables are dropped after the MMU is off, so they cannot be used
// if it is enabled again. Execution carries on at the same addresses because UEFI maps memory one
// to one.
VOID EFIAPI DisableMmu() {
  WriteSctlr(ReadSctlr() & ~kSctlrM);
  switch (CurrentEl()) {
    case 3:
      __asm__ volatile("tlbi alle3" ::: "memory");
      break;
    case 2:
      __asm__ volatile("tlbi alle2" ::: "memory");
      break;
    default:
      __asm__ volatile("tlbi vmalle1" ::: "memory");
      break;
  }
  Barriers();
}

UINT64 EFIAPI ReadMpidr() {
  UINT64 Value;
  __asm__ volatile("mrs %0, mpidr_el1" : "=r"(Value));
  return Value;
}

UINT64 EFIAPI ReadCounterFrequency() {
  UINT64 Value;
  __asm__ volatile("mrs %0, cntfrq_el0" : "=r"(Value));
  return Value;
}

UINT32 EFIAPI MmioRead32(UINT64 Address) { return *reinterpret_cast<volatile UINT32 *>(UINTN(Address)); }

VOID EFIAPI MmioWrite32(UINT64 Address, UINT32 Value) {
  // Earlier stores must complete before the device sees this write, for instance a buffer that the
  // write tells it to read.
  __asm__ volatile("dsb st" ::: "memory");
  *reinterpret_cast<volatile UINT32 *>(UINTN(Address)) = Value;
}

// Never returns: the branch saves no return address. The target is pinned to x16 so that loading
// it cannot overwrite the four arguments in x0 to x3.
VOID EFIAPI JumpToKernel(UINT64 Entry, UINT64 X0, UINT64 X1, UINT64 X2, UINT64 X3) {
  register UINT64 R0 __asm__("x0") = X0;
  register UINT64 R1 __asm__("x1") = X1;
  register UINT64 R2 __asm__("x2") = X2;
  register UINT64 R3 __asm__("x3") = X3;
  register UINT64 Target __asm__("x16") = Entry;
  __asm__ volatile("br x16" ::"r"(R0), "r"(R1), "r"(R2), "r"(R3), "r"(Target) : "memory");
  __builtin_unreachable();
}

// Filled by position, so the order must match the protocol's members. Being constinit, it is ready
// without any constructor having run.
constinit VESPERINE_BOARD_PROTOCOL mBoard = {
    VESPERINE_BOARD_PROTOCOL_REVISION, CleanDataCache, InvalidateDataCache, DisableDataCache, DisableInstructionCache, InvalidateInstructionCache,
    DisableMmu, ReadMpidr, ReadCounterFrequency, MmioRead32, MmioWrite32, JumpToKernel,
};

}  // namespace

VESPERINE_BOARD_PROTOCOL *const gVesperineLinkedBoard = &mBoard;
