// Runs the Linux boot application on the host platform: sets up RAM,
// folder volumes, configuration tables (device tree, multi-core table),
// extra memory-map regions and the board, starts the Vesperine image in
// shell mode or boot-manager mode, and catches the kernel jump. Used by the
// vesperine-host runner, the tests and the benchmark.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/Platform.h"
#include "platform/core/StatusText.h"
#include "platform/devices/BoardHost.h"

namespace host {

// {E7223039-5836-41E1-B542-D7EC736C5E59}: the volume GUID of the examples.
inline constexpr EFI_GUID kDefaultVolumeGuid = {0xE7223039, 0x5836, 0x41E1, {0xB5, 0x42, 0xD7, 0xEC, 0x73, 0x6C, 0x5E, 0x59}};

struct VesperineVolume {
  std::string Directory;
  EFI_GUID Guid = kDefaultVolumeGuid;
};

struct VesperineReserve {
  uint32_t Type;
  uint64_t Base;
  uint64_t Pages;
};

struct VesperineRunOptions {
  std::vector<MemoryRegion> Ram;  // empty: one GiB at 0x40000000
  std::vector<VesperineVolume> Volumes;
  std::string FdtTableFile;  // published as the device tree configuration table
  unsigned Cores = 0;        // multi-core table with this many records (0: none)
  bool Spin = false;         // the image built with the holding pen on
  std::vector<VesperineReserve> Reserves;
  bool ShellMode = false;
  std::vector<std::u16string> Words;  // shell mode: the words after the application's name
  std::u16string LoadOptions;         // boot-manager mode
  bool UseRawLoadOptions = false;     // load options as these bytes (no terminator implied)
  std::vector<uint8_t> RawLoadOptions;
  std::string Image;                  // "" = the built Vesperine (or VesperineSpin) image
  bool EchoConsole = false;
  bool RealTime = false;      // the platform follows the wall clock (a TAP link to real servers)
  bool PrintDevices = false;  // one line per device on stdout before the start
  HostBoardConfig Board;
  // Called with the platform set up, before the image starts (extra
  // devices, faults, memory map changes).
  std::function<void(Platform &)> Prepare;
  // Called next, for devices the runner adds: their lines are listed with
  // the others; a false result ends the run before the image starts, with
  // Result.LoadError saying why.
  std::function<bool(Platform &, std::vector<std::string> &Devices, std::string &Error)> AddDevices;
};

struct VesperineRunResult {
  bool Loaded = false;  // the image could be loaded
  std::string LoadError;
  bool Jumped = false;
  EFI_STATUS Status = EFI_SUCCESS;  // when the application returned
  KernelHandOff HandOff;
  std::string Console;
  std::string Serial;
  std::vector<std::string> Operations;  // the board's, without UART register accesses
  std::vector<std::string> OperationsAfterExit;  // those made after ExitBootServices
  std::vector<BoardOperation> MailboxWrites;
  int64_t LastSgi = -1;
  bool BootServicesExited = false;
  std::vector<uint8_t> Dtb;   // the blob at x0 (its total size), after a jump
  std::vector<std::string> Devices;  // "volume fs0: VenHw(...)" ...
  std::vector<std::string> Leaks, Pages, Violations;
  uint64_t StartToJumpNs = 0;  // wall time from the image start to the jump
};

// Runs the application once. Inspect (when given) runs after the image
// returned or jumped, while the platform and its RAM still exist.
VesperineRunResult RunVesperine(const VesperineRunOptions &Options,
                                const std::function<void(Platform &, const VesperineRunResult &)> &Inspect = {});

// Text of a GUID in registry format (upper-case hex).
std::string GuidToText(const EFI_GUID &Guid);
bool GuidFromText(const std::string &Text, EFI_GUID &Guid);
// Bytes of simulated RAM [Base, Base + Size), or false when the range is
// not RAM of the platform's configuration.
bool ReadRam(const VesperineRunOptions &Options, uint64_t Base, uint64_t Size, std::vector<uint8_t> &Bytes);

}  // namespace host
