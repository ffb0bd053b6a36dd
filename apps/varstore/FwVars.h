// fw-vars: the host platform's variable store files (quorlin-host --vars)
// listed, shown, edited and cleaned like a UEFI shell's dmpstore. The
// tool works on the file with the platform's own format code, so what it
// writes is what the next run loads.
#pragma once
#include <string>
#include <vector>

namespace fwvars {

// Runs one command (Args without the program name); the exit code, with
// what it prints in Out (stdout) and Err (stderr).
int Run(const std::vector<std::string> &Args, std::string &Out, std::string &Err);
std::string HelpText();

}  // namespace fwvars
