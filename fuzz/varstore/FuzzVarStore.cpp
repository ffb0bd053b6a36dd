// Variable store files from outside: arbitrary bytes, with the file's CRC
// made right on request so the record checks behind it are reached,
// through the platform's store decoder, and every variable the decoder
// keeps through the encoder (the round trip must give the same bytes) and,
// for IPv4 configuration records, through fw-vars' record decoder.
//
// Input (FuzzedDataProvider): a flag byte (bit 0: fix the CRC), then the
// file bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "apps/varstore/Ip4Record.h"
#include "platform/core/Crc32.h"
#include "platform/core/VariableStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider In(Data, Size);
  bool FixCrc = (In.ConsumeIntegral<uint8_t>() & 1) != 0;
  std::vector<uint8_t> File = In.ConsumeRemainingBytes<uint8_t>();
  if (FixCrc && File.size() >= 4) {
    uint32_t Crc = host::Crc32(File.data(), File.size() - 4);
    for (int K = 0; K < 4; K++) File[File.size() - 4 + K] = uint8_t(Crc >> (8 * K));
  }
  std::vector<host::varstore::Record> Records;
  std::string Why;
  if (!host::varstore::Decode(File, Records, Why)) {
    if (!Records.empty() || Why.empty()) {
      fprintf(stderr, "a refused store kept records or gave no reason\n");
      abort();
    }
    return 0;
  }
  if (host::varstore::Encode(Records) != File) {
    fprintf(stderr, "store round trip changed the bytes\n");
    abort();
  }
  for (const host::varstore::Record &V : Records) {
    fwvars::DecodeIp4Record(V.Data, "");
  }
  // The record decoder on the raw bytes as well: any data may be a record.
  fwvars::DecodeIp4Record(File, "");
  return 0;
}
