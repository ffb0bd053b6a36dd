// The host stand-in firmware: one simulated machine with real UEFI tables.
// Tests, runners, benchmarks and fuzzers make a Platform, load images into
// it and drive it (time, faults, console). Host C++; firmware code reaches
// it only through the tables and protocols.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/uefi/Uefi.h"

namespace host {

struct MemoryRegion {
  uint64_t Base;
  uint64_t Size;
};

struct PlatformConfig {
  // System RAM, mapped at these physical addresses (a physical address is a
  // usable pointer). Each region becomes a system-memory resource HOB.
  std::vector<MemoryRegion> Ram = {{0x40000000ull, 1ull << 30}};
  // Variable store file ("" keeps variables in memory only).
  std::string VariableFile;
  // Echo console output to the host's stdout as well as capturing it.
  bool EchoConsole = false;
};

class Platform {
 public:
  explicit Platform(const PlatformConfig &Config = {});
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  // The platform now running (one at a time per process), or null.
  static Platform *Current();

  EFI_SYSTEM_TABLE *SystemTable();
  EFI_BOOT_SERVICES *BootServices();
  EFI_RUNTIME_SERVICES *RuntimeServices();
  // An image handle that host-side code and unit tests may act as.
  EFI_HANDLE TestImageHandle();

  // ---- Time (virtual) ----
  // Moves the clock forward, firing due timers in order and running the
  // notifications they queue.
  void Advance(uint64_t Milliseconds);
  uint64_t NowMilliseconds() const;

  // ---- Console ----
  std::string ConsoleText() const;  // everything written so far, as UTF-8
  void ClearConsole();

  // ---- Images ----
  // An image whose entry point is a function linked into this process.
  EFI_HANDLE RegisterImage(EFI_IMAGE_ENTRY_POINT Entry, const std::u16string &LoadOptions = u"",
                           EFI_DEVICE_PATH_PROTOCOL *FilePath = nullptr, EFI_HANDLE DeviceHandle = nullptr);
  // An image built as a shared object (exports "EfiMain"), loaded on its own.
  EFI_HANDLE LoadImageFile(const std::string &Path, const std::u16string &LoadOptions = u"",
                           EFI_DEVICE_PATH_PROTOCOL *FilePath = nullptr, EFI_HANDLE DeviceHandle = nullptr);
  EFI_STATUS StartImage(EFI_HANDLE Image);
  EFI_STATUS UnloadImage(EFI_HANDLE Image);

  // ---- Memory ----
  // Adds a memory-map region of a type (reserved, runtime, MMIO ...).
  void AddMemoryMapRegion(EFI_MEMORY_TYPE Type, uint64_t Base, uint64_t Pages, uint64_t Attribute = 0);
  // Calls Hook once, the next time GetMemoryMap returns a map, so that the
  // map changes before ExitBootServices (a retry case).
  void ChangeMemoryMapOnce();
  bool BootServicesExited() const;

  // ---- Faults and checks ----
  // Makes the Nth (1-based) pool or page allocation from now fail.
  void FailAllocation(uint64_t Nth);
  // Makes the Nth call of a named boot or runtime service from now fail
  // with Status ("OpenProtocol", "CreateEvent", "InstallMultipleProtocolInterfaces", ...).
  void FailService(const std::string &Name, uint64_t Nth, EFI_STATUS Status = EFI_OUT_OF_RESOURCES);
  void ClearFaults();
  // Number of service calls and allocations made so far (for sweeping
  // fault injection over every point of an operation).
  uint64_t AllocationCount() const;
  uint64_t ServiceCallCount(const std::string &Name) const;
  // Outstanding pool allocations (all, or of one image), as "size@address by image" lines.
  std::vector<std::string> LeakReport(EFI_HANDLE Image = nullptr) const;
  // Misuse recorded so far: double or unknown frees, events signalled
  // twice, receive buffers recycled twice or never ... Tests expect it empty.
  std::vector<std::string> Violations() const;
  void RecordViolation(const std::string &What);

  // ---- Configuration tables ----
  EFI_STATUS InstallConfigurationTable(const EFI_GUID &Guid, void *Table);

  struct Impl;
  Impl &Internals();

 private:
  std::unique_ptr<Impl> I;
};

// Converts UTF-16 text to UTF-8 and back (host helpers for tests and runners).
std::string ToUtf8(const CHAR16 *Text);
std::string ToUtf8(const std::u16string &Text);
std::u16string ToUtf16(const std::string &Text);

}  // namespace host
