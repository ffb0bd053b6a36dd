#include "apps/quorlin-host/Stats.h"

namespace qhost {

std::string StatsText(const std::string &Name, EFI_HANDLE) {
  return "statistics " + Name + ": the IPv4 driver offers no counters\n";
}

}  // namespace qhost
