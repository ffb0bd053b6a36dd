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
#include "fuzz/FuzzSupport.h"
#include "lib/base/Globals.h"
#include "platform/core/Platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::BeginInput();
  std::vector<uint8_t> File(Data, Data + Size);  // exact size: reads past it are caught
  PACKED_KERNEL Packed;
  EFI_STATUS Status = FindPackedKernel(File.data(), File.size(), &Packed);
  // Unpacked sizes beyond a few MiB cost the fuzzer time, not coverage.
  if (Status == EFI_SUCCESS && Packed.UnpackedSize <= (8u << 20)) {
    if (Packed.Stream < File.data() || Packed.Stream + Packed.StreamSize > File.data() + File.size()) {
      fuzz::Fail("the stream lies outside the file");
    }
    std::vector<uint8_t> Output(Packed.UnpackedSize);
    if (UnpackKernel(&Packed, Output.data()) == EFI_SUCCESS && (Output.size() < 64 || memcmp(Output.data() + 56, "ARM\x64", 4) != 0)) {
      fuzz::Fail("success without an arm64 Image");
    }
  }
  fuzz::EndInput();
  return 0;
}
