// DevicePathToText as the path grows: a path of N vendor hardware nodes
// (each with 16 data bytes), at three sizes. The time per node stays flat
// when the text grows geometrically.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/print/DevicePathToText.h"
#include "platform/core/Platform.h"

namespace {

std::vector<uint8_t> VendorPath(size_t Nodes) {
  std::vector<uint8_t> Path;
  for (size_t K = 0; K < Nodes; K++) {
    uint8_t Node[36] = {1, 4, 36, 0};  // hardware, vendor, length 36
    for (size_t B = 4; B < sizeof(Node); B++) Node[B] = uint8_t(K + B);
    Path.insert(Path.end(), Node, Node + sizeof(Node));
  }
  const uint8_t End[4] = {0x7F, 0xFF, 4, 0};
  Path.insert(Path.end(), End, End + 4);
  return Path;
}

void DevicePathToTextPerNode(benchmark::State &State) {
  host::Platform P;
  LibInitializeTables(P.TestImageHandle(), P.SystemTable());
  std::vector<uint8_t> Path = VendorPath(size_t(State.range(0)));
  for (auto _ : State) {
    CHAR16 *Text = DevicePathToText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), FALSE, FALSE);
    benchmark::DoNotOptimize(Text);
    FreePool(Text);
  }
  State.SetItemsProcessed(State.iterations() * State.range(0));
}

BENCHMARK(DevicePathToTextPerNode)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
