// Runtime services: variables (kept in memory, the non-volatile ones also
// in a file rewritten on every change) and time from the virtual clock.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/core/PlatformImpl.h"

namespace host {

namespace {

constexpr uint32_t kKnownAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kAppendWrite = 0x40;
constexpr size_t kMaxNameChars = 1024;
constexpr size_t kMaxVariableSize = 64 * 1024;     // name + data of one variable
constexpr size_t kMaxStoreSize = 4 * 1024 * 1024;  // all variables together
constexpr char kStoreMagic[8] = {'H', 'V', 'A', 'R', 'S', 'T', 'O', '1'};

// The name as text, or false when it has no terminator within bounds.
bool ReadName(const CHAR16 *Name, std::u16string &Out, size_t Limit = kMaxNameChars) {
  for (size_t N = 0; N <= Limit; N++) {
    if (Name[N] == 0) {
      Out.assign(Name, N);
      return true;
    }
  }
  return false;
}

VarRec *FindVar(Platform::Impl &I, const std::u16string &Name, const EFI_GUID &Guid) {
  for (auto &V : I.Variables)
    if (V.Name == Name && SameGuid(V.Guid, Guid)) return &V;
  return nullptr;
}

size_t StoreSize(const Platform::Impl &I) {
  size_t N = 0;
  for (auto &V : I.Variables) N += V.Name.size() * 2 + V.Data.size();
  return N;
}

bool Visible(const Platform::Impl &I, const VarRec &V) {
  return !I.Exited || (V.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

void Put32(std::vector<uint8_t> &B, uint32_t V) {
  for (int K = 0; K < 4; K++) B.push_back(uint8_t(V >> (8 * K)));
}

uint32_t Get32(const uint8_t *P) { return P[0] | (P[1] << 8) | (P[2] << 16) | (uint32_t(P[3]) << 24); }

// ---- Time ----

// Days from 1970-01-01 to the civil date, and back.
int64_t DaysFromCivil(int64_t Y, unsigned M, unsigned D) {
  Y -= M <= 2;
  const int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
  const unsigned Yoe = unsigned(Y - Era * 400);
  const unsigned Doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const unsigned Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
  return Era * 146097 + int64_t(Doe) - 719468;
}

void CivilFromDays(int64_t Z, int64_t &Y, unsigned &M, unsigned &D) {
  Z += 719468;
  const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const unsigned Doe = unsigned(Z - Era * 146097);
  const unsigned Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  Y = int64_t(Yoe) + Era * 400;
  const unsigned Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  const unsigned Mp = (5 * Doy + 2) / 153;
  D = Doy - (153 * Mp + 2) / 5 + 1;
  M = Mp < 10 ? Mp + 3 : Mp - 9;
  Y += M <= 2;
}

// The machine's clock starts at 2026-01-01 00:00:00 when the platform is made.
const int64_t kStartSeconds = DaysFromCivil(2026, 1, 1) * 86400;

bool ValidTime(const EFI_TIME &T) {
  static const unsigned Days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (T.Year < 1900 || T.Year > 9999 || T.Month < 1 || T.Month > 12 || T.Day < 1 || T.Day > Days[T.Month - 1] ||
      T.Hour > 23 || T.Minute > 59 || T.Second > 59 || T.Nanosecond > 999999999)
    return false;
  if (T.Month == 2 && T.Day == 29 && !((T.Year % 4 == 0 && T.Year % 100 != 0) || T.Year % 400 == 0)) return false;
  return T.TimeZone == EFI_UNSPECIFIED_TIMEZONE || (T.TimeZone >= -1440 && T.TimeZone <= 1440);
}

// ---- Runtime services ----

EFI_STATUS EFIAPI RtGetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  HOST_ENTER_RUNTIME("GetTime");
  if (Time == nullptr) return EFI_INVALID_PARAMETER;
  uint64_t Ticks = I.Now;
  int64_t Secs = kStartSeconds + I.TimeOffsetSeconds + int64_t(Ticks / 10000000);
  int64_t Days = Secs / 86400, Rem = Secs % 86400;
  if (Rem < 0) {
    Rem += 86400;
    Days--;
  }
  int64_t Y;
  unsigned M, D;
  CivilFromDays(Days, Y, M, D);
  *Time = {};
  Time->Year = UINT16(Y);
  Time->Month = UINT8(M);
  Time->Day = UINT8(D);
  Time->Hour = UINT8(Rem / 3600);
  Time->Minute = UINT8((Rem / 60) % 60);
  Time->Second = UINT8(Rem % 60);
  Time->Nanosecond = UINT32((Ticks % 10000000) * 100);
  Time->TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  Time->Daylight = 0;
  if (Capabilities != nullptr) *Capabilities = {10000000, 50000000, FALSE};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RtSetTime(EFI_TIME *Time) {
  HOST_ENTER_RUNTIME("SetTime");
  if (Time == nullptr || !ValidTime(*Time)) return EFI_INVALID_PARAMETER;
  int64_t Want = DaysFromCivil(Time->Year, Time->Month, Time->Day) * 86400 + Time->Hour * 3600 + Time->Minute * 60 +
                 Time->Second;
  I.TimeOffsetSeconds = Want - kStartSeconds - int64_t(I.Now / 10000000);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RtGetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtSetWakeupTime(BOOLEAN, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtSetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtConvertPointer(UINTN, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtUpdateCapsule(VOID **, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtQueryCapsule(VOID **, UINTN, UINT64 *, EFI_RESET_TYPE *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI RtGetNextHighMonotonicCount(UINT32 *High) {
  HOST_ENTER_RUNTIME("GetNextHighMonotonicCount");
  if (High == nullptr) return EFI_INVALID_PARAMETER;
  I.MonotonicCount = ((I.MonotonicCount >> 32) + 1) << 32;
  *High = UINT32(I.MonotonicCount >> 32);
  return EFI_SUCCESS;
}

VOID EFIAPI RtResetSystem(EFI_RESET_TYPE Type, EFI_STATUS, UINTN, VOID *) {
  auto &I = Cur();
  EFI_STATUS S;
  I.Enter(HOST_SITE("ResetSystem"), S, false);
  if (I.HarnessJump != nullptr) I.Self->JumpToHarness(0x5E5E0000u | Type);
  I.Self->RecordViolation("ResetSystem was called with no harness jump point to reset to");
}

EFI_STATUS EFIAPI RtGetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  HOST_ENTER_RUNTIME("GetVariable");
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string N;
  if (!ReadName(Name, N)) return EFI_NOT_FOUND;
  if (N.empty()) return EFI_NOT_FOUND;
  VarRec *V = FindVar(I, N, *Guid);
  if (V == nullptr || !Visible(I, *V)) return EFI_NOT_FOUND;
  if (*DataSize < V->Data.size()) {
    *DataSize = V->Data.size();
    if (Attributes != nullptr) *Attributes = V->Attributes;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr && !V->Data.empty()) return EFI_INVALID_PARAMETER;
  if (!V->Data.empty()) std::memcpy(Data, V->Data.data(), V->Data.size());
  *DataSize = V->Data.size();
  if (Attributes != nullptr) *Attributes = V->Attributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RtGetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) {
  HOST_ENTER_RUNTIME("GetNextVariableName");
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  // The caller's name must end within the buffer it says it has.
  std::u16string N;
  size_t Chars = *NameSize / sizeof(CHAR16);
  if (Chars == 0 || !ReadName(Name, N, std::min(Chars - 1, kMaxNameChars))) return EFI_INVALID_PARAMETER;
  size_t Next = 0;
  if (!N.empty()) {
    size_t K = 0;
    while (K < I.Variables.size() && !(I.Variables[K].Name == N && SameGuid(I.Variables[K].Guid, *Guid))) K++;
    if (K == I.Variables.size() || !Visible(I, I.Variables[K])) return EFI_INVALID_PARAMETER;
    Next = K + 1;
  }
  while (Next < I.Variables.size() && !Visible(I, I.Variables[Next])) Next++;
  if (Next >= I.Variables.size()) return EFI_NOT_FOUND;
  const VarRec &V = I.Variables[Next];
  UINTN Need = (V.Name.size() + 1) * sizeof(CHAR16);
  if (*NameSize < Need) {
    *NameSize = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Name, V.Name.c_str(), Need);
  *Guid = V.Guid;
  *NameSize = Need;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RtSetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, VOID *Data) {
  HOST_ENTER_RUNTIME("SetVariable");
  if (Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string N;
  if (!ReadName(Name, N) || N.empty()) return EFI_INVALID_PARAMETER;
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  if ((Attributes & ~(kKnownAttributes | kAppendWrite)) != 0) return EFI_INVALID_PARAMETER;
  bool Append = (Attributes & kAppendWrite) != 0;
  Attributes &= kKnownAttributes;
  if (Attributes != 0 && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) return EFI_INVALID_PARAMETER;
  if (I.Exited && Attributes != 0 && (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) return EFI_INVALID_PARAMETER;

  VarRec *V = FindVar(I, N, *Guid);
  if (V != nullptr && !Visible(I, *V)) return EFI_INVALID_PARAMETER;
  bool Delete = Attributes == 0 || (DataSize == 0 && !Append);
  bool Persist = (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 || (V != nullptr && (V->Attributes & EFI_VARIABLE_NON_VOLATILE) != 0);
  if (Delete) {
    if (V == nullptr) return EFI_NOT_FOUND;
    I.Variables.erase(I.Variables.begin() + (V - I.Variables.data()));
  } else {
    if (V != nullptr && V->Attributes != Attributes) return EFI_INVALID_PARAMETER;
    if (Append && DataSize == 0) return EFI_SUCCESS;
    size_t Old = V != nullptr ? V->Data.size() : 0;
    size_t NewSize = Append ? Old + DataSize : DataSize;
    if (N.size() * 2 + NewSize > kMaxVariableSize) return EFI_OUT_OF_RESOURCES;
    if (StoreSize(I) - (V != nullptr ? Old + N.size() * 2 : 0) + N.size() * 2 + NewSize > kMaxStoreSize)
      return EFI_OUT_OF_RESOURCES;
    auto *B = static_cast<const uint8_t *>(Data);
    if (V == nullptr) {
      I.Variables.push_back({*Guid, N, Attributes, {}});
      V = &I.Variables.back();
    }
    if (!Append) V->Data.clear();
    V->Data.insert(V->Data.end(), B, B + DataSize);
  }
  if (Persist) I.SaveVariables();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RtQueryVariableInfo(UINT32 Attributes, UINT64 *MaxStorage, UINT64 *Remaining, UINT64 *MaxSize) {
  HOST_ENTER_RUNTIME("QueryVariableInfo");
  if (MaxStorage == nullptr || Remaining == nullptr || MaxSize == nullptr) return EFI_INVALID_PARAMETER;
  if (Attributes == 0 || (Attributes & ~kKnownAttributes) != 0) return EFI_INVALID_PARAMETER;
  *MaxStorage = kMaxStoreSize;
  *Remaining = kMaxStoreSize - StoreSize(I);
  *MaxSize = kMaxVariableSize;
  return EFI_SUCCESS;
}

}  // namespace

void Platform::Impl::InitRuntime() {
  Rt.GetTime = RtGetTime;
  Rt.SetTime = RtSetTime;
  Rt.GetWakeupTime = RtGetWakeupTime;
  Rt.SetWakeupTime = RtSetWakeupTime;
  Rt.SetVirtualAddressMap = RtSetVirtualAddressMap;
  Rt.ConvertPointer = RtConvertPointer;
  Rt.GetVariable = RtGetVariable;
  Rt.GetNextVariableName = RtGetNextVariableName;
  Rt.SetVariable = RtSetVariable;
  Rt.GetNextHighMonotonicCount = RtGetNextHighMonotonicCount;
  Rt.ResetSystem = RtResetSystem;
  Rt.UpdateCapsule = RtUpdateCapsule;
  Rt.QueryCapsuleCapabilities = RtQueryCapsule;
  Rt.QueryVariableInfo = RtQueryVariableInfo;
  RefreshTables();
  LoadVariables();
}

// File layout (little endian): magic, record count, then per record the
// vendor GUID, attributes, name length in characters, data length, the
// name (UTF-16, no terminator) and the data; a CRC32 of everything before
// it closes the file.
void Platform::Impl::SaveVariables() {
  if (Config.VariableFile.empty()) return;
  std::vector<uint8_t> B(kStoreMagic, kStoreMagic + sizeof kStoreMagic);
  uint32_t Count = 0;
  for (auto &V : Variables) Count += (V.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  Put32(B, Count);
  for (auto &V : Variables) {
    if ((V.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) continue;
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
  std::string Temp = Config.VariableFile + ".new";
  {
    std::ofstream Out(Temp, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char *>(B.data()), std::streamsize(B.size()));
    if (!Out) {
      VariableError = "cannot write the variable store " + Temp;
      std::fprintf(stderr, "host platform: %s\n", VariableError.c_str());
      return;
    }
  }
  if (std::rename(Temp.c_str(), Config.VariableFile.c_str()) != 0) {
    VariableError = "cannot replace the variable store " + Config.VariableFile;
    std::fprintf(stderr, "host platform: %s\n", VariableError.c_str());
  }
}

void Platform::Impl::LoadVariables() {
  Variables.clear();
  VariableError.clear();
  if (Config.VariableFile.empty()) return;
  std::ifstream In(Config.VariableFile, std::ios::binary);
  if (!In) return;  // no store yet: a first boot
  std::vector<uint8_t> B((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  auto Fail = [&](const std::string &Why) {
    Variables.clear();
    VariableError = "variable store " + Config.VariableFile + " is corrupt (" + Why + "); starting with no variables";
    std::fprintf(stderr, "host platform: %s\n", VariableError.c_str());
  };
  if (B.size() > kMaxStoreSize * 2 + 4096) return Fail("too large");
  if (B.size() < sizeof kStoreMagic + 8 || std::memcmp(B.data(), kStoreMagic, sizeof kStoreMagic) != 0)
    return Fail("bad header");
  size_t End = B.size() - 4;
  if (Crc32(B.data(), End) != Get32(B.data() + End)) return Fail("checksum mismatch");
  size_t Off = sizeof kStoreMagic;
  uint32_t Count = Get32(B.data() + Off);
  Off += 4;
  for (uint32_t K = 0; K < Count; K++) {
    if (End - Off < sizeof(EFI_GUID) + 12) return Fail("truncated record");
    VarRec V;
    std::memcpy(&V.Guid, B.data() + Off, sizeof(EFI_GUID));
    Off += sizeof(EFI_GUID);
    V.Attributes = Get32(B.data() + Off);
    uint32_t NameChars = Get32(B.data() + Off + 4), DataLen = Get32(B.data() + Off + 8);
    Off += 12;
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
    if (FindVar(*this, V.Name, V.Guid) != nullptr) return Fail("duplicate variable");
    Variables.push_back(std::move(V));
  }
  if (Off != End) return Fail("trailing bytes");
}

std::string Platform::VariableStoreError() const { return I->VariableError; }

}  // namespace host
