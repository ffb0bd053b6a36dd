/*
 * Runs one boot image inside a freshly built platform and gathers what it did into a result.
 * RunVesperine adds the volumes, tables and devices from the options, loads the image, starts it
 * with the jump to the kernel caught, and then copies out the board and platform state. Platform
 * and board are locals, so whatever needs them alive belongs in the Inspect callback, which runs
 * only if the image was loaded. ReadRam reads the emulated memory straight through its addresses,
 * both here and for callers.
 */
#include "apps/vesperine-host/VesperineHarness.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "boot/kernel/Vesperine.h"
#include "platform/bootdevices/DevicePathText.h"
#include "platform/bootdevices/FolderVolume.h"
#include "platform/bootdevices/Shell.h"
#include "platform/hii/Hii.h"
#include "platform/devices/MultiCoreTable.h"

#ifndef VESPERINE_IMAGE_PATH
#define VESPERINE_IMAGE_PATH "Vesperine.so"
#endif
#ifndef VESPERINE_SPIN_IMAGE_PATH
#define VESPERINE_SPIN_IMAGE_PATH "VesperineSpin.so"
#endif

namespace host {

std::string GuidToText(const EFI_GUID &G) {
  char Text[40];
  // The text is 36 characters plus the null. The fourth group is the first two bytes of Data4,
  // printed in storage order, unlike the three integer fields before it.
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3, G.Data4[0], G.Data4[1],
                G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

bool GuidFromText(const std::string &T, EFI_GUID &G) {
  // With the length and the four dashes settled here, the fixed offsets below stay inside the text
  // and hit only digit positions.
  if (T.size() != 36 || T[8] != '-' || T[13] != '-' || T[18] != '-' || T[23] != '-') return false;
  // Reads exactly Digits characters in either case and fails on the first that is not hexadecimal.
  // G may be partly filled by then, so callers should use it only when the result is true.
  auto Hex = [&](size_t At, size_t Digits, uint64_t &V) {
    V = 0;
    for (size_t I = 0; I < Digits; I++) {
      char C = T[At + I];
      int D = (C >= '0' && C <= '9') ? C - '0' : (C >= 'a' && C <= 'f') ? C - 'a' + 10 : (C >= 'A' && C <= 'F') ? C - 'A' + 10 : -1;
      if (D < 0) return false;
      V = V * 16 + uint64_t(D);
    }
    return true;
  };
  uint64_t V;
  if (!Hex(0, 8, V)) return false;
  G.Data1 = uint32_t(V);
  if (!Hex(9, 4, V)) return false;
  G.Data2 = uint16_t(V);
  if (!Hex(14, 4, V)) return false;
  G.Data3 = uint16_t(V);
  // The byte positions jump from 21 to 24 to step over the dash at 23.
  const size_t Bytes[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t I = 0; I < 8; I++) {
    if (!Hex(Bytes[I], 2, V)) return false;
    G.Data4[I] = uint8_t(V);
  }
  return true;
}

bool ReadRam(const VesperineRunOptions &Options, uint64_t Base, uint64_t Size, std::vector<uint8_t> &Bytes) {
  // With no RAM in the options RunVesperine leaves the platform's default in place, so this
  // fallback range has to agree with that default.
  std::vector<MemoryRegion> Ram = Options.Ram.empty() ? std::vector<MemoryRegion>{{0x40000000ull, 1ull << 30}} : Options.Ram;
  for (const MemoryRegion &R : Ram) {
    // Written with subtractions so that a huge Base or Size cannot wrap. In the default region,
    // Base 0x7FFFFFF8 with Size 8 just fits (0x3FFFFFF8 on both sides) and Size 9 does not. A
    // range that spans two adjoining regions is refused.
    if (Base >= R.Base && Size <= R.Size && Base - R.Base <= R.Size - Size) {
      // The address is used as a pointer in this process, so the RAM must still be mapped at its
      // own addresses when this is called.
      const uint8_t *P = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(Base));
      Bytes.assign(P, P + Size);
      return true;
    }
  }
  return false;
}

namespace {

bool ReadFile(const std::string &Path, std::vector<uint8_t> &Bytes) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) return false;
  Bytes.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

VesperineRunResult RunVesperine(const VesperineRunOptions &Options, const std::function<void(Platform &, const VesperineRunResult &)> &Inspect) {
  VesperineRunResult Result;
  PlatformConfig Config;
  if (!Options.Ram.empty()) Config.Ram = Options.Ram;
  Config.EchoConsole = Options.EchoConsole;
  Config.RealTime = Options.RealTime;
  Platform P(Config);

  InstallDevicePathFromText(P);
  InstallUnicodeCollation(P);
  InstallHii(P);
  // Declared after P, so it is destroyed before the platform it was built on.
  HostBoard Board(P, Options.Board);

  std::vector<EFI_HANDLE> Volumes;
  for (size_t Index = 0; Index < Options.Volumes.size(); Index++) {
    const VesperineVolume &V = Options.Volumes[Index];
    EFI_HANDLE H = AddFolderVolume(P, V.Directory, V.Guid);
    // Kept in option order, so that the shell mappings further down get the same fs numbers as the
    // device lines.
    Volumes.push_back(H);
    Result.Devices.push_back("volume fs" + std::to_string(Index) + ": VenHw(" + GuidToText(V.Guid) + ")");
  }

  std::vector<uint8_t> FdtFile;
  if (!Options.FdtTableFile.empty()) {
    if (!ReadFile(Options.FdtTableFile, FdtFile)) {
      Result.LoadError = "cannot read " + Options.FdtTableFile;
      return Result;
    }
    EFI_PHYSICAL_ADDRESS Table = 0;
    // Rounds up and adds one page: 5000 bytes take 2 + 1 = 3 pages, and an empty file still asks
    // for one.
    UINTN Pages = (FdtFile.size() + 4095) / 4096 + 1;
    if (EFI_ERROR(P.BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Table))) {
      Result.LoadError = "no memory for the device tree table";
      return Result;
    }
    std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(Table)), FdtFile.data(), FdtFile.size());
    P.InstallConfigurationTable(gFdtTableGuid, reinterpret_cast<void *>(static_cast<uintptr_t>(Table)));
    Result.Devices.push_back("fdt-table " + Options.FdtTableFile + " at 0x" + [&] {
      char T[20];
      std::snprintf(T, sizeof(T), "%llx", static_cast<unsigned long long>(Table));
      return std::string(T);
    }());
  }

  // Owned at function scope so that the table outlives the if block and is still there while the
  // image runs.
  std::unique_ptr<MultiCoreTable> Cores;
  if (Options.Cores != 0) {
    Cores = std::make_unique<MultiCoreTable>(P, Options.Cores);
    Result.Devices.push_back("multi-core table " + std::to_string(Options.Cores) + " cores");
  }
  for (const VesperineReserve &R : Options.Reserves) {
    P.AddMemoryMapRegion(EFI_MEMORY_TYPE(R.Type), R.Base, R.Pages);
  }
  if (Options.Prepare) Options.Prepare(P);
  // The hook receives the device list and the error text directly; on false, its LoadError is what
  // the caller sees.
  if (Options.AddDevices && !Options.AddDevices(P, Result.Devices, Result.LoadError)) {
    return Result;
  }
  if (Options.PrintDevices) {
    for (const std::string &Line : Result.Devices) std::printf("%s\n", Line.c_str());
    std::fflush(stdout);
  }

  // An image named in the options wins over Spin, which in turn wins over the default image.
  std::string Image = !Options.Image.empty() ? Options.Image : Options.Spin ? VESPERINE_SPIN_IMAGE_PATH : VESPERINE_IMAGE_PATH;
  // In shell mode the load options stay empty, because the arguments reach the image as words
  // through InstallShell.
  EFI_HANDLE Handle = P.LoadImageFile(Image, Options.ShellMode ? std::u16string() : Options.LoadOptions);
  if (Handle == nullptr) {
    Result.LoadError = P.LastImageError();
    return Result;
  }
  Result.Loaded = true;
  // Comes after loading because it needs the handle, and replaces the text options passed to
  // LoadImageFile. The bytes belong to Options, which must outlive the run.
  if (Options.UseRawLoadOptions) P.SetLoadOptions(Handle, Options.RawLoadOptions.data(), Options.RawLoadOptions.size());
  if (Options.ShellMode) {
    // The first word stands for the program name, as in argv, and the caller's words follow it.
    std::vector<std::u16string> Words = {u"Vesperine"};
    Words.insert(Words.end(), Options.Words.begin(), Options.Words.end());
    InstallShell(P, Handle, Words);
    for (size_t Index = 0; Index < Volumes.size(); Index++) ShellMap(u"fs" + ToUtf16(std::to_string(Index)), Volumes[Index]);
  }

  auto Start = std::chrono::steady_clock::now();
  uint64_t Code = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  // Both conditions are needed: a caught jump with a code other than kKernelJumpCode does not
  // count as reaching the kernel.
  Result.Jumped = P.StartImageCatchingJump(Handle, Status, &Code) && Code == kKernelJumpCode;
  Result.StartToJumpNs = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - Start).count());
  Result.Status = Status;
  Result.HandOff = Board.HandOff();
  Result.Console = P.ConsoleText();
  Result.Serial = Board.SerialOutput();
  Result.Operations = Board.ProcessorOperations();
  for (const BoardOperation &Op : Board.Operations())
    if (Op.AfterExitBootServices && Op.Name != "mmio-read" && Op.Name != "mmio-write") Result.OperationsAfterExit.push_back(Op.Name);
  Result.MailboxWrites = Board.MailboxWrites();
  Result.LastSgi = Board.LastSgi();
  Result.BootServicesExited = P.BootServicesExited();
  if (Result.Jumped) {
    std::vector<uint8_t> Header;
    // X[0] holds the device tree's address at hand-off. The first 8 bytes are read alone to learn
    // the total size, stored big endian in bytes 4 to 7: 00 00 20 00 means 8192 bytes. If either
    // range lies outside RAM, Dtb stays empty.
    if (ReadRam(Options, Result.HandOff.X[0], 8, Header)) {
      uint32_t Total = uint32_t(Header[4]) << 24 | uint32_t(Header[5]) << 16 | uint32_t(Header[6]) << 8 | Header[7];
      ReadRam(Options, Result.HandOff.X[0], Total, Result.Dtb);
    }
  } else {
    // Leaks are reported only for an image that returned; one that jumped to the kernel never got
    // to release its memory.
    Result.Leaks = P.LeakReport(Handle);
    Result.Pages = P.PageReport(Handle);
  }
  Result.Violations = P.Violations();
  // Inspect runs before the image is unloaded and sees the finished result. Violations were copied
  // just before, so anything Inspect or the unloading causes is not in them.
  if (Inspect) Inspect(P, Result);
  if (!Result.Jumped) P.UnloadImage(Handle);
  return Result;
}

}  // namespace host
