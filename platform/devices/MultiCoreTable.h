// The multi-core information table of the host platform: N core records
// (cluster = index / 4, core = index % 4, so that record i belongs to the
// core with Aff0 + 4 * Aff1 = i), each with its own mailbox address,
// published as a configuration table.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "boot/kernel/MultiCoreInfo.h"
#include "platform/core/Platform.h"

namespace host {

// Mailboxes of the host's secondary cores: device registers, one per core.
inline constexpr uint64_t kMailboxBase = 0xE0000000;
inline constexpr uint64_t kMailboxStride = 0x10;

class MultiCoreTable {
 public:
  MultiCoreTable(Platform &P, unsigned Cores);
  MULTI_CORE_INFO_TABLE *Table() { return &Info; }
  std::vector<MULTI_CORE_RECORD> &Records() { return Cores; }
  // The mailbox address record I had when the table was published.
  static uint64_t OriginalMailbox(unsigned I) { return kMailboxBase + I * kMailboxStride; }

 private:
  MULTI_CORE_INFO_TABLE Info{};
  std::vector<MULTI_CORE_RECORD> Cores;
};

}  // namespace host
