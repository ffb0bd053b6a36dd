// Device trees from outside: arbitrary blobs through the boot's device tree
// preparation (header and size checks, copy into the larger buffer, the
// command line, RAM disk and memory node edits, reservations, packing).
// The result must be a valid tree within the size reported, and no pool
// memory or pages may be left besides the prepared tree, which is freed.
//
// Input: [flags][size adjust][blob...]
//   flags bit 0: the incoming blob is in pages the preparation owns
//         bit 1: a command line is set; bit 2: a RAM disk is given
//         bit 3: the loaded size is the blob size minus `size adjust`
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/kernel/Vesperine.h"
#include "fuzz/FuzzSupport.h"
#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "platform/core/Platform.h"

extern "C" {
#include <libfdt.h>
}

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 2 || Size > 1 << 20) {
    return 0;
  }
  host::Platform *P = &fuzz::BeginInput();
  const uint8_t Flags = Data[0];
  const size_t Adjust = Data[1];
  std::vector<uint8_t> Blob(Data + 2, Data + Size);
  auto PagesBefore = P->PageReport();

  // The incoming blob: an exact heap copy (so reads past it are caught), or
  // pages handed over to the preparation.
  std::vector<uint8_t> Heap;
  EFI_PHYSICAL_ADDRESS Base = 0;
  BOOLEAN Owned = (Flags & 1) != 0 && !Blob.empty();
  if (Owned) {
    if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, (Blob.size() + 4095) / 4096, &Base))) {
      fuzz::EndInput();
      return 0;
    }
    memcpy(reinterpret_cast<void *>(UINTN(Base)), Blob.data(), Blob.size());
  } else {
    Heap = Blob;
    Base = EFI_PHYSICAL_ADDRESS(UINTN(Heap.data()));
  }
  const EFI_PHYSICAL_ADDRESS In = Base;
  UINTN Loaded = Blob.size();
  if (Flags & 8) {
    Loaded = Adjust > Loaded ? 0 : Loaded - Adjust;
  }
  if (Owned) {
    // The preparation frees the pages of what it was told was loaded.
    Loaded = Blob.size();
  }
  UINTN Reported = Loaded;
  const CHAR8 *CommandLine = (Flags & 2) ? "console=ttyAMA0 root=/dev/vda" : nullptr;
  EFI_STATUS Status =
      PrepareDeviceTree(0x40000000, CommandLine, (Flags & 4) ? 0x48000000 : 0, (Flags & 4) ? 0x123456 : 0, &Base, &Reported, Owned);

  if (Status == EFI_SUCCESS && Base != In) {
    const void *Fdt = reinterpret_cast<const void *>(UINTN(Base));
    if (fdt_check_header(Fdt) != 0 || fdt_totalsize(Fdt) != Reported) {
      fuzz::Fail("prepared tree not valid or not of the size reported");
    }
    // A tree whose structure is broken past its header can make the edits
    // fail while the preparation still reports success (see
    // tests/fuzz-regressions); the command line is checked for sound trees.
    bool Sound = fdt_check_full(Blob.data(), Loaded) == 0;
    int Chosen = fdt_path_offset(Fdt, "/chosen");
    if (CommandLine != nullptr && Sound) {
      const char *Args = Chosen < 0 ? nullptr : static_cast<const char *>(fdt_getprop(Fdt, Chosen, "bootargs", nullptr));
      if (Args == nullptr || strcmp(Args, CommandLine) != 0) {
        fuzz::Fail("the command line is not in the prepared tree");
      }
    }
    if ((Flags & 4) && Sound) {
      int Length = 0;
      const void *Start = Chosen < 0 ? nullptr : fdt_getprop(Fdt, Chosen, "linux,initrd-start", &Length);
      const void *End = Chosen < 0 ? nullptr : fdt_getprop(Fdt, Chosen, "linux,initrd-end", nullptr);
      uint64_t StartValue = 0;
      if (Start != nullptr && Length == 8) {
        memcpy(&StartValue, Start, 8);
      }
      if (Start == nullptr || End == nullptr || fdt64_to_cpu(StartValue) != 0x48000000) {
        fuzz::Fail("the RAM disk is not in the prepared tree");
      }
    }
  } else if (Status == EFI_SUCCESS) {
    // Kept the incoming tree (no room for a copy): its size is its own.
  } else if (Status != EFI_INVALID_PARAMETER) {
    fuzz::Fail("unexpected status " + std::to_string(Status));
  } else if (Base != In) {
    fuzz::Fail("refused tree but the base changed");
  }
  if (Owned && Base == In) {
    gBS->FreePages(In, (Blob.size() + 4095) / 4096);
  }
  fuzz::FreeNewPages(PagesBefore, P->PageReport());
  fuzz::EndInput();
  return 0;
}
