// The stored address configuration from outside: arbitrary bytes as the
// controller's configuration variable, read and replayed onto the default
// interface when the configuration state starts (policy, manual address,
// gateways, DNS servers), then cleaned. Nothing may be read outside the
// record and no pool memory may be left behind.
//
// Input: [flags][record...]
//   flags bit 0: the record's checksum made right, so that its entries
//   are read
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "fuzz/ip4config/ConfigService.h"
#include "platform/hii/Hii.h"
#include "tests/ipv4/Ip4Fixture.h"

using namespace ip4test;

namespace {

// One's-complement sum of the record (16-bit words in memory order, as the
// checksum block routine reads them).
uint16_t Sum(const std::vector<uint8_t> &B) {
  uint32_t S = 0;
  for (size_t I = 0; I + 1 < B.size(); I += 2) {
    uint16_t W;
    memcpy(&W, &B[I], 2);
    S += W;
  }
  if (B.size() & 1) {
    S += B.back();
  }
  while (S >> 16) {
    S = (S & 0xFFFF) + (S >> 16);
  }
  return uint16_t(S);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1 || Size > 0x10000) {
    return 0;
  }
  host::Platform *P = &fuzz::BeginInput(fuzz::ConfigPlatformSetup);
  std::vector<uint8_t> Record(Data + 1, Data + Size);
  if ((Data[0] & 1) && Record.size() >= 4) {
    Record[0] = Record[1] = 0;
    uint16_t Fix = uint16_t(~Sum(Record));
    memcpy(Record.data(), &Fix, 2);
  }
  {
    fuzz::ConfigService Machine(P->TestImageHandle(), 0x0A000002, 0xFFFFFF00, 0x0A000001);
    if (!Record.empty()) {
      gRT->SetVariable(Machine.Name, &gEfiIp4Config2ProtocolGuid, IP4_CONFIG2_VARIABLE_ATTRIBUTES, Record.size(),
                       Record.data());
    }
    Machine.Start();
  }
  fuzz::EndInput();
  return 0;
}
