// The image C runtime's memcpy, memmove and memset on kernel-sized
// buffers: the forward copy, the overlapping upward move (a kernel moved
// from where it was read to the 2 MiB boundary above it) and the downward
// one, each with source and destination equally aligned and skewed by
// three bytes; the host's C library on the same moves as the reference.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#define FW_RUNTIME_NAME(Name) Bench_##Name
#include "lib/base/Runtime.h"

namespace {

constexpr size_t kBytes = 30u << 20;      // a distribution kernel
constexpr size_t kDistance = 0x180000;    // from +0x80000 up to the next 2 MiB boundary

std::vector<unsigned char> &Buffer() {
  static std::vector<unsigned char> B(kBytes + kDistance + 64, 0x5A);
  return B;
}

using MOVE = void *(*)(void *, const void *, size_t);

template <MOVE Move>
void Run(benchmark::State &State, size_t From, size_t To) {
  unsigned char *Base = Buffer().data();
  for (auto _ : State) {
    Move(Base + To, Base + From, kBytes);
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(kBytes));
}

// Separate buffers: the copy the loaders and the decompressor make.
template <MOVE Move>
void Copy(benchmark::State &State, size_t Skew) {
  static std::vector<unsigned char> Source(kBytes + 64, 0x3C);
  unsigned char *Base = Buffer().data();
  for (auto _ : State) {
    Move(Base, Source.data() + Skew, kBytes);
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(kBytes));
}

void *HostMemmove(void *To, const void *From, size_t Count) { return std::memmove(To, From, Count); }

void BM_ForwardCopy(benchmark::State &State) { Copy<Bench_memcpy>(State, 0); }
void BM_ForwardCopySkewed(benchmark::State &State) { Copy<Bench_memcpy>(State, 3); }
void BM_OverlappingMoveUp(benchmark::State &State) { Run<Bench_memmove>(State, 0, kDistance); }
void BM_OverlappingMoveUpSkewed(benchmark::State &State) { Run<Bench_memmove>(State, 3, kDistance); }
void BM_OverlappingMoveDown(benchmark::State &State) { Run<Bench_memmove>(State, kDistance, 0); }
void BM_OverlappingMoveDownSkewed(benchmark::State &State) { Run<Bench_memmove>(State, kDistance + 3, 0); }
void BM_HostForwardCopy(benchmark::State &State) { Copy<HostMemmove>(State, 0); }
void BM_HostOverlappingMoveUp(benchmark::State &State) { Run<HostMemmove>(State, 0, kDistance); }

void BM_Fill(benchmark::State &State) {
  unsigned char *Base = Buffer().data() + 1;
  for (auto _ : State) {
    Bench_memset(Base, 0, kBytes);
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(kBytes));
}

BENCHMARK(BM_ForwardCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForwardCopySkewed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverlappingMoveUp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverlappingMoveUpSkewed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverlappingMoveDown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverlappingMoveDownSkewed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fill)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostForwardCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostOverlappingMoveUp)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
