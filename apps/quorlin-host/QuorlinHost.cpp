// quorlin-host: the IPv4 driver image on the host platform, bound to one or
// more network controllers (TAP devices, host interfaces through packet
// sockets, or a virtual wire), with upper-layer services over its
// EFI_IP4_PROTOCOL children: a UDP echo and an ICMP echo client. The
// services are firmware code (services/); the options are read in
// Options.cpp, the run goes through its phases in HostRun.cpp.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "apps/quorlin-host/HostRun.h"
#include "apps/quorlin-host/Options.h"

namespace {

volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

}  // namespace

int main(int Argc, char **Argv) {
  qhost::ParsedCommandLine Parsed = qhost::ParseCommandLine(std::vector<std::string>(Argv + 1, Argv + Argc));
  switch (Parsed.What) {
    case qhost::ParsedCommandLine::Action::Help:
      fputs(qhost::HelpText().c_str(), stdout);
      return qhost::kExitOk;
    case qhost::ParsedCommandLine::Action::Version:
      fputs(qhost::VersionText().c_str(), stdout);
      return qhost::kExitOk;
    case qhost::ParsedCommandLine::Action::Usage:
      fprintf(stderr, "quorlin-host: %s\n%s", Parsed.Error.c_str(), qhost::UsageText().c_str());
      return qhost::kExitUsage;
    case qhost::ParsedCommandLine::Action::Run:
      break;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  qhost::HostRun Run(Parsed.Values);
  return Run.Execute(&gStop);
}
