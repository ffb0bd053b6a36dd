// The host platform as the print library's tests need it: pool services
// behind gBS, outstanding blocks counted from the moment the fixture was
// made, the Nth allocation made to fail, and misuse (bad frees) reported.
#pragma once
#include <cstdint>

#include "lib/base/Globals.h"
#include "platform/core/Platform.h"

class TestPool {
 public:
  TestPool() {
    LibInitializeTables(Machine.TestImageHandle(), Machine.SystemTable());
    Baseline = Machine.LeakReport().size();
  }
  TestPool(const TestPool &) = delete;
  TestPool &operator=(const TestPool &) = delete;

  size_t Outstanding() const { return Machine.LeakReport().size() - Baseline; }
  uint64_t Allocations() const { return Machine.AllocationCount(); }
  // Makes the Nth allocation from now (1-based) fail; 0 disarms.
  void FailAllocation(uint64_t Nth) {
    if (Nth == 0) {
      Machine.ClearFaults();
    } else {
      Machine.FailAllocation(Nth);
    }
  }
  size_t BadFrees() const { return Machine.Violations().size(); }

 private:
  host::Platform Machine;
  size_t Baseline = 0;
};
