/*
 * Turns variable records into one checksummed byte image and back, and moves that image between
 * memory and disk. Encode and Decode see only bytes, while ReadFile and WriteFile know nothing of
 * the layout, so a caller can tell a file that could not be read from one with wrong content. Load
 * joins ReadFile and Decode and reports both cases as Failed; a save runs Encode, then WriteFile.
 * Record lists are emptied before they are filled, so a failed load leaves no partial set.
 */
#include "platform/core/VariableStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/core/Crc32.h"
#include "platform/core/Platform.h"

namespace host {
namespace varstore {

namespace {

constexpr char kMagic[8] = {'H', 'V', 'A', 'R', 'S', 'T', 'O', '1'};
// The GUID, then attributes, name length and data length of four bytes each: 16 + 12 = 28 bytes.
// Encode and Decode must keep to the same order.
constexpr size_t kRecordHeader = sizeof(EFI_GUID) + 12;

// Low byte first whatever the host's own order: 0x12345678 is stored as 78 56 34 12.
void Put32(std::vector<uint8_t> &B, uint32_t V) {
  for (int K = 0; K < 4; K++) B.push_back(uint8_t(V >> (8 * K)));
}

// The top byte is widened before its shift because a byte promotes to signed int, where 0x80 or
// more shifted by 24 does not fit.
uint32_t Get32(const uint8_t *P) { return P[0] | (P[1] << 8) | (P[2] << 16) | (uint32_t(P[3]) << 24); }

std::string Errno(const std::string &What, const std::string &Path) { return What + " " + Path + ": " + std::strerror(errno); }

bool Same(const Record &A, const Record &B) {
  return A.Name == B.Name && std::memcmp(&A.Guid, &B.Guid, sizeof(EFI_GUID)) == 0;
}

}  // namespace

// Checks nothing: the records must already meet the rules in Decode, or the next load refuses the
// whole file. One volatile record is enough for that.
std::vector<uint8_t> Encode(const std::vector<Record> &Records) {
  std::vector<uint8_t> B(kMagic, kMagic + sizeof kMagic);
  Put32(B, uint32_t(Records.size()));
  for (const Record &V : Records) {
    auto *G = reinterpret_cast<const uint8_t *>(&V.Guid);
    B.insert(B.end(), G, G + sizeof(EFI_GUID));
    Put32(B, V.Attributes);
    Put32(B, uint32_t(V.Name.size()));
    Put32(B, uint32_t(V.Data.size()));
    for (char16_t C : V.Name) {
      B.push_back(uint8_t(C));
      B.push_back(uint8_t(C >> 8));
    }
    B.insert(B.end(), V.Data.begin(), V.Data.end());
  }
  Put32(B, Crc32(B.data(), B.size()));
  return B;
}

bool Decode(const std::vector<uint8_t> &B, std::vector<Record> &Records, std::string &Why) {
  Records.clear();
  auto Fail = [&](const char *Reason) {
    Records.clear();
    Why = Reason;
    return false;
  };
  if (B.size() > kMaxFileSize) return Fail("too large");
  // The smallest image is an empty store: magic, count and checksum, 8 + 4 + 4 = 16 bytes. This
  // check also keeps the subtraction below from wrapping.
  if (B.size() < sizeof kMagic + 8 || std::memcmp(B.data(), kMagic, sizeof kMagic) != 0) return Fail("bad header");
  size_t End = B.size() - 4;
  if (Crc32(B.data(), End) != Get32(B.data() + End)) return Fail("checksum mismatch");
  size_t Off = sizeof kMagic;
  uint32_t Count = Get32(B.data() + Off);
  Off += 4;
  size_t Total = 0;
  for (uint32_t K = 0; K < Count; K++) {
    // Off stays at or below End, so comparing what is left cannot wrap. A count that is too high
    // ends here, when the bytes run out.
    if (End - Off < kRecordHeader) return Fail("truncated record");
    Record V;
    std::memcpy(&V.Guid, B.data() + Off, sizeof(EFI_GUID));
    Off += sizeof(EFI_GUID);
    V.Attributes = Get32(B.data() + Off);
    uint32_t NameChars = Get32(B.data() + Off + 4), DataLen = Get32(B.data() + Off + 8);
    Off += 12;
    // Both lengths are bounded before they enter a size calculation or an allocation.
    if (NameChars == 0 || NameChars > kMaxNameChars || DataLen > kMaxVariableSize ||
        (V.Attributes & ~kKnownAttributes) != 0 || (V.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0 ||
        (V.Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)
      return Fail("bad record");
    if (End - Off < size_t(NameChars) * 2 + DataLen) return Fail("truncated record");
    for (uint32_t C = 0; C < NameChars; C++) V.Name += char16_t(B[Off + 2 * C] | (B[Off + 2 * C + 1] << 8));
    Off += size_t(NameChars) * 2;
    if (V.Name.find(u'\0') != std::u16string::npos) return Fail("bad name");
    V.Data.assign(B.begin() + Off, B.begin() + Off + DataLen);
    Off += DataLen;
    Total += V.Name.size() * 2 + V.Data.size();
    // The name shares the limit with the data: 1024 units take 2048 bytes and leave 63488 for
    // data.
    if (V.Name.size() * 2 + V.Data.size() > kMaxVariableSize || Total > kMaxStoreSize) return Fail("too large");
    for (const Record &Earlier : Records)
      if (Same(Earlier, V)) return Fail("duplicate variable");
    Records.push_back(std::move(V));
  }
  // A count lower than the number of records present leaves bytes over and is refused too.
  if (Off != End) return Fail("trailing bytes");
  return true;
}

ReadResult ReadFile(const std::string &Path, std::vector<uint8_t> &Bytes, std::string &Why) {
  Bytes.clear();
  int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    // Why stays untouched here, since a missing file is not an error.
    if (errno == ENOENT) return ReadResult::Missing;
    Why = Errno("cannot open", Path);
    return ReadResult::Failed;
  }
  struct stat St;
  ReadResult Result = ReadResult::Ok;
  // Asks the open descriptor, not the path, so the file checked is the file read.
  if (fstat(Fd, &St) != 0) {
    Why = Errno("cannot stat", Path);
    Result = ReadResult::Failed;
  } else if (!S_ISREG(St.st_mode)) {
    Why = Path + " is " + (S_ISDIR(St.st_mode) ? "a folder" : "not a regular file");
    Result = ReadResult::Failed;
  } else if (uint64_t(St.st_size) > kMaxFileSize) {
    Why = Path + " is too large for a variable store";
    Result = ReadResult::Failed;
  } else {
    Bytes.resize(size_t(St.st_size));
    size_t Done = 0;
    while (Done < Bytes.size()) {
      ssize_t N = read(Fd, Bytes.data() + Done, Bytes.size() - Done);
      if (N < 0 && errno == EINTR) continue;
      if (N < 0) {
        Why = Errno("cannot read", Path);
        Result = ReadResult::Failed;
        break;
      }
      if (N == 0) break;  // shrank while read: what is there is judged by its checksum
      Done += size_t(N);
    }
    Bytes.resize(Done);
  }
  close(Fd);
  if (Result != ReadResult::Ok) Bytes.clear();
  return Result;
}

bool WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes, std::string &Why) {
  struct stat St;
  if (stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode)) {
    Why = "cannot write the variable store " + Path + ": it is a folder";
    return false;
  }
  // In the same folder as Path, because rename can only replace a file within one file system.
  std::string Temp = Path + ".new";
  int Fd = open(Temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Fd < 0) {
    Why = Errno("cannot write the variable store", Temp);
    return false;
  }
  size_t Done = 0;
  bool Ok = true;
  while (Ok && Done < Bytes.size()) {
    ssize_t N = write(Fd, Bytes.data() + Done, Bytes.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) {
      Why = Errno("cannot write the variable store", Temp);
      Ok = false;
    } else {
      Done += size_t(N);
    }
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // unwritten content.
  if (Ok && fsync(Fd) != 0) {
    Why = Errno("cannot write the variable store", Temp);
    Ok = false;
  }
  // The descriptor is closed in either case, but a close error counts only when no earlier reason
  // is in Why.
  if (close(Fd) != 0 && Ok) {
    Why = Errno("cannot write the variable store", Temp);
    Ok = false;
  }
  if (Ok && std::rename(Temp.c_str(), Path.c_str()) != 0) {
    Why = Errno("cannot replace the variable store", Path);
    Ok = false;
  }
  if (!Ok) unlink(Temp.c_str());
  return Ok;
}

bool CanWrite(const std::string &Path, std::string &Why) {
  struct stat St;
  if (stat(Path.c_str(), &St) == 0 && !S_ISREG(St.st_mode)) {
    Why = "cannot use " + Path + " as the variable store: it is " + (S_ISDIR(St.st_mode) ? "a folder" : "not a regular file");
    return false;
  }
  std::string Temp = Path + ".new";
  // A .new file that was there before is kept, and its content too, as the open below does not
  // truncate.
  bool Existed = stat(Temp.c_str(), &St) == 0;
  int Fd = open(Temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (Fd < 0) {
    Why = Errno("cannot write the variable store", Temp);
    return false;
  }
  close(Fd);
  if (!Existed) unlink(Temp.c_str());
  return true;
}

std::string SetAside(const std::string &Path) {
  std::string Bad = Path + ".bad";
  return std::rename(Path.c_str(), Bad.c_str()) == 0 ? Bad : "";
}

ReadResult Load(const std::string &Path, std::vector<Record> &Records, std::string &Why) {
  Records.clear();
  std::vector<uint8_t> Bytes;
  ReadResult Read = ReadFile(Path, Bytes, Why);
  if (Read != ReadResult::Ok) return Read;
  return Decode(Bytes, Records, Why) ? ReadResult::Ok : ReadResult::Failed;
}

std::string NameText(const std::u16string &Name) { return ToUtf8(Name); }

bool ParseName(const std::string &Text, std::u16string &Name) {
  Name.clear();
  for (size_t I = 0; I < Text.size();) {
    uint8_t B = uint8_t(Text[I]);
    // The lead byte tells how many bytes follow; 4 marks one that cannot start a character, such
    // as a stray 0x80.
    size_t More = B < 0x80 ? 0 : (B & 0xE0) == 0xC0 ? 1 : (B & 0xF0) == 0xE0 ? 2 : (B & 0xF8) == 0xF0 ? 3 : 4;
    if (More == 4 || I + More >= Text.size()) return false;
    uint32_t C = More == 0 ? B : B & (0x3F >> More);
    for (size_t K = 1; K <= More; K++) {
      uint8_t Next = uint8_t(Text[I + K]);
      if ((Next & 0xC0) != 0x80) return false;
      C = (C << 6) | (Next & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Refuses forms longer than needed: C0 AF decodes to 0x2F, below the 0x80 that two bytes must
    // reach. Surrogate values and NUL are refused as well.
    if (C < kMin[More] || C > 0x10FFFF || (C >= 0xD800 && C < 0xE000) || C == 0) return false;
    if (C >= 0x10000) {
      // Characters above U+FFFF take a surrogate pair: U+1F600 leaves 0xF600, which gives D83D and
      // DE00.
      Name += char16_t(0xD800 + ((C - 0x10000) >> 10));
      Name += char16_t(0xDC00 + ((C - 0x10000) & 0x3FF));
    } else {
      Name += char16_t(C);
    }
    I += More + 1;
  }
  // The limit counts UTF-16 units, so a surrogate pair counts as two. On false, Name may hold the
  // part already parsed.
  return !Name.empty() && Name.size() <= kMaxNameChars;
}

bool ParseGuid(const std::string &T, EFI_GUID &G) {
  if (T.size() != 36 || T[8] != '-' || T[13] != '-' || T[18] != '-' || T[23] != '-') return false;
  uint8_t Bytes[16];
  size_t At = 0;
  for (size_t N = 0; N < 16; N++) {
    // Steps over the dashes checked above, which fall after bytes 4, 6, 8 and 10.
    if (At == 8 || At == 13 || At == 18 || At == 23) At++;
    unsigned V = 0;
    for (int K = 0; K < 2; K++, At++) {
      char C = T[At];
      int D = (C >= '0' && C <= '9') ? C - '0' : (C >= 'a' && C <= 'f') ? C - 'a' + 10 : (C >= 'A' && C <= 'F') ? C - 'A' + 10 : -1;
      if (D < 0) return false;
      V = V * 16 + unsigned(D);
    }
    Bytes[N] = uint8_t(V);
  }
  // The first three groups are numbers written high digit first, so they are assembled by value;
  // the last eight bytes are stored in text order.
  G.Data1 = (uint32_t(Bytes[0]) << 24) | (uint32_t(Bytes[1]) << 16) | (uint32_t(Bytes[2]) << 8) | Bytes[3];
  G.Data2 = uint16_t((Bytes[4] << 8) | Bytes[5]);
  G.Data3 = uint16_t((Bytes[6] << 8) | Bytes[7]);
  std::memcpy(G.Data4, Bytes + 8, 8);
  return true;
}

}  // namespace varstore
}  // namespace host
