// The text the firmware prints for a status ("%r": "Invalid Parameter",
// or the code in hex for one it does not know), for host code that
// reports statuses the same way. Host C++.
#pragma once
#include <string>

#include "lib/uefi/Uefi.h"

namespace host {

std::string StatusText(EFI_STATUS Status);

}  // namespace host
