// vesperine-host: boots a kernel with the Vesperine application on the host
// platform and reports the hand-off. See docs/vesperine.md.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/vesperine-host/NetbootOptions.h"
#include "apps/vesperine-host/NetStack.h"
#include "apps/vesperine-host/VesperineHarness.h"
#include "BuildInfo.h"  // generated: kBuildVersion, kBuildCommit

namespace {

// The help text: what --help prints and what the manual page is made of
// (help2man reads it: a usage line, a description, option lines, then
// sections headed "Name:").
void Help(FILE *Out) {
  // The text is a printf format with one conversion, the %s that receives the netboot option lines
  // from NetbootOptionsUsage. A literal percent sign added to the text has to be written twice.
  // Wording added here also has to keep the layout that help2man parses.
  std::fprintf(Out,
               "Usage: vesperine-host [OPTION]... --kernel FILE [--initrd FILE] [--dtb FILE] [--append TEXT]\n"
               "  or:  vesperine-host [OPTION]... --load-options TEXT\n"
               "  or:  vesperine-host [OPTION]... -- WORD...\n"
               "Boot an arm64 Linux kernel with the Vesperine UEFI application on the host platform\n"
               "(a stand-in for the firmware) and report what the kernel would receive: the\n"
               "hand-off registers, the device tree blob and the RAM it finds.\n"
               "\n"
               "The application runs in boot-manager mode (its load options name the files by\n"
               "UEFI device path) or in shell mode (the words after its name on a shell command\n"
               "line). At the kernel jump the runner prints\n"
               "\"jump entry=ADDR x0=DTB x1=0x0 x2=0x0 x3=0x0\" and the application's serial output.\n"
               "\n"
               "What to boot:\n"
               "  --kernel FILE               the kernel (the short form: the runner puts each file's folder\n"
               "                              on a volume, builds the load options and prints them)\n"
               "  --initrd FILE               with --kernel: the RAM disk\n"
               "  --dtb FILE                  with --kernel: the device tree (otherwise the firmware's table)\n"
               "  --append TEXT               with --kernel: the kernel command line\n"
               "  --load-options TEXT         boot-manager mode with these load options, e.g.\n"
               "                              'VenHw(GUID)/Image -d VenHw(GUID)/fdt.dtb -f VenHw(GUID)/initrd -c \"TEXT\"'\n"
               "  -- WORD...                  shell mode: the words after the application's name,\n"
               "                              e.g. -- fs0:Image -d fs0:fdt.dtb -c '\"console=ttyAMA0\"'\n"
               "\n"
               "The machine:\n"
               "  --ram BASE,SIZE             system memory (repeatable; default 0x40000000,0x40000000)\n"
               "  --fs DIR[,guid=GUID]        a volume over the folder DIR at VenHw(GUID) (fs0:, fs1:, ... in\n"
               "                              the shell; default GUID E7223039-5836-41E1-B542-D7EC736C5E59)\n"
               "  --fdt-table FILE            publish FILE as the device tree configuration table\n"
               "  --cores N[,spin]            a multi-core table of N cores (spin: the holding-pen image)\n"
               "  --reserve TYPE,BASE,PAGES   an extra memory-map region (TYPE: a number or reserved,\n"
               "                              runtime-code, runtime-data, conventional, unusable, acpi-reclaim,\n"
               "                              acpi-nvs, mmio, mmio-port, persistent)\n"
               "  --mpidr VALUE               MPIDR_EL1 of the boot processor\n"
               "%s"
               "\n"
               "Output:\n"
               "  --list                      print the devices set up before the application runs\n"
               "  --dump-dtb FILE             write the blob handed to the kernel\n"
               "  --dump-ram BASE,SIZE,FILE   write RAM as the kernel finds it (repeatable)\n"
               "  --image FILE                the application image (default: see Environment)\n"
               "  -h, --help                  print this help and exit\n"
               "  -V, --version               print the version and the commit of the build and exit\n"
               "\n"
               "Exit status:\n"
               "  0   the kernel was entered (the hand-off is reported)\n"
               "  1   the application returned without entering the kernel (its status is printed)\n"
               "  2   usage error, or the run could not be set up (a missing file or folder, an image\n"
               "      that does not load)\n"
               "  3   the kernel was entered but a --dump-dtb or --dump-ram file could not be written\n"
               "\n"
               "Environment:\n"
               "  VESPERINE_IMAGE             the application image when --image is not given\n"
               "  VESPERINE_SPIN_IMAGE        the same for the holding-pen image (--cores N,spin)\n"
               "  Without them the runner takes the images installed beside it\n"
               "  (PREFIX/lib/quorlin-vesperine/), else those of the build it came from.\n"
               "\n"
               "Examples:\n"
               "  vesperine-host --kernel Image --initrd ramdisk.img --dtb board.dtb --append \"console=ttyAMA0\"\n"
               "\n"
               "  vesperine-host --fs boot --load-options 'VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image'\n"
               "\n"
               "  vesperine-host --fs boot -- fs0:Image -d fs0:board.dtb -c '\"console=ttyAMA0\"'\n"
               "\n"
               "Notes:\n"
               "  A kernel without the arm64 Image magic (\"ARM\\x64\" at byte 56) is still entered, as\n"
               "  the firmware would; the runner then prints a warning line on standard error.\n",
               host::NetbootOptionsUsage());
}

// Ends the process with status 2, the usage error status the help text lists. Because it does not
// return, callers such as Bad and PathOf may go on to use a parsed value without a further check.
[[noreturn]] void UsageError(const std::string &Why) {
  std::fprintf(stderr, "vesperine-host: %s\nTry 'vesperine-host --help' for more information.\n", Why.c_str());
  std::exit(2);
}

// Base 0 lets strtoull choose the radix from the prefix: "0x1000" is 4096, "4096" is the same
// number, and "010" is octal, so 8. The end pointer must reach the terminator, so "4096k" is
// refused. Value may have been overwritten even when the result is false.
bool Number(const std::string &Text, uint64_t &Value) {
  if (Text.empty()) return false;
  char *End = nullptr;
  Value = std::strtoull(Text.c_str(), &End, 0);
  return End != nullptr && *End == '\0';
}

// Keeps empty parts, so callers can count fields exactly: "a,,b" gives three parts with an empty
// middle one, and an empty text gives one empty part. The result therefore has at least one
// element, and P[0] may be read without a size check.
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

// Names are tried first and must match exactly, in lower case; other text is read as a number. The
// table holds the UEFI memory type values, and types without a name here, such as 1 to 4, can
// still be given as numbers.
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
  // The limit keeps the narrowing below lossless: 0x100000000 is refused instead of turning into
  // type 0.
  if (!Number(Text, V) || V > 0xFFFFFFFF) return false;
  Type = uint32_t(V);
  return true;
}

