// vesperine-host: boots a kernel with the Vesperine application on the host
// platform and reports the hand-off. See docs/vesperine.md.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "apps/vesperine-host/NetbootOptions.h"
#include "apps/vesperine-host/VesperineHarness.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: vesperine-host [options] (--load-options TEXT | -- WORD...)\n"
               "  --ram BASE,SIZE             system memory (repeatable; default 0x40000000,0x40000000)\n"
               "  --fs DIR[,guid=GUID]        a volume over DIR at VenHw(GUID) (fs0:, fs1:, ... in the shell)\n"
               "  --fdt-table FILE            publish FILE as the device tree configuration table\n"
               "  --cores N[,spin]            a multi-core table of N cores (spin: the holding pen image)\n"
               "  --reserve TYPE,BASE,PAGES   an extra memory-map region (TYPE: number or reserved,\n"
               "                              runtime-code, runtime-data, unusable, acpi-reclaim, acpi-nvs, mmio)\n"
               "  --load-options TEXT         boot-manager mode with these load options\n"
               "  -- WORD...                  shell mode: the words after the application's name\n"
               "  --dump-dtb FILE             write the blob handed to the kernel\n"
               "  --dump-ram BASE,SIZE,FILE   write RAM as the kernel finds it\n"
               "  --mpidr VALUE               MPIDR_EL1 of the boot processor\n"
               "  --image FILE                the application image (default: the built one)\n"
               "  --list                      print the devices set up before the application runs\n"
               "%s", host::NetbootOptionsUsage());
}

bool Number(const std::string &Text, uint64_t &Value) {
  if (Text.empty()) return false;
  char *End = nullptr;
  Value = std::strtoull(Text.c_str(), &End, 0);
  return End != nullptr && *End == '\0';
}

std::vector<std::string> Split(const std::string &Text, char Separator) {
  std::vector<std::string> Parts;
  size_t Start = 0;
  for (;;) {
    size_t At = Text.find(Separator, Start);
    Parts.push_back(Text.substr(Start, At == std::string::npos ? std::string::npos : At - Start));
    if (At == std::string::npos) break;
    Start = At + 1;
  }
  return Parts;
}

bool MemoryType(const std::string &Text, uint32_t &Type) {
  static const struct {
    const char *Name;
    uint32_t Type;
  } kNames[] = {{"reserved", 0}, {"runtime-code", 5}, {"runtime-data", 6}, {"conventional", 7}, {"unusable", 8},
                {"acpi-reclaim", 9}, {"acpi-nvs", 10}, {"mmio", 11}, {"mmio-port", 12}, {"persistent", 14}};
  for (auto &N : kNames)
    if (Text == N.Name) {
      Type = N.Type;
      return true;
    }
  uint64_t V;
  if (!Number(Text, V) || V > 0xFFFFFFFF) return false;
  Type = uint32_t(V);
  return true;
}

bool WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  std::ofstream Out(Path, std::ios::binary);
  Out.write(reinterpret_cast<const char *>(Bytes.data()), std::streamsize(Bytes.size()));
  return bool(Out);
}

}  // namespace

