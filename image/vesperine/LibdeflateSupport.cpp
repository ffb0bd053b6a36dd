// What Debian's arm64 libdeflate.a asks of the program it is linked into,
// supplied for a UEFI image: malloc and free (boot-services pool; the
// library only allocates its decompressor, about 11 KiB), and its
// processor feature probe, which on Linux reads the auxiliary vector and
// here reads the ID registers. The stack-protector symbols come from the
// image runtime. Defining the feature word here keeps the library's own
// probe (and its open/read of /proc) out of the link.
#include "lib/base/Alloc.h"

namespace {

// libdeflate's feature bits for arm64 (lib/arm/cpu_features.h of 1.14):
// the word is 0 until probed, then carries the "known" bit.
constexpr UINT32 kFeatureNeon = 1u << 0;
constexpr UINT32 kFeaturePmull = 1u << 1;
constexpr UINT32 kFeatureCrc32 = 1u << 2;
constexpr UINT32 kFeaturesKnown = 1u << 31;

}  // namespace

extern "C" {

__attribute__((visibility("hidden"))) volatile UINT32 libdeflate_arm_cpu_features = 0;

__attribute__((visibility("hidden"))) void libdeflate_init_arm_cpu_features(void) {
  UINT64 Isar0 = 0;
  UINT64 Pfr0 = 0;
  // Readable at EL1 and above, where UEFI images run.
  __asm__ volatile("mrs %0, id_aa64isar0_el1" : "=r"(Isar0));
  __asm__ volatile("mrs %0, id_aa64pfr0_el1" : "=r"(Pfr0));
  UINT32 Features = kFeaturesKnown;
  // AdvSIMD field (bits 23:20): 0xF when absent. UEFI leaves the floating
  // point and SIMD unit enabled for boot-service images on AArch64.
  if (((Pfr0 >> 20) & 0xF) != 0xF) {
    Features |= kFeatureNeon;
    // AES field (bits 7:4): 2 when the polynomial multiply is there too.
    if (((Isar0 >> 4) & 0xF) >= 2) {
      Features |= kFeaturePmull;
    }
  }
  // CRC32 field (bits 19:16).
  if (((Isar0 >> 16) & 0xF) >= 1) {
    Features |= kFeatureCrc32;
  }
  libdeflate_arm_cpu_features = Features;
}

__attribute__((visibility("hidden"))) void *malloc(__SIZE_TYPE__ Size) { return AllocatePool(Size); }

__attribute__((visibility("hidden"))) void free(void *Buffer) {
  if (Buffer != nullptr) {
    FreePool(Buffer);
  }
}

}  // extern "C"
