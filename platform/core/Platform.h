// The host stand-in firmware: one simulated machine with real UEFI tables.
// Tests, runners, benchmarks and fuzzers make a Platform, load images into
// it and drive it (time, faults, console). Host C++; firmware code reaches
// it only through the tables and protocols.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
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
  // Runners: WaitForEvent and Stall follow the wall clock (real sleeps)
  // instead of jumping through virtual time.
  bool RealTime = false;
  // Virtual time WaitForEvent waits for a signal before it gives up with
  // EFI_TIMEOUT and records a violation (so a test cannot hang).
  uint64_t WaitForEventLimitMs = 600000;
  // Timers fire on ticks of this many milliseconds, as on firmware whose
  // timer interrupt has that period: a due time falls on the next tick, and
  // a periodic timer with a shorter period fires once a tick. Fuzz targets
  // that let minutes of virtual time pass use a coarse tick so that a
  // driver's 10 ms poll does not fire thousands of times an input.
  // 0: every timer fires at its own due time.
  uint64_t TimerTickMs = 0;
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
  // The same in the 100 ns units of SetTimer.
  void AdvanceTicks(uint64_t Ticks);
  uint64_t NowTicks() const;
  // The machine's clock as GetTime reports it (it starts at 2026-01-01
  // 00:00:00 and follows SetTime), in microseconds since 1970: the stamps
  // of a capture of the virtual wire.
  uint64_t ClockMicroseconds() const;
  // Runners: brings the virtual clock up to the wall clock (time since the
  // first Pump) and runs the idle hooks; RunFor pumps with real 1 ms sleeps
  // for the given wall-clock time.
  void Pump();
  void RunFor(uint64_t Milliseconds);
  // Called while WaitForEvent waits and on every Pump (device polling).
  void AddIdleHook(std::function<void()> Hook);
  EFI_TPL CurrentTpl() const;

  // ---- Console ----
  std::string ConsoleText() const;  // everything written so far, as UTF-8
  void ClearConsole();
  // Keys the console input hands out (ReadKeyStroke, WaitForKey).
  void QueueKeys(const std::u16string &Keys);

  // ---- Images ----
  // An image whose entry point is a function linked into this process.
  EFI_HANDLE RegisterImage(EFI_IMAGE_ENTRY_POINT Entry, const std::u16string &LoadOptions = u"",
                           EFI_DEVICE_PATH_PROTOCOL *FilePath = nullptr, EFI_HANDLE DeviceHandle = nullptr);
  // An image built as a shared object (exports "EfiMain"), loaded on its own.
  EFI_HANDLE LoadImageFile(const std::string &Path, const std::u16string &LoadOptions = u"",
                           EFI_DEVICE_PATH_PROTOCOL *FilePath = nullptr, EFI_HANDLE DeviceHandle = nullptr);
  EFI_STATUS StartImage(EFI_HANDLE Image);
  EFI_STATUS UnloadImage(EFI_HANDLE Image);
  // Why the last LoadImageFile / LoadImage failed.
  std::string LastImageError() const;
  std::string ImageName(EFI_HANDLE Image) const;
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage(EFI_HANDLE Image);
  // Replaces an image's load options with raw bytes (any size, no
  // terminator implied): for tests of load option parsing.
  bool SetLoadOptions(EFI_HANDLE Image, const void *Data, size_t Size);
  // Maps a device path given to the LoadImage boot service to a host
  // shared object file ("" = not found).
  void SetImagePathResolver(std::function<std::string(EFI_DEVICE_PATH_PROTOCOL *)> Resolver);
  // The harness jump point. StartImageCatchingJump starts Image like
  // StartImage, with a jump point armed: host code running on behalf of
  // the image (the board's kernel jump, ResetSystem) calls JumpToHarness,
  // which longjmps straight back here, skipping the image's frames
  // (firmware code has no destructors). Returns true when the image
  // jumped (Status is then EFI_SUCCESS and *JumpCode the code given to
  // JumpToHarness), false when it returned or exited with Status.
  bool StartImageCatchingJump(EFI_HANDLE Image, EFI_STATUS &Status, uint64_t *JumpCode = nullptr);
  bool JumpArmed() const;
  [[noreturn]] void JumpToHarness(uint64_t Code = 0);

  // ---- Drivers ----
  // Connects every handle recursively, repeating while new handles appear.
  void ConnectAll();
  // DXE services Dispatch: EFI_NOT_FOUND ("nothing more to dispatch")
  // unless a test scripts it.
  void SetDispatchHandler(std::function<EFI_STATUS()> Handler);

  // ---- Memory ----
  // Adds a memory-map region of a type (reserved, runtime, MMIO ...).
  void AddMemoryMapRegion(EFI_MEMORY_TYPE Type, uint64_t Base, uint64_t Pages, uint64_t Attribute = 0);
  // Changes the memory map once, right after the next GetMemoryMap returns
  // it (the firmware allocates a page), so that ExitBootServices with that
  // map key fails and the caller must read the map again (a retry case).
  void ChangeMemoryMapOnce();
  bool BootServicesExited() const;
  // Whether RAM can be placed at [Base, Base + Size) in this process (not
  // when the host uses that range: under the sanitizers their shadow
  // memory covers 0x7fff8000 up to 0x10007fff8000). Tests with such a
  // memory description skip themselves when it cannot be had; otherwise
  // the platform keeps the pieces it cannot map reserved in the memory map.
  static bool CanMapRam(uint64_t Base, uint64_t Size);

  // ---- Faults and checks ----
  // Makes the Nth (1-based) pool or page allocation from now fail.
  void FailAllocation(uint64_t Nth);
  // Makes the Nth call of a named boot or runtime service from now fail
  // with Status ("OpenProtocol", "CreateEvent", "InstallMultipleProtocolInterfaces", ...).
  void FailService(const std::string &Name, uint64_t Nth, EFI_STATUS Status = EFI_OUT_OF_RESOURCES);
  void ClearFaults();
  // Clears a notify event's signal only after its notification returned,
  // as U-Boot does, so that a signal of the event from inside its own
  // notification is lost (drivers must not depend on it).
  void SetLateSignalReset(bool On);
  // Number of service calls and allocations made so far (for sweeping
  // fault injection over every point of an operation).
  uint64_t AllocationCount() const;
  uint64_t ServiceCallCount(const std::string &Name) const;
  // Every service called so far with its count (all call sites of a name
  // added up), in no particular order: per-operation service profiles.
  std::vector<std::pair<std::string, uint64_t>> ServiceCallCounts() const;
  // Outstanding pool allocations (all, or of one image), as "size@address by image" lines.
  std::vector<std::string> LeakReport(EFI_HANDLE Image = nullptr) const;
  // Outstanding page allocations, as "N pages@address by image" lines.
  std::vector<std::string> PageReport(EFI_HANDLE Image = nullptr) const;
  // Misuse recorded so far: double or unknown frees, events signalled
  // twice, receive buffers recycled twice or never ... Tests expect it empty.
  std::vector<std::string> Violations() const;
  void RecordViolation(const std::string &What);
  void ClearViolations();
  // What the last platform destroyed in this process left: "leak: ..." and
  // "violation: ..." lines (the destructor never aborts).
  static std::vector<std::string> LastShutdownReport();

  // ---- One platform for many inputs (fuzzers, soak runs) ----
  // MarkInput notes what is allocated, created and installed now.
  // EndInput lists what has been left behind since the mark: pool and
  // pages still allocated, events not closed, protocol interfaces still
  // installed, misuse recorded, as lines like LeakReport's. Then it brings
  // the platform back to the mark for the next input: configuration
  // tables and variables as they were, faults cleared, console and key
  // queue emptied, violations forgotten, and the records that exist only
  // for checks (past frees, removed handles, names of unloaded images)
  // trimmed, so that the platform stays the same size over millions of
  // inputs. Lines name each find: "pool: 24@0x... by Image",
  // "pages: ...", "event: ... by Image", "protocol: GUID on handle ...",
  // "violation: ...". Empty: the input left nothing.
  void MarkInput();
  std::vector<std::string> EndInput();
  // Takes the machine back to boot services after ExitBootServices, as a
  // reboot to the mark would: boot services work again and timers fire;
  // memory is as the kernel found it. For fuzz targets that boot a kernel
  // on every input (the hand-off is checked first, then its pages freed).
  void ResumeBootServices();

  // ---- Variables ----
  // Why the variable file could not be read or written ("" when fine).
  std::string VariableStoreError() const;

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
