// The whole boot on the host platform, from the start of the application
// to the kernel jump, with a 30 MB kernel and a 60 MB RAM disk read from a
// folder volume; against a plain copy of the same 90 MB from the same files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "apps/vesperine-host/VesperineHarness.h"

namespace {

constexpr size_t kKernelBytes = 30u << 20;
constexpr size_t kRamdiskBytes = 60u << 20;

const char *const kDts = "/dts-v1/;\n/ { #address-cells = <2>; #size-cells = <2>; chosen { }; };\n";

struct Files {
  std::string Dir;
  Files() {
    char Template[] = "/tmp/vesperine-bench-XXXXXX";
    Dir = mkdtemp(Template);
    std::vector<char> Bytes(kRamdiskBytes);
    for (size_t I = 0; I < Bytes.size(); I++) Bytes[I] = char(I * 2654435761u >> 24);
    // An arm64 Image header in front of the kernel bytes.
    std::memset(Bytes.data(), 0, 64);
    const uint32_t Magic = 0x644D5241;
    std::memcpy(Bytes.data() + 56, &Magic, 4);
    std::ofstream(Dir + "/Image", std::ios::binary).write(Bytes.data(), kKernelBytes);
    std::ofstream(Dir + "/ramdisk.img", std::ios::binary).write(Bytes.data(), kRamdiskBytes);
    std::ofstream(Dir + "/board.dts") << kDts;
    std::string Command = "dtc -q -I dts -O dtb -o " + Dir + "/fdt.dtb " + Dir + "/board.dts";
    Ok = std::system(Command.c_str()) == 0;
  }
  ~Files() { std::filesystem::remove_all(Dir); }
  bool Ok = false;
};

Files &TheFiles() {
  static Files F;
  return F;
}

void BM_BootToJump(benchmark::State &State) {
  Files &F = TheFiles();
  if (!F.Ok) {
    State.SkipWithError("dtc is not installed");
    return;
  }
  host::VesperineRunOptions Options;
  Options.Volumes.push_back({F.Dir});
  std::string Volume = "VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/";
  Options.LoadOptions = host::ToUtf16(Volume + "Image -d " + Volume + "fdt.dtb -f " + Volume + "ramdisk.img -c console=ttyAMA0");
  for (auto _ : State) {
    auto R = host::RunVesperine(Options);
    if (!R.Jumped) {
      State.SkipWithError(("no jump: " + R.Console).c_str());
      return;
    }
    State.SetIterationTime(double(R.StartToJumpNs) / 1e9);
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(kKernelBytes + kRamdiskBytes));
}
BENCHMARK(BM_BootToJump)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The same bytes read from the same files into one buffer.
void BM_PlainCopy(benchmark::State &State) {
  Files &F = TheFiles();
  std::vector<char> Buffer(kKernelBytes + kRamdiskBytes);
  for (auto _ : State) {
    size_t At = 0;
    for (const char *Name : {"/Image", "/ramdisk.img"}) {
      int Fd = open((F.Dir + Name).c_str(), O_RDONLY);
      ssize_t N;
      while ((N = read(Fd, Buffer.data() + At, Buffer.size() - At)) > 0) At += size_t(N);
      close(Fd);
    }
    benchmark::DoNotOptimize(Buffer.data());
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(kKernelBytes + kRamdiskBytes));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same copy into memory that was never touched before, as the
// platform's RAM is for every boot: the first touch of each page costs.
void BM_PlainCopyFreshMemory(benchmark::State &State) {
  Files &F = TheFiles();
  const size_t Size = kKernelBytes + kRamdiskBytes;
  for (auto _ : State) {
    void *Memory = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    char *Buffer = static_cast<char *>(Memory);
    size_t At = 0;
    for (const char *Name : {"/Image", "/ramdisk.img"}) {
      int Fd = open((F.Dir + Name).c_str(), O_RDONLY);
      ssize_t N;
      while ((N = read(Fd, Buffer + At, Size - At)) > 0) At += size_t(N);
      close(Fd);
    }
    benchmark::DoNotOptimize(Buffer);
    munmap(Memory, Size);
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(Size));
}
BENCHMARK(BM_PlainCopyFreshMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