int main(int Argc, char **Argv) {
  host::VesperineRunOptions Options;
  Options.EchoConsole = true;
  bool List = false, HaveMode = false;
  std::string DumpDtb;
  struct RamDump {
    uint64_t Base, Size;
    std::string File;
  };
  std::vector<RamDump> RamDumps;
  host::NetbootSettings Netboot;

  for (int I = 1; I < Argc; I++) {
    std::string A = Argv[I];
    auto Next = [&](std::string &Value) {
      if (I + 1 >= Argc) {
        std::fprintf(stderr, "vesperine-host: %s needs a value\n", A.c_str());
        std::exit(2);
      }
      Value = Argv[++I];
    };
    auto Bad = [&](const std::string &Value) {
      std::fprintf(stderr, "vesperine-host: bad value for %s: %s\n", A.c_str(), Value.c_str());
      std::exit(2);
    };
    std::string V;
    if (A == "--ram") {
      Next(V);
      auto P = Split(V, ',');
      uint64_t Base, Size;
      if (P.size() != 2 || !Number(P[0], Base) || !Number(P[1], Size) || Size == 0) Bad(V);
      Options.Ram.push_back({Base, Size});
    } else if (A == "--fs") {
      Next(V);
      auto P = Split(V, ',');
      host::VesperineVolume Volume;
      Volume.Directory = P[0];
      for (size_t K = 1; K < P.size(); K++) {
        if (P[K].rfind("guid=", 0) != 0 || !host::GuidFromText(P[K].substr(5), Volume.Guid)) Bad(V);
      }
      Options.Volumes.push_back(Volume);
    } else if (A == "--fdt-table") {
      Next(Options.FdtTableFile);
    } else if (A == "--cores") {
      Next(V);
      auto P = Split(V, ',');
      uint64_t N;
      if (P.empty() || !Number(P[0], N) || N > 4096 || (P.size() == 2 && P[1] != "spin") || P.size() > 2) Bad(V);
      Options.Cores = unsigned(N);
      Options.Spin = P.size() == 2;
    } else if (A == "--reserve") {
      Next(V);
      auto P = Split(V, ',');
      host::VesperineReserve R;
      if (P.size() != 3 || !MemoryType(P[0], R.Type) || !Number(P[1], R.Base) || !Number(P[2], R.Pages)) Bad(V);
      Options.Reserves.push_back(R);
    } else if (A == "--load-options") {
      Next(V);
      Options.LoadOptions = host::ToUtf16(V);
      Options.ShellMode = false;
      HaveMode = true;
    } else if (A == "--dump-dtb") {
      Next(DumpDtb);
    } else if (A == "--dump-ram") {
      Next(V);
      auto P = Split(V, ',');
      RamDump D;
      if (P.size() != 3 || !Number(P[0], D.Base) || !Number(P[1], D.Size)) Bad(V);
      D.File = P[2];
      RamDumps.push_back(D);
    } else if (A == "--mpidr") {
      Next(V);
      if (!Number(V, Options.Board.Mpidr)) Bad(V);
    } else if (A == "--image") {
      Next(Options.Image);
    } else if (A == "--list") {
      List = true;
    } else if (std::string Error; host::ParseNetbootOption(Argc, Argv, I, Netboot, Error)) {
      if (!Error.empty()) {
        std::fprintf(stderr, "vesperine-host: %s\n", Error.c_str());
        return 2;
      }
    } else if (A == "--") {
      Options.ShellMode = true;
      HaveMode = true;
      for (I++; I < Argc; I++) Options.Words.push_back(host::ToUtf16(Argv[I]));
    } else if (A == "-h" || A == "--help") {
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "vesperine-host: unknown option %s\n", A.c_str());
      Usage();
      return 2;
    }
  }
  if (!HaveMode) {
    Usage();
    return 2;
  }

  Options.PrintDevices = List;
  host::NetbootDevices NetbootDevices;  // lives until the run is over
  Options.AddDevices = [&](host::Platform &P, std::vector<std::string> &Devices, std::string &Error) {
    if (!host::SetUpNetbootDevices(P, Netboot, NetbootDevices, Error)) return false;
    for (const std::string &Line : host::ListNetbootDevices(NetbootDevices)) Devices.push_back(Line);
    return true;
  };
  int Exit = 0;
  auto Result = host::RunVesperine(Options, [&](host::Platform &, const host::VesperineRunResult &R) {
    if (!R.Jumped) return;
    for (const RamDump &D : RamDumps) {
      std::vector<uint8_t> Bytes;
      if (!host::ReadRam(Options, D.Base, D.Size, Bytes) || !WriteFile(D.File, Bytes)) {
        std::fprintf(stderr, "vesperine-host: cannot dump RAM 0x%llx,0x%llx to %s\n", static_cast<unsigned long long>(D.Base),
                     static_cast<unsigned long long>(D.Size), D.File.c_str());
        Exit = 3;
      }
    }
  });
  if (!Result.Loaded) {
    std::fprintf(stderr, "vesperine-host: %s\n", Result.LoadError.c_str());
    return 2;
  }
  if (!Result.Jumped) {
    std::printf("status %s\n", host::StatusText(Result.Status).c_str());
    return 1;
  }
  const host::KernelHandOff &H = Result.HandOff;
  std::printf("jump entry=0x%llx x0=0x%llx x1=0x%llx x2=0x%llx x3=0x%llx\n", static_cast<unsigned long long>(H.Entry),
              static_cast<unsigned long long>(H.X[0]), static_cast<unsigned long long>(H.X[1]), static_cast<unsigned long long>(H.X[2]),
              static_cast<unsigned long long>(H.X[3]));
  std::fwrite(Result.Serial.data(), 1, Result.Serial.size(), stdout);
  if (!DumpDtb.empty() && !WriteFile(DumpDtb, Result.Dtb)) {
    std::fprintf(stderr, "vesperine-host: cannot write %s\n", DumpDtb.c_str());
    Exit = 3;
  }
  return Exit;
}