// Replaces a file that already exists but does not create missing folders. When the path cannot be
// opened, the stream is already in a failed state, the write does nothing and the result is false.
bool WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  std::ofstream Out(Path, std::ios::binary);
  Out.write(reinterpret_cast<const char *>(Bytes.data()), std::streamsize(Bytes.size()));
  return bool(Out);
}

// A load-options token as the application reads it: quoted (always, or
// where a space, quote or caret needs it), with '^' before every quote and
// caret inside.
std::string Quoted(const std::string &Text, bool Always = true) {
  // An empty text is quoted even when Always is false, since without its quotes the token would
  // vanish from the option line.
  if (!Always && !Text.empty() && Text.find_first_of(" \"^") == std::string::npos) return Text;
  std::string R = "\"";
  for (char C : Text) {
    // For example, the text a "b" becomes "a ^"b^"" with the outer quotes added.
    if (C == '"' || C == '^') R += '^';
    R += C;
  }
  return R + "\"";
}

// The short form: a volume over the folder of each file (one already given
// with --fs is used as it is) and the load options naming the files on
// them, as the boot manager would pass them.
std::string ShortFormLoadOptions(std::vector<host::VesperineVolume> &Volumes, const std::string &Kernel, const std::string &Initrd,
                                 const std::string &Dtb, const std::string &Append, bool HaveAppend) {
  // Turns a host file into its VenHw(GUID)/name token, adding a volume to Volumes when none covers
  // the file's folder. Files in one folder share a volume, so a kernel and a device tree lying
  // side by side add one volume, not two.
  auto PathOf = [&](const std::string &File) {
    std::error_code Error;
    // Resolves symbolic links, so both the folder and the file name are those of the link's
    // target: a link Image to /boot/vmlinuz is passed on as vmlinuz on a volume over /boot. It
    // reports an error for a path that does not exist, which ends the run as a usage error.
    std::filesystem::path Full = std::filesystem::canonical(File, Error);
    if (Error || !std::filesystem::is_regular_file(Full, Error)) UsageError("no such file: " + File);
    std::filesystem::path Folder = Full.parent_path();
    const host::VesperineVolume *On = nullptr;
    // Compares the folders as file system objects and not as text, so a relative "--fs boot"
    // matches the absolute path computed above. With several volumes over the same folder, the
    // last one is used.
    for (const host::VesperineVolume &V : Volumes)
      if (std::filesystem::equivalent(V.Directory, Folder, Error)) On = &V;
    if (On == nullptr) {
      host::VesperineVolume V;
      V.Directory = Folder.string();
      // The default GUID first, then its neighbours: unique on this machine.
      for (uint8_t Step = 0;; Step++) {
        // Starts again from the default on each round, so Step is the distance from it. The last
        // GUID byte is 0x59: if the default is taken the next try ends in 5E5A, then 5E5B.
        V.Guid = host::kDefaultVolumeGuid;
        V.Guid.Data4[7] = uint8_t(V.Guid.Data4[7] + Step);
        bool Taken = false;
        for (const host::VesperineVolume &O : Volumes) Taken = Taken || std::memcmp(&O.Guid, &V.Guid, sizeof(EFI_GUID)) == 0;
        if (!Taken) break;
      }
      Volumes.push_back(V);
      // Take the address only after push_back, which may move the elements. The pointer is good
      // until the next volume is added, so it is used at once and not kept between files.
      On = &Volumes.back();
    }
    return Quoted("VenHw(" + host::GuidToText(On->Guid) + ")/" + Full.filename().string(), false);
  };
  // The kernel goes first, so its folder gets the default GUID unless an --fs volume already has
  // it. The device tree and RAM disk folders then take the next free ones.
  std::string Text = PathOf(Kernel);
  if (!Dtb.empty()) Text += " -d " + PathOf(Dtb);
  if (!Initrd.empty()) Text += " -f " + PathOf(Initrd);
  // HaveAppend and not the text decides, so --append "" still passes -c with an empty quoted
  // command line. The text is quoted even without spaces in it.
  if (HaveAppend) Text += " -c " + Quoted(Append);
  return Text;
}

