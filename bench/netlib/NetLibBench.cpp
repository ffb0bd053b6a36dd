// Network library benchmarks: the checksum against a plain 64-bit word
// sum, memcpy and the plain 16-bit loop over the same bytes; and the cost
// of wrapping, fragmenting and releasing one received packet.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/netlib/BenchSums.h"
#include "lib/base/Globals.h"
#include "network/lib/NetLib.h"
#include "platform/core/Platform.h"

namespace {

constexpr size_t MaxLen = 65536;

// 8-byte aligned data, plus one byte so that an odd start can be measured.
const UINT8 *Data(size_t Offset) {
  static std::vector<uint64_t> Words = [] {
    std::vector<uint64_t> W(MaxLen / 8 + 2);
    uint64_t X = 0x9E3779B97F4A7C15ull;
    for (auto &V : W) V = (X = X * 6364136223846793005ull + 1442695040888963407ull);
    return W;
  }();
  return reinterpret_cast<const UINT8 *>(Words.data()) + Offset;
}

void SizeArgs(benchmark::internal::Benchmark *B) {
  for (int Len : {20, 64, 1500, 65536}) B->Arg(Len);
}

void BM_NetChecksumBlock(benchmark::State &State) {
  UINT32 Len = UINT32(State.range(0));
  for (auto _ : State) benchmark::DoNotOptimize(NetChecksumBlock(Data(0), Len));
  State.SetBytesProcessed(int64_t(State.iterations()) * Len);
}
BENCHMARK(BM_NetChecksumBlock)->Apply(SizeArgs);

void BM_NetChecksumBlockOddStart(benchmark::State &State) {
  UINT32 Len = UINT32(State.range(0));
  for (auto _ : State) benchmark::DoNotOptimize(NetChecksumBlock(Data(1), Len));
  State.SetBytesProcessed(int64_t(State.iterations()) * Len);
}
BENCHMARK(BM_NetChecksumBlockOddStart)->Apply(SizeArgs);

void BM_Sum64(benchmark::State &State) {
  UINT32 Len = UINT32(State.range(0)) & ~7u;
  for (auto _ : State) benchmark::DoNotOptimize(BenchSum64(Data(0), Len));
  State.SetBytesProcessed(int64_t(State.iterations()) * Len);
}
BENCHMARK(BM_Sum64)->Apply(SizeArgs);

void BM_Memcpy(benchmark::State &State) {
  size_t Len = size_t(State.range(0));
  static std::vector<uint8_t> Dest(MaxLen);
  for (auto _ : State) {
    std::memcpy(Dest.data(), Data(0), Len);
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * Len);
}
BENCHMARK(BM_Memcpy)->Apply(SizeArgs);

void BM_Checksum16(benchmark::State &State) {
  UINT32 Len = UINT32(State.range(0));
  for (auto _ : State) benchmark::DoNotOptimize(BenchChecksum16(Data(0), Len));
  State.SetBytesProcessed(int64_t(State.iterations()) * Len);
}
BENCHMARK(BM_Checksum16)->Apply(SizeArgs);

// ---- Packet wrapping -------------------------------------------------------

host::Platform &Machine() {
  static std::unique_ptr<host::Platform> P = [] {
    auto M = std::make_unique<host::Platform>();
    LibInitializeTables(M->TestImageHandle(), M->SystemTable());
    return M;
  }();
  return *P;
}

VOID EFIAPI CountRelease(VOID *Arg) { ++*static_cast<uint64_t *>(Arg); }

// What the receive path does with each frame: wrap the link layer's buffer
// with the header made contiguous, cut the payload out behind head room for
// a new header, and release both.
void BM_WrapFragmentRelease(benchmark::State &State) {
  Machine();
  UINT32 Len = UINT32(State.range(0));
  uint64_t Released = 0;
  NET_EXT_FRAGMENT Frag = {Len, const_cast<UINT8 *>(Data(0))};
  for (auto _ : State) {
    NET_BUFFER *Packet = NetBufferFromExternal(&Frag, 1, 0, 20, CountRelease, &Released);
    NET_BUFFER *Payload = NetBufferFragment(Packet, 20, Len - 20, 64);
    benchmark::DoNotOptimize(Payload);
    NetBufferRelease(Packet);
    NetBufferRelease(Payload);
  }
  if (Released != uint64_t(State.iterations())) State.SkipWithError("release callback count is wrong");
  State.SetItemsProcessed(int64_t(State.iterations()));
}
BENCHMARK(BM_WrapFragmentRelease)->Arg(64)->Arg(1500);

// The same over a bare malloc pool, to show the library's own share of
// the cost (the platform's pool tracks every allocation).
EFI_STATUS EFIAPI MallocPool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  *Buffer = std::malloc(Size);
  return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
EFI_STATUS EFIAPI MallocFree(VOID *Buffer) {
  std::free(Buffer);
  return EFI_SUCCESS;
}

void BM_WrapFragmentReleaseMallocPool(benchmark::State &State) {
  Machine();
  EFI_BOOT_SERVICES *Saved = gBS;
  EFI_BOOT_SERVICES Bare = *Saved;
  Bare.AllocatePool = MallocPool;
  Bare.FreePool = MallocFree;
  gBS = &Bare;
  BM_WrapFragmentRelease(State);
  gBS = Saved;
}
BENCHMARK(BM_WrapFragmentReleaseMallocPool)->Arg(64)->Arg(1500);

}  // namespace

BENCHMARK_MAIN();
