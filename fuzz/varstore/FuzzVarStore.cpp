// Variable store files from outside: arbitrary bytes, with the file's CRC
// (and magic) made right on request so the record checks behind them are
// reached, through the platform's store decoder. A store that decodes must
// hold only records the platform could have written (names non-empty,
// without NUL; non-volatile attributes; no variable twice; within the
// store's size) and encode back to the same bytes; every variable it keeps
// and, as any data may be one, the raw bytes go through fw-vars' IPv4
// record decoder. A refused store keeps nothing and says why. On request
// the bytes also go through the file reader (a real file, same verdict),
// and a text through the name and GUID parsers fw-vars takes on its
// command line (each must turn back into the same text).
//
// Input (FuzzedDataProvider): a flags byte from the end (bit 0: fix the
// CRC; bit 1: fix the magic; bit 2: also load from a file; bit 3: a text
// comes first), the text (up to a backslash and one more byte), then the
// file bytes.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "apps/varstore/Ip4Record.h"
#include "fuzz/FuzzSupport.h"
#include "platform/core/Crc32.h"
#include "platform/core/VariableStore.h"

namespace {

using host::varstore::Record;

void CheckRecords(const std::vector<Record> &Records) {
  size_t Total = 0;
  for (size_t K = 0; K < Records.size(); K++) {
    const Record &R = Records[K];
    if (R.Name.empty() || R.Name.size() > host::varstore::kMaxNameChars || R.Name.find(u'\0') != std::u16string::npos) {
      fuzz::Fail("a record with a name the platform cannot have written");
    }
    if ((R.Attributes & ~host::varstore::kKnownAttributes) != 0 || (R.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      fuzz::Fail("a record with attributes the platform cannot have written");
    }
    Total += R.Name.size() * 2 + R.Data.size();
    for (size_t J = 0; J < K; J++) {
      if (Records[J].Name == R.Name && memcmp(&Records[J].Guid, &R.Guid, sizeof(EFI_GUID)) == 0) {
        fuzz::Fail("the same variable twice");
      }
    }
  }
  if (Total > host::varstore::kMaxStoreSize) {
    fuzz::Fail("a store larger than the platform keeps");
  }
}

void CheckTexts(const std::string &Text) {
  std::u16string Name;
  if (host::varstore::ParseName(Text, Name) && host::varstore::NameText(Name) != Text) {
    fuzz::Fail("a variable name does not turn back into its text");
  }
  EFI_GUID Guid;
  if (host::varstore::ParseGuid(Text, Guid)) {
    std::string Upper = Text;
    for (char &C : Upper) {
      C = char(toupper(static_cast<unsigned char>(C)));
    }
    if (host::GuidText(Guid) != Upper) {
      fuzz::Fail("a GUID does not turn back into its text");
    }
  }
}

// The file reader on a real file gives the verdict the bytes gave.
void CheckFile(const std::vector<uint8_t> &File, bool Decoded, size_t Count) {
  static const std::string Path = "/tmp/fuzz-varstore-" + std::to_string(getpid());
  std::string Why;
  if (!host::varstore::WriteFile(Path, File, Why)) {
    fuzz::Fail("cannot write " + Path + ": " + Why);
  }
  std::vector<Record> Loaded;
  host::varstore::ReadResult Result = host::varstore::Load(Path, Loaded, Why);
  if ((Result == host::varstore::ReadResult::Ok) != Decoded || Loaded.size() != Count) {
    fuzz::Fail("the file gives another verdict than its bytes: " + Why);
  }
  unlink(Path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider In(Data, Size);
  const uint8_t Flags = In.ConsumeIntegral<uint8_t>();
  if (Flags & 8) {
    CheckTexts(In.ConsumeRandomLengthString(64));
  }
  std::vector<uint8_t> File = In.ConsumeRemainingBytes<uint8_t>();
  if ((Flags & 2) && File.size() >= 8) {
    memcpy(File.data(), "HVARSTO1", 8);
  }
  if ((Flags & 1) && File.size() >= 4) {
    uint32_t Crc = host::Crc32(File.data(), File.size() - 4);
    for (int K = 0; K < 4; K++) File[File.size() - 4 + K] = uint8_t(Crc >> (8 * K));
  }
  std::vector<Record> Records;
  std::string Why;
  bool Decoded = host::varstore::Decode(File, Records, Why);
  if (!Decoded) {
    if (!Records.empty() || Why.empty()) {
      fuzz::Fail("a refused store kept records or gave no reason");
    }
  } else {
    CheckRecords(Records);
    if (host::varstore::Encode(Records) != File) {
      fuzz::Fail("store round trip changed the bytes");
    }
    for (const Record &V : Records) {
      fwvars::DecodeIp4Record(V.Data, "");
    }
  }
  // The record decoder on the raw bytes as well: any data may be a record.
  fwvars::DecodeIp4Record(File, "");
  if (Flags & 4) {
    CheckFile(File, Decoded, Records.size());
  }
  return 0;
}
