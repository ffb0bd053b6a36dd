// The host board: records, models and captures (see BoardHost.h).
#include "platform/devices/BoardHost.h"

#include <cstdio>
#include <cstdlib>

#include "boot/kernel/VesperineSettings.h"

namespace host {
namespace {

// The protocol's functions carry no context argument, so they find their board here. The board
// constructed last is the one they reach.
HostBoard *mCurrent = nullptr;

constexpr uint64_t kUartData = PcdSerialPortBase + 0x00;
constexpr uint64_t kUartFlag = PcdSerialPortBase + 0x18;
constexpr uint32_t kUartTxFull = 1u << 5;
constexpr uint32_t kUartTxEmpty = 1u << 7;
constexpr uint32_t kUartRxEmpty = 1u << 4;
constexpr uint64_t kGicSgir = PcdGicDistributorBase + 0xF00;

// Stops with a message when a protocol function is called while no board exists, instead of
// following a null pointer.
HostBoard &Board() {
  if (mCurrent == nullptr) {
    std::fprintf(stderr, "host board: used without a board\n");
    std::abort();
  }
  return *mCurrent;
}

// The cache and MMU operations only leave an entry in the log; the host's own state does not
// change.
VOID EFIAPI CleanDataCache() { Board().Record("clean-dcache"); }
VOID EFIAPI InvalidateDataCache() { Board().Record("invalidate-dcache"); }
VOID EFIAPI DisableDataCache() { Board().Record("disable-dcache"); }
VOID EFIAPI DisableInstructionCache() { Board().Record("disable-icache"); }
VOID EFIAPI InvalidateInstructionCache() { Board().Record("invalidate-icache"); }
VOID EFIAPI DisableMmu() { Board().Record("disable-mmu"); }
UINT64 EFIAPI ReadMpidr() {
  Board().Record("read-mpidr");
  // Read from the settings at call time, so a change made through Config() shows in the next read.
  return Board().Config().Mpidr;
}
UINT64 EFIAPI ReadCounterFrequency() {
  Board().Record("read-cntfrq");
  return Board().Config().CounterFrequency;
}
UINT32 EFIAPI MmioRead32(UINT64 Address) { return Board().Read32(Address); }
VOID EFIAPI MmioWrite32(UINT64 Address, UINT32 Value) { Board().Write32(Address, Value); }
VOID EFIAPI JumpToKernel(UINT64 Entry, UINT64 X0, UINT64 X1, UINT64 X2, UINT64 X3) { Board().Jump(Entry, X0, X1, X2, X3); }

}  // namespace

HostBoard::HostBoard(Platform &P, const HostBoardConfig &Config) : Plat(P), Settings(Config), BusyLeft(Config.SerialBusyReads) {
  mCurrent = this;
  Protocol = {VESPERINE_BOARD_PROTOCOL_REVISION, CleanDataCache, InvalidateDataCache, DisableDataCache, DisableInstructionCache,
              InvalidateInstructionCache, DisableMmu, ReadMpidr, ReadCounterFrequency, MmioRead32, MmioWrite32, JumpToKernel};
  // The handle starts as null, so the firmware makes a new one. It keeps a pointer to Protocol, a
  // member, so the board must outlive its use.
  P.BootServices()->InstallProtocolInterface(&BoardHandle, &gVesperineBoardProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol);
}

HostBoard::~HostBoard() {
  // Boot services can be called only while this platform is current and has not exited them;
  // otherwise the interface stays installed.
  if (Platform::Current() == &Plat && !Plat.BootServicesExited() && BoardHandle != nullptr) {
    Plat.BootServices()->UninstallProtocolInterface(BoardHandle, &gVesperineBoardProtocolGuid, &Protocol);
  }
  // A board made later may have taken over, and its pointer must survive this one's end.
  if (mCurrent == this) {
    mCurrent = nullptr;
  }
}

HostBoard *HostBoard::Current() { return mCurrent; }

void HostBoard::Record(const char *Name, uint64_t Address, uint64_t Value) {
  Log.push_back({Name, Address, Value, Plat.BootServicesExited()});
}

std::vector<std::string> HostBoard::ProcessorOperations() const {
  std::vector<std::string> Names;
  for (const BoardOperation &Op : Log) {
    // Filters by address, so GIC and mailbox accesses stay in the list.
    if (Op.Address == kUartData || Op.Address == kUartFlag) {
      continue;
    }
    Names.push_back(Op.Name);
  }
  return Names;
}

std::vector<BoardOperation> HostBoard::MailboxWrites() const {
  std::vector<BoardOperation> Writes;
  for (const BoardOperation &Op : Log) {
    if (Op.Name == "mmio-write" && Op.Address != kUartData && Op.Address != kGicSgir) {
      Writes.push_back(Op);
    }
  }
  return Writes;
}

uint32_t HostBoard::Read32(uint64_t Address) {
  Record("mmio-read", Address);
  if (Address == kUartFlag) {
    // With SerialBusyReads at 2, two flag reads report a full FIFO and the third an empty one. The
    // receive side reads as empty throughout.
    if (BusyLeft > 0) {
      BusyLeft--;
      return kUartTxFull | kUartRxEmpty;
    }
    return kUartTxEmpty | kUartRxEmpty;
  }
  return 0;
}

void HostBoard::Write32(uint64_t Address, uint32_t Value) {
  Record(Address == kGicSgir ? "gic-sgi" : "mmio-write", Address, Value);
  if (Address == kUartData) {
    Serial.push_back(char(Value & 0xFF));
    // Starts the busy count again, so the next byte has to wait as well. The byte is captured even
    // if the flag still reads full.
    BusyLeft = Settings.SerialBusyReads;
  } else if (Address == kGicSgir) {
    Sgi = Value;
  }
}

void HostBoard::Jump(uint64_t Entry, uint64_t X0, uint64_t X1, uint64_t X2, uint64_t X3) {
  // The log entry holds only X0; all four registers go into Hand, which must be complete before
  // the jump, as control does not come back.
  Record("jump", Entry, X0);
  Hand.Jumped = true;
  Hand.Entry = Entry;
  Hand.X[0] = X0;
  Hand.X[1] = X1;
  Hand.X[2] = X2;
  Hand.X[3] = X3;
  Hand.BootServicesExited = Plat.BootServicesExited();
  // Without an armed jump point there is nowhere to go, and returning would break the promise of
  // no return.
  if (!Plat.JumpArmed()) {
    std::fprintf(stderr, "host board: kernel jump to 0x%llx without a harness jump point\n", static_cast<unsigned long long>(Entry));
    std::abort();
  }
  Plat.JumpToHarness(kKernelJumpCode);
}

}  // namespace host
