// The board of the Linux boot application on the host: it installs the
// board protocol, records every processor operation and register access in
// order, models the PL011 UART (flag register, captured output) and the
// GIC distributor's software-generated interrupt register, and captures
// the kernel hand-off. The jump never returns into the application:
// control goes back to the harness (Platform::StartImageCatchingJump),
// which can then look at RAM as the kernel would find it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "boot/kernel/Board.h"
#include "platform/core/Platform.h"

namespace host {

// The code Platform::StartImageCatchingJump reports for a kernel jump.
inline constexpr uint64_t kKernelJumpCode = 0x4B45524E;  // "KERN"

struct BoardOperation {
  std::string Name;  // "clean-dcache", "mmio-write", "jump" ...
  uint64_t Address = 0;
  uint64_t Value = 0;
  bool AfterExitBootServices = false;
};

struct KernelHandOff {
  bool Jumped = false;
  uint64_t Entry = 0;
  uint64_t X[4] = {};
  bool BootServicesExited = false;
};

struct HostBoardConfig {
  uint64_t Mpidr = 0x80000000;  // MPIDR_EL1 of the boot processor (cluster 0, core 0)
  uint64_t CounterFrequency = 1200000;
  // Reads of the UART flag register that report a full transmit FIFO
  // before each byte is accepted.
  unsigned SerialBusyReads = 0;
};

class HostBoard {
 public:
  explicit HostBoard(Platform &P, const HostBoardConfig &Config = {});
  ~HostBoard();
  HostBoard(const HostBoard &) = delete;
  HostBoard &operator=(const HostBoard &) = delete;

  static HostBoard *Current();
  EFI_HANDLE Handle() const { return BoardHandle; }
  HostBoardConfig &Config() { return Settings; }

  const std::vector<BoardOperation> &Operations() const { return Log; }
  // The names of the operations, in order, without register accesses of
  // the UART (which would drown the rest).
  std::vector<std::string> ProcessorOperations() const;
  std::string SerialOutput() const { return Serial; }
  const KernelHandOff &HandOff() const { return Hand; }
  // The last value written to the GIC distributor's SGI register, or -1.
  int64_t LastSgi() const { return Sgi; }
  // MMIO writes other than those to the UART and the GIC (mailboxes).
  std::vector<BoardOperation> MailboxWrites() const;

  // Operation hooks for the protocol functions.
  void Record(const char *Name, uint64_t Address = 0, uint64_t Value = 0);
  uint32_t Read32(uint64_t Address);
  void Write32(uint64_t Address, uint32_t Value);
  [[noreturn]] void Jump(uint64_t Entry, uint64_t X0, uint64_t X1, uint64_t X2, uint64_t X3);

 private:
  Platform &Plat;
  HostBoardConfig Settings;
  VESPERINE_BOARD_PROTOCOL Protocol{};
  EFI_HANDLE BoardHandle = nullptr;
  std::vector<BoardOperation> Log;
  std::string Serial;
  unsigned BusyLeft = 0;
  int64_t Sgi = -1;
  KernelHandOff Hand;
};

}  // namespace host
