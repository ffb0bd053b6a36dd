// Device tree preparation with 10, 100 and 1000 reserved regions in the
// memory map: the reservations are added in one pass, so the time per
// region ("per_region") stays flat as the map grows.
#include <benchmark/benchmark.h>
#include <libfdt.h>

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

}  // namespace

BENCHMARK_MAIN();
