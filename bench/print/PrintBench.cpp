// The print engine on typical firmware messages, against the host C
// library's snprintf producing the same text.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "lib/print/PrintLib.h"

namespace {

// Measures the time of one formatted message in paired loops, one through PrintAscii or
// PrintUnicode and one through snprintf with an equivalent format. Each loop passes an input
// through DoNotOptimize before the call, so the compiler cannot treat it as a known constant, then
// keeps the returned count and the buffer writes alive. The buffers are locals that every pass
// overwrites, so the benchmarks share only this constant GUID.
const EFI_GUID mGuid = {0x5B446ED1, 0xE30B, 0x4FAA, {0x87, 0x1A, 0x36, 0x54, 0xEC, 0xA3, 0x60, 0x80}};

// ---- Dotted-decimal address ----------------------------------------------
void EngineAddressAscii(benchmark::State &State) {
  CHAR8 Buffer[64];
  int A = 192, B = 168, C = 1, D = 2;
  for (auto _ : State) {
    benchmark::DoNotOptimize(A);
    benchmark::DoNotOptimize(PrintAscii(Buffer, sizeof(Buffer), "%d.%d.%d.%d", A, B, C, D));
    benchmark::ClobberMemory();
  }
}
void EngineAddressUnicode(benchmark::State &State) {
  CHAR16 Buffer[64];
  int A = 192, B = 168, C = 1, D = 2;
  for (auto _ : State) {
    benchmark::DoNotOptimize(A);
    benchmark::DoNotOptimize(PrintUnicode(Buffer, sizeof(Buffer), u"%d.%d.%d.%d", A, B, C, D));
    benchmark::ClobberMemory();
  }
}
void SnprintfAddress(benchmark::State &State) {
  char Buffer[64];
  int A = 192, B = 168, C = 1, D = 2;
  for (auto _ : State) {
    benchmark::DoNotOptimize(A);
    benchmark::DoNotOptimize(std::snprintf(Buffer, sizeof(Buffer), "%d.%d.%d.%d", A, B, C, D));
    benchmark::ClobberMemory();
  }
}

// ---- Status text -----------------------------------------------------------
void EngineStatus(benchmark::State &State) {
  CHAR8 Buffer[96];
  EFI_STATUS Status = EFI_NOT_FOUND;
  for (auto _ : State) {
    benchmark::DoNotOptimize(Status);
    // %r turns the status code into its text inside the timed call, a step the snprintf side
    // doesn't pay for because it starts from the finished string.
    benchmark::DoNotOptimize(PrintAscii(Buffer, sizeof(Buffer), "Linux boot loader error - %r.\n", Status));
    benchmark::ClobberMemory();
  }
}
void SnprintfStatus(benchmark::State &State) {
  char Buffer[96];
  const char *Text = "Not Found";
  for (auto _ : State) {
    benchmark::DoNotOptimize(Text);
    // The line end is spelled \r\n here, where the engine's format has only \n, to get the same 38
    // characters.
    benchmark::DoNotOptimize(std::snprintf(Buffer, sizeof(Buffer), "Linux boot loader error - %s.\r\n", Text));
    benchmark::ClobberMemory();
  }
}

// ---- GUID ------------------------------------------------------------------
void EngineGuid(benchmark::State &State) {
  CHAR8 Buffer[64];
  const EFI_GUID *Guid = &mGuid;
  for (auto _ : State) {
    benchmark::DoNotOptimize(Guid);
    benchmark::DoNotOptimize(PrintAscii(Buffer, sizeof(Buffer), "%g", Guid));
    benchmark::ClobberMemory();
  }
}
void SnprintfGuid(benchmark::State &State) {
  char Buffer[64];
  const EFI_GUID *Guid = &mGuid;
  for (auto _ : State) {
    // With the pointer opaque, the fields are loaded from memory on each pass instead of being
    // folded from the constant.
    benchmark::DoNotOptimize(Guid);
    const UINT8 *D4 = Guid->Data4;
    // Data4 goes out byte by byte with a dash after its second byte, giving
    // 5B446ED1-E30B-4FAA-871A-3654ECA36080, 36 characters.
    benchmark::DoNotOptimize(std::snprintf(Buffer, sizeof(Buffer), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid->Data1, Guid->Data2,
                                           Guid->Data3, D4[0], D4[1], D4[2], D4[3], D4[4], D4[5], D4[6], D4[7]));
    benchmark::ClobberMemory();
  }
}

// ---- ASCII text --------------------------------------------------------------
void EngineText(benchmark::State &State) {
  CHAR8 Buffer[128];
  const CHAR8 *Path = "\\EFI\\BOOT\\Image";
  for (auto _ : State) {
    benchmark::DoNotOptimize(Path);
    // %a takes a CHAR8 string here, while in C it formats a floating-point number, so the
    // counterpart uses %s.
    benchmark::DoNotOptimize(PrintAscii(Buffer, sizeof(Buffer), "Loading %a from %a (%d bytes)", Path, "tftp", 12345678));
    benchmark::ClobberMemory();
  }
}
void SnprintfText(benchmark::State &State) {
  char Buffer[128];
  const char *Path = "\\EFI\\BOOT\\Image";
  for (auto _ : State) {
    benchmark::DoNotOptimize(Path);
    benchmark::DoNotOptimize(std::snprintf(Buffer, sizeof(Buffer), "Loading %s from %s (%d bytes)", Path, "tftp", 12345678));
    benchmark::ClobberMemory();
  }
}

}  // namespace

// Registration order is the run order, which puts each engine figure beside its snprintf
// counterpart.
BENCHMARK(EngineAddressAscii);
BENCHMARK(EngineAddressUnicode);
BENCHMARK(SnprintfAddress);
BENCHMARK(EngineStatus);
BENCHMARK(SnprintfStatus);
BENCHMARK(EngineGuid);
BENCHMARK(SnprintfGuid);
BENCHMARK(EngineText);
BENCHMARK(SnprintfText);
BENCHMARK_MAIN();