// The application image when --image is not given: the environment's, the
// one installed beside the runner, or the build's (the harness default).
std::string DefaultImage(bool Spin) {
  // A variable that is set but empty counts as not set, and the search goes on. A path given this
  // way is returned without checking that the file exists.
  if (const char *Env = std::getenv(Spin ? "VESPERINE_SPIN_IMAGE" : "VESPERINE_IMAGE"); Env != nullptr && *Env != 0) return Env;
  std::error_code Error;
  // On Linux this link names the running executable. Going up two levels gives the prefix:
  // /usr/bin/vesperine-host looks for /usr/lib/quorlin-vesperine/Vesperine.so.
  std::filesystem::path Self = std::filesystem::read_symlink("/proc/self/exe", Error);
  if (!Error) {
    std::filesystem::path Installed = Self.parent_path().parent_path() / "lib" / "quorlin-vesperine" / (Spin ? "VesperineSpin.so" : "Vesperine.so");
    if (std::filesystem::is_regular_file(Installed, Error)) return Installed.string();
  }
  // The empty name leaves the choice to the harness, which then takes the built image matching
  // Options.Spin.
  return "";
}

}  // namespace

// Works in three stages: the loop only collects and checks options, the code after it settles what
// depends on several of them, and RunVesperine does the run. Anything that needs the platform's
// RAM happens in the callback; the report comes from the returned result.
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
  std::string Kernel, Initrd, Dtb, Append;
  bool HaveAppend = false;

  for (int I = 1; I < Argc; I++) {
    std::string A = Argv[I];
    auto Next = [&](std::string &Value) {
      if (I + 1 >= Argc) UsageError(A + " needs a value");
      Value = Argv[++I];
    };
    auto Bad = [&](const std::string &Value) { UsageError("bad value for " + A + ": " + Value); };
    // Called by the three options that choose what to boot, so a second one is refused, including
    // the same one given twice.
    auto Mode = [&]() {
      if (HaveMode) UsageError("give one of --kernel, --load-options and -- WORD...");
      HaveMode = true;
    };
    std::string V;
    if (A == "--ram") {
      Next(V);
      auto P = Split(V, ',');
      uint64_t Base, Size;
      if (P.size() != 2 || !Number(P[0], Base) || !Number(P[1], Size) || Size == 0) Bad(V);
      // The platform maps RAM in whole pages; a range must not wrap past
      // the top of the address space or overlap another.
      if (Base % 4096 != 0 || Size % 4096 != 0) Bad(V + " (base and size must be multiples of 4096)");
      if (Base + Size < Base) Bad(V + " (the range wraps past the top of the address space)");
      // The ranges are half-open, so neighbours may touch: 0x80000000 after 0x40000000,0x40000000
      // passes because 0x80000000 < 0x80000000 is false. The wrap check has to come first, as the
      // comparison relies on both sums being true ends.
      for (const auto &R : Options.Ram)
        if (Base < R.Base + R.Size && R.Base < Base + Size) Bad(V + " (overlaps another --ram range)");
      Options.Ram.push_back({Base, Size});
    } else if (A == "--fs") {
      Next(V);
      auto P = Split(V, ',');
      host::VesperineVolume Volume;
      Volume.Directory = P[0];
      for (size_t K = 1; K < P.size(); K++) {
        // rfind at position 0 is a prefix test. Since the text was split at commas, a folder name
        // containing one is refused here, its tail not starting with "guid=".
        if (P[K].rfind("guid=", 0) != 0 || !host::GuidFromText(P[K].substr(5), Volume.Guid)) Bad(V);
      }
      std::error_code Error;
      if (!std::filesystem::is_directory(Volume.Directory, Error)) UsageError("--fs: no such folder: " + Volume.Directory);
      Options.Volumes.push_back(Volume);
    } else if (A == "--fdt-table") {
      Next(Options.FdtTableFile);
    } else if (A == "--cores") {
      Next(V);
      auto P = Split(V, ',');
      uint64_t N;
      // "4,spin" gives four cores and the holding-pen image, "4" the plain one. Zero is accepted
      // and means no table. A later --cores replaces both settings of an earlier one.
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
      Mode();
      Next(V);
      Options.LoadOptions = host::ToUtf16(V);
      Options.ShellMode = false;
    } else if (A == "--kernel") {
      Mode();
      Next(Kernel);
    } else if (A == "--initrd") {
      Next(Initrd);
    } else if (A == "--dtb") {
      Next(Dtb);
    } else if (A == "--append") {
      Next(Append);
      HaveAppend = true;
    } else if (A == "--dump-dtb") {
      Next(DumpDtb);
    } else if (A == "--dump-ram") {
      Next(V);
      auto P = Split(V, ',');
      RamDump D;
      // Exactly three fields are required, so a file name with a comma in it is refused. Whether
      // the range is RAM is found out only when the dump is made after the jump.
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
    } else if (std::string Error; host::ParseNetStackOption(Argc, Argv, I, Error)) {
      if (!Error.empty()) UsageError(Error);
    } else if (std::string Error; host::ParseNetbootOption(Argc, Argv, I, Netboot, Error)) {
      if (!Error.empty()) UsageError(Error);
    } else if (A == "--") {
      Mode();
      Options.ShellMode = true;
      for (I++; I < Argc; I++) Options.Words.push_back(host::ToUtf16(Argv[I]));
    } else if (A == "-h" || A == "--help") {
      // Acts as soon as it is reached: mistakes in earlier arguments have already ended the run,
      // and later arguments are not looked at.
      Help(stdout);
      return 0;
    } else if (A == "-V" || A == "--version") {
      std::printf("vesperine-host %s (commit %s)\n", kBuildVersion, kBuildCommit);
      return 0;
    } else {
      UsageError("unknown option " + A);
    }
  }
  // These checks wait for the end of the loop because options may come in any order, for example
  // --initrd before --kernel.
  if (!HaveMode) UsageError("nothing to boot: give --kernel FILE, --load-options TEXT or -- WORD...");
  if (Kernel.empty() && (!Initrd.empty() || !Dtb.empty() || HaveAppend)) UsageError("--initrd, --dtb and --append go with --kernel");
  if (!Kernel.empty()) {
    // May append to Options.Volumes, so it has to run before RunVesperine is given the options.
    std::string Text = ShortFormLoadOptions(Options.Volumes, Kernel, Initrd, Dtb, Append, HaveAppend);
    Options.LoadOptions = host::ToUtf16(Text);
    Options.ShellMode = false;
    std::printf("load options: %s\n", Text.c_str());
  }
  // Done after parsing because a --cores N,spin anywhere on the line changes which image is the
  // default.
  if (Options.Image.empty()) Options.Image = DefaultImage(Options.Spin);

  Options.PrintDevices = List;
  Netboot.LinkStack = host::SetUpNetStack;
  Options.RealTime = host::NetStackNeedsRealTime(Netboot);
  host::NetbootDevices NetbootDevices;  // lives until the run is over
  // Error is the harness's string, filled by SetUpNetbootDevices, so its text becomes the
  // LoadError printed below. The device lines are added only after the set-up succeeded.
  Options.AddDevices = [&](host::Platform &P, std::vector<std::string> &Devices, std::string &Error) {
    if (!host::SetUpNetbootDevices(P, Netboot, NetbootDevices, Error)) return false;
    for (const std::string &Line : host::ListNetbootDevices(NetbootDevices)) Devices.push_back(Line);
    return true;
  };
  int Exit = 0;
  bool Arm64Image = true;
  auto Result = host::RunVesperine(Options, [&](host::Platform &, const host::VesperineRunResult &R) {
    if (!R.Jumped) return;
    // The kernel is entered at its first byte; an arm64 Image has its magic
    // at byte 56 of that header.
    std::vector<uint8_t> Magic;
    // \x64 is the letter d, so the four bytes are 41 52 4D 64. ReadRam comes first, so memcmp does
    // not run on an unfilled vector; an entry whose header is outside the configured RAM counts as
    // having no magic.
    Arm64Image = host::ReadRam(Options, R.HandOff.Entry + 56, 4, Magic) && std::memcmp(Magic.data(), "ARM\x64", 4) == 0;
    for (const RamDump &D : RamDumps) {
      std::vector<uint8_t> Bytes;
      // A dump that fails is reported and the loop goes on, so the remaining files are still
      // written. Exit keeps the 3 until main returns.
      if (!host::ReadRam(Options, D.Base, D.Size, Bytes) || !WriteFile(D.File, Bytes)) {
        std::fprintf(stderr, "vesperine-host: cannot dump RAM 0x%llx,0x%llx to %s\n", static_cast<unsigned long long>(D.Base),
                     static_cast<unsigned long long>(D.Size), D.File.c_str());
        Exit = 3;
      }
    }
  });
  // The order of these two checks matters: Status means something only when the application was
  // loaded and returned, and HandOff only after a jump.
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
  // Written by length, since serial output may hold zero bytes that would cut a %s short. The
  // flush puts the report ahead of the warning when both streams go to the same place.
  std::fwrite(Result.Serial.data(), 1, Result.Serial.size(), stdout);
  std::fflush(stdout);
  if (!Arm64Image) {
    std::fprintf(stderr, "vesperine-host: warning: the kernel entered at 0x%llx has no arm64 Image header (no \"ARM\\x64\" magic at byte 56)\n",
                 static_cast<unsigned long long>(H.Entry));
  }
  // Unlike the RAM dumps this can wait until the platform is gone, because Result holds its own
  // bytes of the blob.
  if (!DumpDtb.empty() && !WriteFile(DumpDtb, Result.Dtb)) {
    std::fprintf(stderr, "vesperine-host: cannot write %s\n", DumpDtb.c_str());
    Exit = 3;
  }
  // Either 0 or 3 here. The missing-magic warning does not change it, since the kernel was entered
  // all the same.
  return Exit;
}
