// What a TFTP server sends the loader: the options of its acknowledgement
// (the announced file size is taken only from the first "tsize" option,
// when its value is a decimal number, leading blanks allowed, that fits 64
// bits; anything else announces
// nothing) and a stream of packets through the download's progress
// callback (only DATA packets count, by their data bytes; the bar always
// has its fixed width, however much more than announced arrives).
//
// Input (FuzzedDataProvider): up to eight options as name and value texts,
// then packets (opcode, length, bytes) until the input ends; a flag picks
// an unknown size instead of the announced one.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "lib/uefi/Protocol/Mtftp4.h"
#include "boot/files/TftpLoader.h"

namespace {

// The size the options announce, by the rule above, written plainly.
UINT64 ModelSize(const std::vector<std::string> &Names, const std::vector<std::string> &Values) {
  for (size_t K = 0; K < Names.size(); K++) {
    std::string Lower;
    for (char C : Names[K]) {
      Lower += char(tolower(static_cast<unsigned char>(C)));
    }
    if (Lower != "tsize") {
      continue;
    }
    // Leading blanks are skipped, as the library's number parsers do.
    std::string V = Values[K].substr(std::min(Values[K].find_first_not_of(" \t"), Values[K].size()));
    if (V.empty()) {
      return 0;
    }
    unsigned __int128 N = 0;
    for (char C : V) {
      if (C < '0' || C > '9') {
        return 0;
      }
      N = N * 10 + unsigned(C - '0');
      if (N > UINT64_MAX) {
        return 0;
      }
    }
    return UINT64(N);
  }
  return 0;
}

// Every bar drawn ("[" ... "]") has the display's width.
void CheckBars(const std::string &Console) {
  for (size_t At = Console.find('['); At != std::string::npos; At = Console.find('[', At + 1)) {
    size_t End = Console.find(']', At);
    if (End == std::string::npos || End - At - 1 != TFTP_PROGRESS_BAR_WIDTH) {
      fuzz::Fail("a progress bar of another width than the display's");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  host::Platform &P = fuzz::BeginInput();
  FuzzedDataProvider In(Data, Size);
  size_t Count = In.ConsumeIntegralInRange<size_t>(0, 8);
  std::vector<std::string> Names, Values;
  for (size_t K = 0; K < Count; K++) {
    Names.push_back(In.ConsumeRandomLengthString(16));
    Values.push_back(In.ConsumeRandomLengthString(24));
  }
  // A name or value with a NUL inside ends there, as the option strings do.
  for (auto *List : {&Names, &Values}) {
    for (auto &Text : *List) {
      Text = std::string(Text.c_str());
    }
  }
  std::vector<EFI_MTFTP4_OPTION> Options;
  for (size_t K = 0; K < Count; K++) {
    Options.push_back({reinterpret_cast<UINT8 *>(Names[K].data()), reinterpret_cast<UINT8 *>(Values[K].data())});
  }
  UINT64 Announced = TftpAnnouncedSize(Options.empty() ? nullptr : Options.data(), UINT32(Count));
  if (Announced != ModelSize(Names, Values)) {
    fuzz::Fail("announced size " + std::to_string(Announced) + ", the options say " +
               std::to_string(ModelSize(Names, Values)));
  }

  TFTP_PROGRESS Progress = {In.ConsumeBool() ? 0 : Announced, 0, 0};
  EFI_MTFTP4_TOKEN Token = {};
  Token.Context = &Progress;
  UINT64 Counted = 0;
  for (int Packets = 0; In.remaining_bytes() > 0 && Packets < 256; Packets++) {
    uint16_t Opcode = In.ConsumeBool() ? EFI_MTFTP4_OPCODE_DATA : In.ConsumeIntegral<uint16_t>();
    std::vector<uint8_t> Packet = In.ConsumeBytes<uint8_t>(In.ConsumeIntegralInRange<size_t>(0, 1500));
    if (Packet.size() >= 2) {
      Packet[0] = uint8_t(Opcode >> 8);
      Packet[1] = uint8_t(Opcode);
    }
    if (Opcode == EFI_MTFTP4_OPCODE_DATA && Packet.size() >= 4) {
      Counted += Packet.size() - 4;
    }
    if (TftpProgressCallback(nullptr, &Token, UINT16(Packet.size()),
                             Packet.empty() ? nullptr : reinterpret_cast<EFI_MTFTP4_PACKET *>(Packet.data())) != EFI_SUCCESS) {
      fuzz::Fail("the progress display stopped a transfer");
    }
  }
  if (Progress.BytesReceived != Counted || Progress.BytesShown > Progress.BytesReceived) {
    fuzz::Fail("the progress display counted " + std::to_string(Progress.BytesReceived) + " bytes of " +
               std::to_string(Counted));
  }
  CheckBars(P.ConsoleText());
  fuzz::EndInput();
  return 0;
}
