// Kernel files from outside: arbitrary bytes through the recognition of
// compressed kernels and, for those that pass it, the unpacking into a
// buffer of exactly the size the trailer gives (so any write past it is
// caught). A success must be a whole stream that unpacked to an arm64
// Image; nothing may be left allocated.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/kernel/Vesperine.h"
#include "lib/base/Globals.h"
#include "platform/core/Platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static host::Platform *P = [] {
    auto *Platform = new host::Platform();
    LibInitializeTables(Platform->TestImageHandle(), Platform->SystemTable());
    return Platform;
  }();
  std::vector<uint8_t> File(Data, Data + Size);  // exact size: reads past it are caught
  size_t LeaksBefore = P->LeakReport().size();
  PACKED_KERNEL Packed;
  EFI_STATUS Status = FindPackedKernel(File.data(), File.size(), &Packed);
  // Unpacked sizes beyond a few MiB cost the fuzzer time, not coverage.
  if (Status == EFI_SUCCESS && Packed.UnpackedSize <= (8u << 20)) {
    if (Packed.Stream < File.data() || Packed.Stream + Packed.StreamSize > File.data() + File.size()) {
      fprintf(stderr, "unpack: the stream lies outside the file\n");
      abort();
    }
    std::vector<uint8_t> Output(Packed.UnpackedSize);
    if (UnpackKernel(&Packed, Output.data()) == EFI_SUCCESS && (Output.size() < 64 || memcmp(Output.data() + 56, "ARM\x64", 4) != 0)) {
      fprintf(stderr, "unpack: success without an arm64 Image\n");
      abort();
    }
  }
  if (P->LeakReport().size() != LeaksBefore) {
    fprintf(stderr, "unpack: pool memory left behind\n");
    abort();
  }
  P->ClearConsole();
  return 0;
}
