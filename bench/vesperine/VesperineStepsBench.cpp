// Steps of the boot on their own:
// - device tree preparation with 10, 100 and 1000 reserved regions in the
//   memory map: the reservations are added in one pass, so the time per
//   region ("per_region") stays flat as the map grows;
// - unpacking a gzip kernel (gzip -9 form, as distributions ship it): the
//   kernel named by VESPERINE_BENCH_KERNEL (an uncompressed Image, e.g.
//   build/release/qemu-cache/Image), else a synthetic 30 MB image.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <libfdt.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <cstring>
#include <memory>
#include <vector>

#include "boot/kernel/Vesperine.h"
#include "lib/base/Globals.h"
#include "platform/core/Platform.h"

namespace {

void BM_PrepareDeviceTree(benchmark::State &State) {
  const int Regions = int(State.range(0));
  std::vector<uint8_t> Blob(4096);
  fdt_create_empty_tree(Blob.data(), int(Blob.size()));
  fdt_add_subnode(Blob.data(), 0, "chosen");
  fdt_pack(Blob.data());
  for (auto _ : State) {
    // A fresh machine each time (not timed): the new blob's pages are the
    // kernel's and are never given back.
    State.PauseTiming();
    auto P = std::make_unique<host::Platform>();
    LibInitializeTables(P->TestImageHandle(), P->SystemTable());
    for (int I = 0; I < Regions; I++) P->AddMemoryMapRegion(EfiRuntimeServicesData, 0x70000000 + uint64_t(I) * 0x2000, 1);
    EFI_PHYSICAL_ADDRESS Base = EFI_PHYSICAL_ADDRESS(uintptr_t(Blob.data()));
    UINTN Size = fdt_totalsize(Blob.data());
    State.ResumeTiming();
    EFI_STATUS Status = PrepareDeviceTree(0x40000000, "console=ttyAMA0", 0, 0, &Base, &Size, FALSE);
    State.PauseTiming();
    if (Status != EFI_SUCCESS || fdt_num_mem_rsv(reinterpret_cast<const void *>(uintptr_t(Base))) != Regions) {
      State.SkipWithError("the preparation failed or lost reservations");
      return;
    }
    P.reset();
    State.ResumeTiming();
  }
  State.counters["per_region"] = benchmark::Counter(double(State.iterations()) * Regions, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PrepareDeviceTree)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

std::vector<uint8_t> BenchKernel() {
  if (const char *Path = std::getenv("VESPERINE_BENCH_KERNEL")) {
    std::ifstream In(Path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
  }
  std::vector<uint8_t> Image(30u << 20);
  for (size_t I = 0; I < Image.size(); I++) Image[I] = uint8_t((I * 2654435761u) >> 27);  // compresses about 3:1
  std::memcpy(Image.data() + 56, "ARM\x64", 4);
  return Image;
}

void BM_UnpackGzipKernel(benchmark::State &State) {
  static const std::vector<uint8_t> Kernel = BenchKernel();
  static const std::vector<uint8_t> Packed = [] {
    libdeflate_compressor *C = libdeflate_alloc_compressor(9);
    std::vector<uint8_t> Out(libdeflate_gzip_compress_bound(C, Kernel.size()));
    Out.resize(libdeflate_gzip_compress(C, Kernel.data(), Kernel.size(), Out.data(), Out.size()));
    libdeflate_free_compressor(C);
    return Out;
  }();
  host::Platform P;
  LibInitializeTables(P.TestImageHandle(), P.SystemTable());
  std::vector<uint8_t> Output(Kernel.size());
  for (auto _ : State) {
    PACKED_KERNEL Found;
    if (FindPackedKernel(Packed.data(), Packed.size(), &Found) != EFI_SUCCESS || UnpackKernel(&Found, Output.data()) != EFI_SUCCESS) {
      State.SkipWithError(("the kernel did not unpack: " + P.ConsoleText()).c_str());
      return;
    }
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(Kernel.size()));
  State.counters["packed_MB"] = double(Packed.size()) / 1e6;
}
BENCHMARK(BM_UnpackGzipKernel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
