/*
 * Builds the statistics text for one controller by asking up to three protocols on its handle for
 * a snapshot of counters. StatsText reads the IPv4 counters first, and a failure there ends the
 * call with a single explanatory line. Otherwise it appends the link blocks from LinkStatsText,
 * which leaves out a block whose counters cannot be read. Line and Drops do the formatting, and
 * nothing is kept between calls.
 */
#include "apps/quorlin-host/Stats.h"

#include <string>

#include "lib/base/Globals.h"
#include "network/ipv4/Ip4Stats.h"
#include "platform/drivers/LinkStats.h"

namespace qhost {

namespace {

std::string Line(UINT64 Count, const char *What, unsigned Indent = 4) {
  return std::string(Indent, ' ') + std::to_string(Count) + " " + What + "\n";
}

// Reads a link driver's counters through its statistics protocol; FALSE
// when the controller has none or they cannot be read.
template <typename PROTOCOL, typename STATS>
bool ReadLinkStats(EFI_HANDLE Controller, EFI_GUID *Guid, UINT64 Revision, STATS &Stats) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, Guid, &Interface)) || Interface == nullptr) {
    return false;
  }
  auto *Protocol = static_cast<PROTOCOL *>(Interface);
  UINTN Size = sizeof(Stats);
  // The revision is checked before GetStats is touched, because an older interface need not have
  // that member. Size passes in the room that Stats has.
  return Protocol->Revision >= Revision && Protocol->GetStats != nullptr && !EFI_ERROR(Protocol->GetStats(Protocol, &Size, &Stats));
}

// The "dropped" line and the reasons that occurred.
template <size_t N>
std::string Drops(const UINT64 (&Counts)[N], const char *const (&Text)[N]) {
  // N is shared by both arrays, so a counter table and a text table of different lengths do not
  // compile.
  UINT64 Dropped = 0;
  for (UINT64 Count : Counts) {
    Dropped += Count;
  }
  // The colon announces reason lines. Counts of 0, 2 and 1 give "3 dropped:" and then the lines
  // for reasons 1 and 2, indented by 8; all zeros give just "0 dropped".
  std::string Out = Line(Dropped, Dropped != 0 ? "dropped:" : "dropped");
  for (size_t Reason = 0; Reason < N; Reason++) {
    if (Counts[Reason] != 0) {
      Out += Line(Counts[Reason], Text[Reason], 8);
    }
  }
  return Out;
}

// The link drivers' blocks (MNP, then ARP), where the controller has them.
std::string LinkStatsText(const std::string &Name, EFI_HANDLE Controller) {
  std::string Out;
  MNP_STATS Mnp = {};
  if (ReadLinkStats<MNP_STATS_PROTOCOL>(Controller, &gMnpStatsProtocolGuid, MNP_STATS_PROTOCOL_REVISION, Mnp)) {
    Out += "Mnp (" + Name + "):\n";
    Out += Line(Mnp.FramesReceived, "frames received");
    Out += Line(Mnp.FramesDelivered, "frames delivered");
    Out += Line(Mnp.FramesCopied, "copies for further children");
    Out += Line(Mnp.FramesSent, "frames sent");
    Out += Drops(Mnp.Drops, mMnpDropReasonText);
  }
  ARP_STATS Arp = {};
  if (ReadLinkStats<ARP_STATS_PROTOCOL>(Controller, &gArpStatsProtocolGuid, ARP_STATS_PROTOCOL_REVISION, Arp)) {
    Out += "Arp (" + Name + "):\n";
    Out += Line(Arp.PacketsReceived, "packets received");
    Out += Line(Arp.RequestsAnswered, "requests answered");
    Out += Line(Arp.RequestsSent, "requests sent");
    Out += Line(Arp.Resolved, "addresses resolved");
    Out += Line(Arp.ResolutionsFailed, "resolutions failed");
    Out += Drops(Arp.Drops, mArpDropReasonText);
  }
  return Out;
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
  // An interface that is too old or has no GetStats counts as a failed read, so both cases end in
  // the message below.
  EFI_STATUS Status = Protocol->Revision < IP4_STATS_PROTOCOL_REVISION || Protocol->GetStats == nullptr
                          ? EFI_UNSUPPORTED
                          : Protocol->GetStats(Protocol, &Size, &Stats);
  if (EFI_ERROR(Status)) {
    return "statistics " + Name + ": the counters cannot be read\n";
  }
  std::string Out = "Ip (" + Name + "):\n";
  Out += Line(Stats.FramesReceived, "total frames received");
  Out += Line(Stats.DatagramsDelivered, "datagrams delivered");
  Out += Line(Stats.FragmentsReceived, "fragments received");
  Out += Line(Stats.DatagramsReassembled, "datagrams reassembled");
  // This value and the next are levels at the moment of reading, not running totals like their
  // neighbours.
  Out += Line(Stats.ReassemblyEntries, "datagrams in reassembly now");
  Out += Line(Stats.ReassemblyBytes, "bytes held by reassembly now");
  Out += Line(Stats.EchoRepliesSent, "echo requests answered");
  Out += Line(Stats.ConfigFailures, "failed attempts to configure the interface");
  Out += Drops(Stats.Drops, mIp4DropReasonText);
  return Out + LinkStatsText(Name, Controller);
}

}  // namespace qhost
