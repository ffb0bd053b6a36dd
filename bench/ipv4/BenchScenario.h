// A measured step of the IPv4 benchmarks: set up in the constructor, one
// datagram (or one lookup) per Step, torn down in the destructor. Both the
// datapath scenarios over the tests' link stand-in and the full-stack ones
// over the driver images implement it.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/core/Platform.h"

namespace ip4bench {

struct Scenario {
  virtual ~Scenario() = default;
  // One item of work; false when it did not do what it should.
  virtual bool Step() = 0;
  // Runs before measuring: fills caches and free lists (the link's window
  // of recycled receive records among them), resolves neighbours.
  virtual bool WarmUp() {
    for (int K = 0; K < 100; K++) {
      if (!Step()) return false;
    }
    return true;
  }
  virtual host::Platform &Plat() = 0;
};

using ScenarioMaker = std::function<std::unique_ptr<Scenario>()>;

// The full-stack scenarios: Quorlin, MNP and ARP images over the Simple
// Network stand-in and the virtual wire.
void AddStackScenarios(std::map<std::string, ScenarioMaker> &Into);
// The platform's cost per service call: RaiseTPL and RestoreTPL,
// AllocatePool and FreePool, CreateEvent and CloseEvent (pairs), and
// SignalEvent of a notify event.
void AddServiceScenarios(std::map<std::string, ScenarioMaker> &Into);

}  // namespace ip4bench
