#include "apps/quorlin-host/Stats.h"

#include <string>

#include "lib/base/Globals.h"
#include "network/ipv4/Ip4Stats.h"

namespace qhost {

namespace {

std::string Line(UINT64 Count, const char *What, unsigned Indent = 4) {
  return std::string(Indent, ' ') + std::to_string(Count) + " " + What + "\n";
}

}  // namespace

// Like netstat -s: a heading per controller, one line per counter, and the
// drops under their reasons (only the reasons that occurred).
std::string StatsText(const std::string &Name, EFI_HANDLE Controller) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gIp4StatsProtocolGuid, &Interface)) || Interface == nullptr) {
    return "statistics " + Name + ": the IPv4 driver offers no counters\n";
  }
  auto *Protocol = static_cast<IP4_STATS_PROTOCOL *>(Interface);
  IP4_STATS Stats = {};
  UINTN Size = sizeof(Stats);
  EFI_STATUS Status = Protocol->Revision < IP4_STATS_PROTOCOL_REVISION || Protocol->GetStats == nullptr
                          ? EFI_UNSUPPORTED
                          : Protocol->GetStats(Protocol, &Size, &Stats);
  if (EFI_ERROR(Status)) {
    return "statistics " + Name + ": the counters cannot be read\n";
  }
  UINT64 Dropped = 0;
  for (UINT64 Count : Stats.Drops) {
    Dropped += Count;
  }
  std::string Out = "Ip (" + Name + "):\n";
  Out += Line(Stats.FramesReceived, "total frames received");
  Out += Line(Stats.DatagramsDelivered, "datagrams delivered");
  Out += Line(Stats.FragmentsReceived, "fragments received");
  Out += Line(Stats.DatagramsReassembled, "datagrams reassembled");
  Out += Line(Stats.ReassemblyEntries, "datagrams in reassembly now");
  Out += Line(Stats.ReassemblyBytes, "bytes held by reassembly now");
  Out += Line(Stats.EchoRepliesSent, "echo requests answered");
  Out += Line(Stats.ConfigFailures, "failed attempts to configure the interface");
  Out += Line(Dropped, Dropped != 0 ? "dropped:" : "dropped");
  for (UINT32 Reason = 0; Reason < Ip4DropReasonCount; Reason++) {
    if (Stats.Drops[Reason] != 0) {
      Out += Line(Stats.Drops[Reason], mIp4DropReasonText[Reason], 8);
    }
  }
  return Out;
}

}  // namespace qhost
