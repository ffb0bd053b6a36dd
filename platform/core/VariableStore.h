// The host platform's variable store file: the non-volatile variables of
// one simulated machine, as the platform keeps them across runs and as the
// fw-vars tool reads and edits them. Host C++.
//
// Layout (little endian):
//   magic "HVARSTO1" (8 bytes), record count (u32), then per record
//     vendor GUID (16 bytes, EFI_GUID layout), attributes (u32),
//     name length in UTF-16 units (u32), data length (u32),
//     name (UTF-16LE, no terminator), data;
//   and a CRC-32 (IEEE 802.3) of every byte before it.
// Records are non-volatile and boot-service accessible, names non-empty
// and without NUL, no two records with the same name and GUID.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "lib/uefi/Uefi.h"

namespace host {
namespace varstore {

inline constexpr uint32_t kKnownAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr size_t kMaxNameChars = 1024;
inline constexpr size_t kMaxVariableSize = 64 * 1024;     // name + data of one variable
inline constexpr size_t kMaxStoreSize = 4 * 1024 * 1024;  // all variables together
// A file larger than this cannot be a store the platform wrote.
inline constexpr size_t kMaxFileSize = kMaxStoreSize * 2 + 4096;

struct Record {
  EFI_GUID Guid;
  std::u16string Name;
  uint32_t Attributes;
  std::vector<uint8_t> Data;
};

// The file image of Records (all of them; callers pass the non-volatile ones).
std::vector<uint8_t> Encode(const std::vector<Record> &Records);
// Records from a file image; false with the reason in Why (nothing is kept then).
bool Decode(const std::vector<uint8_t> &Bytes, std::vector<Record> &Records, std::string &Why);

enum class ReadResult { Ok, Missing, Failed };
// The file's bytes. Missing: no such file (a first boot). Failed: it
// exists but is no regular file, is too large, or cannot be read (Why).
ReadResult ReadFile(const std::string &Path, std::vector<uint8_t> &Bytes, std::string &Why);
// Writes Path through Path.new and a rename, so a crash leaves the old or
// the new store, never half of one. False with the reason in Why.
bool WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes, std::string &Why);
// Whether Path could be written (its folder exists and takes the temporary
// file, and Path itself is no folder), without changing Path.
bool CanWrite(const std::string &Path, std::string &Why);
// Moves a damaged store out of the way (to Path.bad), so that the next
// write does not destroy what may still be recovered. The new name, or ""
// when it could not be moved.
std::string SetAside(const std::string &Path);

// Loads Path: Ok with the records, Missing with none, Failed with the reason.
ReadResult Load(const std::string &Path, std::vector<Record> &Records, std::string &Why);

// A name as UTF-8 text ("Boot0001"), and back (false for text that is
// empty, not UTF-8, or holds a NUL).
std::string NameText(const std::u16string &Name);
bool ParseName(const std::string &Text, std::u16string &Name);
// "8BE4DF61-93CA-11D2-AA0D-00E098032B8C" (either case) to a GUID.
bool ParseGuid(const std::string &Text, EFI_GUID &Guid);

}  // namespace varstore

// The registry form of a GUID, upper case (the platform's reports use it too).
std::string GuidText(const EFI_GUID &Guid);
}  // namespace host
