// The statistics report of one IPv4 service.
#include "network/ipv4/Ip4StatsText.h"

#include "lib/print/PrintLib.h"

namespace {

// Turns a snapshot of the counters into text: a table pairs each plain counter with its label, and
// the formatter prints those lines, then the total of the drops, then one line for each drop
// reason that is not zero.
struct IP4_STATS_COUNTER {
  UINT64 IP4_STATS::*Field;
  const char *Text;
};

constexpr IP4_STATS_COUNTER mIp4StatsCounters[] = {
    {&IP4_STATS::FramesReceived, "frames received"},
    {&IP4_STATS::DatagramsDelivered, "datagrams delivered"},
    {&IP4_STATS::FragmentsReceived, "fragments received"},
    {&IP4_STATS::DatagramsReassembled, "datagrams reassembled"},
    {&IP4_STATS::ReassemblyEntries, "datagrams being reassembled"},
    {&IP4_STATS::ReassemblyBytes, "bytes held by reassembly"},
    {&IP4_STATS::EchoRepliesSent, "echo replies sent"},
    {&IP4_STATS::ConfigFailures, "address configuration failures"},
};

}  // namespace

UINTN Ip4StatsFormat(const IP4_STATS *Stats, CHAR8 *Buffer, UINTN Size) {
  if (Buffer == nullptr || Size == 0) {
    return 0;
  }
  Buffer[0] = '\0';
  UINTN Used = 0;
  // Used is where the next line starts, on the NUL of the previous one. Once only the NUL still
  // fits, further lines are skipped, so a short buffer holds the start of the report.
  auto Line = [&](const CHAR8 *Format, UINT64 Value, const char *Text) {
    if (Used + 1 < Size) {
      Used += PrintAscii(Buffer + Used, Size - Used, Format, Value, Text);
    }
  };
  for (const IP4_STATS_COUNTER &Counter : mIp4StatsCounters) {
    Line("%10lu %a\n", Stats->*Counter.Field, Counter.Text);
  }
  UINT64 Dropped = 0;
  for (UINT64 Count : Stats->Drops) {
    Dropped += Count;
  }
  Line("%10lu %a\n", Dropped, "dropped");
  for (UINT32 Reason = 0; Reason < Ip4DropReasonCount; Reason++) {
    if (Stats->Drops[Reason] != 0) {
      Line("  %10lu %a\n", Stats->Drops[Reason], mIp4DropReasonText[Reason]);
    }
  }
  return Used;
}
