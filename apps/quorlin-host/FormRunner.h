// quorlin-host --form: a controller's setup form (the driver's HII form
// set, found by the MAC address in its strings) shown as text by the
// platform's form browser, the --form-set changes, and "Save Changes and
// Exit" with --form-save.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "platform/devices/Ethernet.h"

namespace qhost {

struct FormRequest {
  std::vector<std::pair<std::string, std::string>> Sets;  // QUESTION=VALUE
  bool Save = false;
};

// Prints the form (and its changes) on stdout; false, with the reason on
// stderr, on any failure.
bool RunForm(const FormRequest &Request, const host::MacAddress &Mac);

}  // namespace qhost
