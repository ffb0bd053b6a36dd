// quorlin-host --stats: the IPv4 service's counters of one controller
// (traffic, and every drop by its reason), read through the
// IP4_STATS_PROTOCOL on the controller and printed like netstat -s.
#pragma once
#include <string>

#include "lib/uefi/Uefi.h"

namespace qhost {

// The block for the controller named Name; one line saying so when its
// IPv4 driver offers no counters.
std::string StatsText(const std::string &Name, EFI_HANDLE Controller);

}  // namespace qhost
