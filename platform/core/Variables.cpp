// Runtime services: variables (kept in memory, the non-volatile ones also
// in a file rewritten on every change) and time from the virtual clock.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/core/PlatformImpl.h"

namespace host {

namespace {

using varstore::kKnownAttributes;
using varstore::kMaxNameChars;
using varstore::kMaxStoreSize;
using varstore::kMaxVariableSize;
// A request to SetVariable, not a property of the variable: it is masked off before attributes are
// compared or stored.
constexpr uint32_t kAppendWrite = 0x40;

// The name as text, or false when it has no terminator within bounds.
bool ReadName(const CHAR16 *Name, std::u16string &Out, size_t Limit = kMaxNameChars) {
  // Limit counts the units before the terminator, so up to Limit + 1 are read: a name of 1024
  // units passes when the next unit is zero.
  for (size_t N = 0; N <= Limit; N++) {
    if (Name[N] == 0) {
      Out.assign(Name, N);
      return true;
    }
  }
  return false;
}

// The pointer leads into the vector itself, so adding or erasing a variable makes it invalid.
VarRec *FindVar(Platform::Impl &I, const std::u16string &Name, const EFI_GUID &Guid) {
  for (auto &V : I.Variables)
    if (V.Name == Name && SameGuid(V.Guid, Guid)) return &V;
  return nullptr;
}

// Two bytes per name unit without the terminator, the same sum Decode holds to kMaxStoreSize.
// Volatile variables count too. "Boot0001" with 10 bytes of data adds 26.
size_t StoreSize(const Platform::Impl &I) {
  size_t N = 0;
  for (auto &V : I.Variables) N += V.Name.size() * 2 + V.Data.size();
  return N;
}

// After ExitBootServices, variables without runtime access stay in the list but the services treat
// them as absent.
bool Visible(const Platform::Impl &I, const VarRec &V) {
  return !I.Exited || (V.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

// ---- Time ----

// Days from 1970-01-01 to the civil date, and back.
int64_t DaysFromCivil(int64_t Y, unsigned M, unsigned D) {
  // Years are counted from March, so the leap day comes last and January and February belong to
  // the year before. 1970-01-01 becomes day 306 of 1969: era 4, day 135080 of the era, and 4 *
  // 146097 + 135080 - 719468 = 0.
  Y -= M <= 2;
  // Division rounds toward zero, so negative years are shifted by 399 to round down and keep Yoe
  // within 0 to 399.
  const int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
  const unsigned Yoe = unsigned(Y - Era * 400);
  // The days before a month, with March as 0: April gives (153 + 2) / 5 = 31 and May gives (306 +
  // 2) / 5 = 61.
  const unsigned Doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const unsigned Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
  return Era * 146097 + int64_t(Doe) - 719468;
}

void CivilFromDays(int64_t Z, int64_t &Y, unsigned &M, unsigned &D) {
  Z += 719468;
  const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const unsigned Doe = unsigned(Z - Era * 146097);
  // Takes the leap days out before dividing by 365, so the last day of an era stays in its year:
  // 146096 - 100 + 4 - 1 = 145999, which gives 399 and not 400.
  const unsigned Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  Y = int64_t(Yoe) + Era * 400;
  const unsigned Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  const unsigned Mp = (5 * Doy + 2) / 153;
  D = Doy - (153 * Mp + 2) / 5 + 1;
  // Mp counts from March, so 10 and 11 are January and February, for which the next line moves on
  // to the following calendar year.
  M = Mp < 10 ? Mp + 3 : Mp - 9;
  Y += M <= 2;
}

// The machine's clock starts at 2026-01-01 00:00:00 when the platform is made.
const int64_t kStartSeconds = DaysFromCivil(2026, 1, 1) * 86400;

bool ValidTime(const EFI_TIME &T) {
  // February has 29 days here, and the leap year test below refuses the 29th in other years: 2000
  // passes, 1900 does not. The month is range-checked before it indexes the table.
  static const unsigned Days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (T.Year < 1900 || T.Year > 9999 || T.Month < 1 || T.Month > 12 || T.Day < 1 || T.Day > Days[T.Month - 1] ||
      T.Hour > 23 || T.Minute > 59 || T.Second > 59 || T.Nanosecond > 999999999)
    return false;
  if (T.Month == 2 && T.Day == 29 && !((T.Year % 4 == 0 && T.Year % 100 != 0) || T.Year % 400 == 0)) return false;
  return T.TimeZone == EFI_UNSPECIFIED_TIMEZONE || (T.TimeZone >= -1440 && T.TimeZone <= 1440);
}

// ---- Runtime services ----

// The machine's clock in seconds since 1970 (what GetTime reports).
int64_t ClockSeconds(const Platform::Impl &I) { return kStartSeconds + I.TimeOffsetSeconds + int64_t(I.Now / 10000000); }

EFI_STATUS EFIAPI RtGetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  HOST_ENTER_RUNTIME("GetTime");
  if (Time == nullptr) return EFI_INVALID_PARAMETER;
  uint64_t Ticks = I.Now;
  int64_t Secs = ClockSeconds(I);
  int64_t Days = Secs / 86400, Rem = Secs % 86400;
  // SetTime accepts years from 1900, so the clock can be negative. One second before 1970 gives
  // day 0 and remainder -1, which becomes day -1 and 86399, or 1969-12-31 23:59:59.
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
  // Now counts 100 ns ticks, 10000000 to the second; what is left below a whole second becomes
  // nanoseconds.
  Time->Nanosecond = UINT32((Ticks % 10000000) * 100);
  Time->TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  Time->Daylight = 0;
  // The resolution matches the tick rate. The last field is FALSE because SetTime moves the clock
  // by whole seconds and leaves the fraction running.
  if (Capabilities != nullptr) *Capabilities = {10000000, 50000000, FALSE};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RtSetTime(EFI_TIME *Time) {
  HOST_ENTER_RUNTIME("SetTime");
  if (Time == nullptr || !ValidTime(*Time)) return EFI_INVALID_PARAMETER;
  int64_t Want = DaysFromCivil(Time->Year, Time->Month, Time->Day) * 86400 + Time->Hour * 3600 + Time->Minute * 60 +
                 Time->Second;
  // Solves ClockSeconds for the offset, leaving the virtual clock alone. With Now at 5 seconds,
  // setting 01:00:00 on the start day stores 3600 - 5 = 3595.
  I.TimeOffsetSeconds = Want - kStartSeconds - int64_t(I.Now / 10000000);
  return EFI_SUCCESS;
}

// This and the next five services are fixed answers that read none of their arguments.
EFI_STATUS EFIAPI RtGetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtSetWakeupTime(BOOLEAN, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtSetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtConvertPointer(UINTN, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtUpdateCapsule(VOID **, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtQueryCapsule(VOID **, UINTN, UINT64 *, EFI_RESET_TYPE *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI RtGetNextHighMonotonicCount(UINT32 *High) {
  HOST_ENTER_RUNTIME("GetNextHighMonotonicCount");
  if (High == nullptr) return EFI_INVALID_PARAMETER;
  // Raises the high half by one and clears the low half: 0x100000005 becomes 0x200000000, and High
  // receives 2.
  I.MonotonicCount = ((I.MonotonicCount >> 32) + 1) << 32;
  *High = UINT32(I.MonotonicCount >> 32);
  return EFI_SUCCESS;
}

VOID EFIAPI RtResetSystem(EFI_RESET_TYPE Type, EFI_STATUS, UINTN, VOID *) {
  auto &I = Cur();
  EFI_STATUS S;
  I.Enter(HOST_SITE("ResetSystem"), S, false);
  // The harness receives the reset type in the low bits of the code, so a warm reset (1) arrives
  // as 0x5E5E0001.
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
  // Tested before the null check on Data, so a caller can ask for the size with a zero size and no
  // buffer. Size and attributes are filled in on this path too.
  if (*DataSize < V->Data.size()) {
    *DataSize = V->Data.size();
    if (Attributes != nullptr) *Attributes = V->Attributes;
    return EFI_BUFFER_TOO_SMALL;
  }
  // A variable without data needs no buffer. SetVariable does not create one, but a store file may
  // hold it.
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
  // One unit is kept for the terminator, so the search stays inside the buffer size the caller
  // gave.
  if (Chars == 0 || !ReadName(Name, N, std::min(Chars - 1, kMaxNameChars))) return EFI_INVALID_PARAMETER;
  size_t Next = 0;
  // An empty name starts the walk at the first variable; otherwise it continues after the given
  // one, in list order.
  if (!N.empty()) {
    size_t K = 0;
    while (K < I.Variables.size() && !(I.Variables[K].Name == N && SameGuid(I.Variables[K].Guid, *Guid))) K++;
    // The name passed in must still exist, so deleting the variable just returned breaks the walk,
    // and the caller has to start over.
    if (K == I.Variables.size() || !Visible(I, I.Variables[K])) return EFI_INVALID_PARAMETER;
    Next = K + 1;
  }
  while (Next < I.Variables.size() && !Visible(I, I.Variables[Next])) Next++;
  if (Next >= I.Variables.size()) return EFI_NOT_FOUND;
  const VarRec &V = I.Variables[Next];
  UINTN Need = (V.Name.size() + 1) * sizeof(CHAR16);
  // Name and Guid are left as they were, so the caller can repeat the call with a larger buffer
  // and lose no place. "Boot0001" needs (8 + 1) * 2 = 18 bytes.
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
  // Attributes of zero pass both checks, since they mean a delete.
  if (I.Exited && Attributes != 0 && (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) return EFI_INVALID_PARAMETER;

  VarRec *V = FindVar(I, N, *Guid);
  // A hidden variable still holds its name, so after ExitBootServices it can be neither replaced
  // nor deleted.
  if (V != nullptr && !Visible(I, *V)) return EFI_INVALID_PARAMETER;
  // An append without data is no delete; it returns success further down and changes nothing.
  bool Delete = Attributes == 0 || (DataSize == 0 && !Append);
  // Worked out before the erase, while V is still valid. The old attributes matter because a
  // delete may pass zero, and the file must still lose the variable.
  bool Persist = (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 || (V != nullptr && (V->Attributes & EFI_VARIABLE_NON_VOLATILE) != 0);
  if (Delete) {
    if (V == nullptr) return EFI_NOT_FOUND;
    I.Variables.erase(I.Variables.begin() + (V - I.Variables.data()));
  } else {
    // Attributes are fixed when a variable is created; changing them takes a delete and a new
    // write.
    if (V != nullptr && V->Attributes != Attributes) return EFI_INVALID_PARAMETER;
    if (Append && DataSize == 0) return EFI_SUCCESS;
    size_t Old = V != nullptr ? V->Data.size() : 0;
    size_t NewSize = Append ? Old + DataSize : DataSize;
    if (N.size() * 2 + NewSize > kMaxVariableSize) return EFI_OUT_OF_RESOURCES;
    // The replaced record comes out of the sum before the new one goes in. With 100 bytes in use,
    // a 4-unit name and data going from 10 to 30 bytes, that is 100 - 18 + 8 + 30 = 120.
    if (StoreSize(I) - (V != nullptr ? Old + N.size() * 2 : 0) + N.size() * 2 + NewSize > kMaxStoreSize)
      return EFI_OUT_OF_RESOURCES;
    auto *B = static_cast<const uint8_t *>(Data);
    if (V == nullptr) {
      I.Variables.push_back({*Guid, N, Attributes, {}});
      // Taken again after the insertion, because V was null and growth may have moved the
      // elements.
      V = &I.Variables.back();
    }
    if (!Append) V->Data.clear();
    V->Data.insert(V->Data.end(), B, B + DataSize);
  }
  // A failed save does not change the status returned; it shows through VariableStoreError
  // instead.
  if (Persist) I.SaveVariables();
  return EFI_SUCCESS;
}

// Attributes are only checked: one pool serves volatile and non-volatile variables alike. The
// subtraction cannot go below zero, since Decode and SetVariable both hold the total to
// kMaxStoreSize.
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

// LoadVariables resets the list, the error and the blocked flag, so another call drops the
// variables in memory and starts again from the file.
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

// The non-volatile variables go to the store file (VariableStore.h) on
// every change. A failure is recorded, once, for the runner to report; the
// variables stay in memory and the next change tries again.
void Platform::Impl::SaveVariables() {
  if (Config.VariableFile.empty() || VariableStoreBlocked) return;
  std::vector<varstore::Record> Kept;
  for (auto &V : Variables)
    if ((V.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) Kept.push_back(V);
  std::string Why;
  if (!varstore::WriteFile(Config.VariableFile, varstore::Encode(Kept), Why)) {
    if (VariableError.empty()) VariableError = Why;
  } else if (VariableError.rfind("cannot ", 0) == 0) {
    // WriteFile's reasons begin with "cannot ", so a good write clears only those; the report of a
    // corrupt store begins differently and stays.
    VariableError.clear();  // written after all
  }
}

// A store that cannot be read as one is set aside (FILE.bad) so that the
// first write does not destroy it, and the machine starts with no
// variables; one that cannot be opened or read at all (a folder, no
// permission, a read error, a size no store has) is left alone, reported,
// and never written over: the variables of this run stay in memory.
void Platform::Impl::LoadVariables() {
  Variables.clear();
  VariableError.clear();
  VariableStoreBlocked = false;
  if (Config.VariableFile.empty()) return;
  std::string Why;
  std::vector<uint8_t> Bytes;
  // Reads and decodes in two steps instead of calling Load, because an unreadable file and a
  // corrupt one are handled differently here.
  switch (varstore::ReadFile(Config.VariableFile, Bytes, Why)) {
    case varstore::ReadResult::Missing:
      return;  // no store yet: a first boot
    case varstore::ReadResult::Failed:
      VariableError = Why;
      // From here on SaveVariables returns at once, which is what protects the existing file.
      VariableStoreBlocked = true;
      return;
    case varstore::ReadResult::Ok:
      break;
  }
  // Decodes straight into Variables, so the file's order becomes the order GetNextVariableName
  // walks. On failure the list is left empty.
  if (!varstore::Decode(Bytes, Variables, Why)) {
    std::string Aside = varstore::SetAside(Config.VariableFile);
    VariableError = "variable store " + Config.VariableFile + " is corrupt (" + Why + "); " +
                    (Aside.empty() ? std::string("it could not be set aside; ") : "kept as " + Aside + "; ") +
                    "starting with no variables";
  }
}

std::string Platform::VariableStoreError() const { return I->VariableError; }

// A clock set before 1970 reads as 0. Ten ticks make a microsecond, so a remainder of 2345678
// ticks adds 234567.
uint64_t Platform::ClockMicroseconds() const {
  int64_t Seconds = ClockSeconds(*I);
  return Seconds < 0 ? 0 : uint64_t(Seconds) * 1000000 + (I->Now % 10000000) / 10;
}

}  // namespace host
