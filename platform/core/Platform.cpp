// The platform object: tables (with one boot services copy per image
// slot), console, configuration tables, HOB list, DXE services, faults and
// checks, and the small boot services (CRC, stall, watchdog, counters).
#include "platform/core/PlatformImpl.h"

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>
#include <thread>
#include <utility>

#include "lib/uefi/Pi/Hob.h"

namespace host {

// Runs the shared state of one simulated UEFI machine and the services simple enough to need no
// module of their own. Firmware calls enter through the function pointers of a per-slot table,
// pass a thunk that holds the slot number for the length of the call, and reach a service that
// finds the running platform through Cur(). Most services first go through Enter, which counts the
// call and may refuse it. The constructor must set the current platform before anything else,
// since the callbacks have no other way to it; the destructor gathers its report before it frees
// anything. Whatever changes a published table must reseal its checksum, which RefreshTables does
// for the system and runtime tables.
size_t gCallerSlot = 0;

namespace {
Platform *gCurrent = nullptr;
// Kept outside the platform object so that the report can still be read after the destructor has
// run.
std::vector<std::string> gLastShutdown;
}  // namespace

// Table functions get no context argument that leads to the platform, so they look it up here.
// With no platform there is nothing to return a reference to, hence the abort instead of an error
// status.
Platform::Impl &Cur() {
  if (gCurrent == nullptr) {
    std::fprintf(stderr, "host platform: a firmware service was called with no platform running\n");
    std::abort();
  }
  return gCurrent->Internals();
}

// Byte order in memory, not the numeric order of the GUID's fields. That is enough for a
// consistent ordering, as an ordered container needs, but it should not be used to sort GUIDs for
// display.
bool operator<(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) < 0; }
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

std::string GuidText(const EFI_GUID &G) {
  // The text is 36 characters (8-4-4-4-12 with four dashes) plus the terminator, so 40 bytes hold
  // it.
  char B[40];
  std::snprintf(B, sizeof B, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3, G.Data4[0],
                G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return B;
}

std::string Hex(uint64_t Value) {
  // The longest result is "0x", 16 digits and the terminator: 19 bytes.
  char B[24];
  std::snprintf(B, sizeof B, "0x%llx", static_cast<unsigned long long>(Value));
  return B;
}

// Standard reflected CRC-32, the one UEFI table headers use: the ASCII text "123456789" gives
// 0xCBF43926. A size of 0 gives 0, because the initial value and the final inversion cancel out.
uint32_t Crc32(const void *Data, size_t Size) {
  static const auto Table = [] {
    std::array<uint32_t, 256> T{};
    for (uint32_t I = 0; I < 256; I++) {
      uint32_t C = I;
      for (int K = 0; K < 8; K++) C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
      T[I] = C;
    }
    return T;
  }();
  uint32_t C = 0xFFFFFFFFu;
  auto *P = static_cast<const uint8_t *>(Data);
  for (size_t I = 0; I < Size; I++) C = Table[(C ^ P[I]) & 0xFF] ^ (C >> 8);
  return C ^ 0xFFFFFFFFu;
}

// Walks the nodes and returns the total size in bytes, including the end node. A result of 0 means
// a null path, a malformed node, or no end node within Limit bytes, so callers can treat 0 as "not
// a usable path".
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Limit) {
  if (Path == nullptr) return 0;
  auto *P = reinterpret_cast<const uint8_t *>(Path);
  size_t Off = 0;
  // A node header is 4 bytes (type, subtype, 16-bit length), so it is read only if all four lie
  // within Limit.
  while (Off + 4 <= Limit) {
    // The length is little-endian and may sit at an odd address, so it is put together from bytes:
    // 0x04 0x01 means 0x0104, 260 bytes.
    size_t Len = P[Off + 2] | (size_t(P[Off + 3]) << 8);
    // A length below 4 could not cover the node's own header, and a length of 0 would keep the
    // loop on the same node forever.
    if (Len < 4 || Off + Len > Limit) return 0;
    // Only the end-entire subtype stops the walk. An end-of-instance node is stepped over like any
    // other, so a multi-instance path is measured as a whole.
    if (P[Off] == END_DEVICE_PATH_TYPE && P[Off + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return Off + Len;
    Off += Len;
  }
  return 0;
}

// ---- Text conversion ----

std::string ToUtf8(const std::u16string &Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (size_t I = 0; I < Text.size(); I++) {
    uint32_t C = Text[I];
    // A high surrogate counts as half of a pair only if a low one follows. 0xD83D 0xDE00 becomes
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F 98 80. The extra I++ skips
    // the second half.
    if (C >= 0xD800 && C <= 0xDBFF && I + 1 < Text.size() && Text[I + 1] >= 0xDC00 && Text[I + 1] <= 0xDFFF) {
      C = 0x10000 + ((C - 0xD800) << 10) + (Text[I + 1] - 0xDC00);
      I++;
    } else if (C >= 0xD800 && C <= 0xDFFF) {
      // An unpaired surrogate has no valid UTF-8 form, so the replacement character takes its
      // place and the output stays well-formed.
      C = 0xFFFD;
    }
    if (C < 0x80) {
      Out += char(C);
    } else if (C < 0x800) {
      Out += char(0xC0 | (C >> 6));
      Out += char(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
      Out += char(0xE0 | (C >> 12));
      Out += char(0x80 | ((C >> 6) & 0x3F));
      Out += char(0x80 | (C & 0x3F));
    } else {
      Out += char(0xF0 | (C >> 18));
      Out += char(0x80 | ((C >> 12) & 0x3F));
      Out += char(0x80 | ((C >> 6) & 0x3F));
      Out += char(0x80 | (C & 0x3F));
    }
  }
  return Out;
}

std::string ToUtf8(const CHAR16 *Text) {
  // Null gives an empty string. Other input must be zero-terminated, as the scan below has no
  // upper bound; console strings from firmware go through ReadConsoleString instead.
  if (Text == nullptr) return {};
  size_t N = 0;
  while (Text[N] != 0) N++;
  return ToUtf8(std::u16string(Text, N));
}

std::u16string ToUtf16(const std::string &Text) {
  std::u16string Out;
  size_t I = 0;
  // True if byte K exists and has the form 10xxxxxx. The bounds test comes first, so a sequence
  // cut off at the end of the text fails here and is not read past the end.
  auto Cont = [&](size_t K) { return K < Text.size() && (uint8_t(Text[K]) & 0xC0) == 0x80; };
  while (I < Text.size()) {
    uint8_t B = uint8_t(Text[I]);
    // These defaults stand when no branch below matches: a bad byte yields one replacement
    // character and only that byte is consumed. The bytes E2 41 therefore become U+FFFD followed
    // by "A", and decoding picks up again at once.
    uint32_t C = 0xFFFD;
    size_t Len = 1;
    if (B < 0x80) {
      C = B;
    } else if ((B & 0xE0) == 0xC0 && Cont(I + 1)) {
      C = ((B & 0x1F) << 6) | (uint8_t(Text[I + 1]) & 0x3F);
      Len = 2;
    } else if ((B & 0xF0) == 0xE0 && Cont(I + 1) && Cont(I + 2)) {
      C = ((B & 0x0F) << 12) | ((uint8_t(Text[I + 1]) & 0x3F) << 6) | (uint8_t(Text[I + 2]) & 0x3F);
      Len = 3;
    } else if ((B & 0xF8) == 0xF0 && Cont(I + 1) && Cont(I + 2) && Cont(I + 3)) {
      C = ((B & 0x07) << 18) | ((uint8_t(Text[I + 1]) & 0x3F) << 12) | ((uint8_t(Text[I + 2]) & 0x3F) << 6) |
          (uint8_t(Text[I + 3]) & 0x3F);
      Len = 4;
    }
    I += Len;
    // Values above the 16-bit range need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
    // splits into 0xD800 + 0x3D and 0xDC00 + 0x200.
    if (C >= 0x10000 && C <= 0x10FFFF) {
      C -= 0x10000;
      Out += char16_t(0xD800 + (C >> 10));
      Out += char16_t(0xDC00 + (C & 0x3FF));
    } else {
      // Four-byte input can encode values past the Unicode limit, for example F4 90 80 80 is
      // 0x110000; these become the replacement character.
      Out += char16_t(C > 0x10FFFF ? 0xFFFD : C);
    }
  }
  return Out;
}

// ---- Slot thunks ----

namespace {

template <size_t Slot, auto Fn>
struct Thunk;
// Takes the return and argument types from the service's function pointer, so each slot and
// service pair gets its own plain function with the exact signature of the table member. The slot
// number is part of the function's type, which is how a call reveals whose table it came through.
template <size_t Slot, typename R, typename... A, R(EFIAPI *Fn)(A...)>
struct Thunk<Slot, Fn> {
  static R EFIAPI Call(A... Args) {
    CallerScope S(Slot);
    return Fn(Args...);
  }
};

// A variadic call cannot be passed on by the general thunk, which needs a fixed argument list.
// This one turns the arguments into a va_list for a service function that takes one. The status is
// kept in a local so that va_end runs before the return.
template <size_t Slot>
EFI_STATUS EFIAPI InstallMultipleThunk(EFI_HANDLE *Handle, ...) {
  CallerScope S(Slot);
  va_list Args;
  va_start(Args, Handle);
  EFI_STATUS Status = svc::InstallMultipleV(Handle, Args);
  va_end(Args);
  return Status;
}

template <size_t Slot>
EFI_STATUS EFIAPI UninstallMultipleThunk(EFI_HANDLE Handle, ...) {
  CallerScope S(Slot);
  va_list Args;
  va_start(Args, Handle);
  EFI_STATUS Status = svc::UninstallMultipleV(Handle, Args);
  va_end(Args);
  return Status;
}

// Fills one slot's table with that slot's thunks. The header is left zero here; FillBootServices
// completes it, since the checksum has to cover the finished table. A new boot service must be
// added here as well, or its pointer stays null.
template <size_t S>
constexpr EFI_BOOT_SERVICES MakeBootServices() {
  EFI_BOOT_SERVICES B{};
  B.RaiseTPL = Thunk<S, &svc::RaiseTPL>::Call;
  B.RestoreTPL = Thunk<S, &svc::RestoreTPL>::Call;
  B.AllocatePages = Thunk<S, &svc::AllocatePages>::Call;
  B.FreePages = Thunk<S, &svc::FreePages>::Call;
  B.GetMemoryMap = Thunk<S, &svc::GetMemoryMap>::Call;
  B.AllocatePool = Thunk<S, &svc::AllocatePool>::Call;
  B.FreePool = Thunk<S, &svc::FreePool>::Call;
  B.CreateEvent = Thunk<S, &svc::CreateEvent>::Call;
  B.SetTimer = Thunk<S, &svc::SetTimer>::Call;
  B.WaitForEvent = Thunk<S, &svc::WaitForEvent>::Call;
  B.SignalEvent = Thunk<S, &svc::SignalEvent>::Call;
  B.CloseEvent = Thunk<S, &svc::CloseEvent>::Call;
  B.CheckEvent = Thunk<S, &svc::CheckEvent>::Call;
  B.InstallProtocolInterface = Thunk<S, &svc::InstallProtocolInterface>::Call;
  B.ReinstallProtocolInterface = Thunk<S, &svc::ReinstallProtocolInterface>::Call;
  B.UninstallProtocolInterface = Thunk<S, &svc::UninstallProtocolInterface>::Call;
  B.HandleProtocol = Thunk<S, &svc::HandleProtocol>::Call;
  B.Reserved = nullptr;
  B.RegisterProtocolNotify = Thunk<S, &svc::RegisterProtocolNotify>::Call;
  B.LocateHandle = Thunk<S, &svc::LocateHandle>::Call;
  B.LocateDevicePath = Thunk<S, &svc::LocateDevicePath>::Call;
  B.InstallConfigurationTable = Thunk<S, &svc::InstallConfigurationTable>::Call;
  B.LoadImage = Thunk<S, &svc::LoadImage>::Call;
  B.StartImage = Thunk<S, &svc::StartImage>::Call;
  B.Exit = Thunk<S, &svc::Exit>::Call;
  B.UnloadImage = Thunk<S, &svc::UnloadImage>::Call;
  B.ExitBootServices = Thunk<S, &svc::ExitBootServices>::Call;
  B.GetNextMonotonicCount = Thunk<S, &svc::GetNextMonotonicCount>::Call;
  B.Stall = Thunk<S, &svc::Stall>::Call;
  B.SetWatchdogTimer = Thunk<S, &svc::SetWatchdogTimer>::Call;
  B.ConnectController = Thunk<S, &svc::ConnectController>::Call;
  B.DisconnectController = Thunk<S, &svc::DisconnectController>::Call;
  B.OpenProtocol = Thunk<S, &svc::OpenProtocol>::Call;
  B.CloseProtocol = Thunk<S, &svc::CloseProtocol>::Call;
  B.OpenProtocolInformation = Thunk<S, &svc::OpenProtocolInformation>::Call;
  B.ProtocolsPerHandle = Thunk<S, &svc::ProtocolsPerHandle>::Call;
  B.LocateHandleBuffer = Thunk<S, &svc::LocateHandleBuffer>::Call;
  B.LocateProtocol = Thunk<S, &svc::LocateProtocol>::Call;
  B.InstallMultipleProtocolInterfaces = InstallMultipleThunk<S>;
  B.UninstallMultipleProtocolInterfaces = UninstallMultipleThunk<S>;
  B.CalculateCrc32 = Thunk<S, &svc::CalculateCrc32>::Call;
  B.CopyMem = Thunk<S, &svc::CopyMem>::Call;
  B.SetMem = Thunk<S, &svc::SetMem>::Call;
  B.CreateEventEx = Thunk<S, &svc::CreateEventEx>::Call;
  return B;
}

template <size_t... S>
constexpr std::array<EFI_BOOT_SERVICES, sizeof...(S)> MakeAllBootServices(std::index_sequence<S...>) {
  return {MakeBootServices<S>()...};
}

// Computed at compile time, one table per slot, and used as read-only templates from which each
// platform's own copies are made.
constexpr std::array<EFI_BOOT_SERVICES, kImageSlots> kSlotTables =
    MakeAllBootServices(std::make_index_sequence<kImageSlots>());

// The checksum is defined over the table with its own CRC field set to zero, so the field must be
// cleared before the sum is taken. Any later write to the table makes the stored value stale until
// it is sealed again.
void SealHeader(EFI_TABLE_HEADER &Hdr, void *Table, size_t Size) {
  Hdr.CRC32 = 0;
  Hdr.CRC32 = Crc32(Table, Size);
}

}  // namespace

// Slot must be below kImageSlots, as it is used directly as an index. The seal comes last because
// the header fields set before it are part of the sum.
void FillBootServices(EFI_BOOT_SERVICES &Bs, size_t Slot) {
  Bs = kSlotTables[Slot];
  Bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  Bs.Hdr.Revision = EFI_SPECIFICATION_VERSION;
  Bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  SealHeader(Bs.Hdr, &Bs, sizeof Bs);
}

// ---- Console ----

namespace {

void AppendConsole(Platform::Impl &I, const std::u16string &Text) {
  std::string U = ToUtf8(Text);
  I.Console += U;
  // The cursor is tracked in UTF-16 units, not in the UTF-8 bytes that are stored. A newline moves
  // only the row; the column goes back to 0 only on a carriage return, so "ab\n" leaves column 2
  // and "ab\r\n" leaves column 0.
  for (char16_t C : Text) {
    if (C == u'\r') I.ConOutMode.CursorColumn = 0;
    else if (C == u'\n') I.ConOutMode.CursorRow++;
    else if (C == u'\b') { if (I.ConOutMode.CursorColumn > 0) I.ConOutMode.CursorColumn--; }
    else I.ConOutMode.CursorColumn++;
  }
  if (I.Config.EchoConsole) {
    // Written by length, and flushed at once so that the output shows up in step with the
    // firmware's progress.
    std::fwrite(U.data(), 1, U.size(), stdout);
    std::fflush(stdout);
  }
}

// Text of a console string; bounded so that a missing terminator cannot run on.
bool ReadConsoleString(const CHAR16 *S, std::u16string &Out) {
  // The limit includes the terminator, so the longest accepted text is 1,048,575 units. On failure
  // Out is left as it was.
  constexpr size_t kMax = 1 << 20;
  for (size_t N = 0; N < kMax; N++) {
    if (S[N] == 0) {
      Out.assign(S, N);
      return true;
    }
  }
  return false;
}

EFI_STATUS EFIAPI ConReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto &I = Cur();
  I.ConOutMode.CursorColumn = I.ConOutMode.CursorRow = 0;
  I.ConOutMode.Attribute = 0x07;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  if (This == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string Text;
  if (!ReadConsoleString(String, Text)) return EFI_INVALID_PARAMETER;
  AppendConsole(Cur(), Text);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  if (This == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode, UINTN *Columns, UINTN *Rows) {
  if (This == nullptr || Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  // Mode 0 is the one text mode offered. Its 80 by 25 size is repeated as the bounds check in
  // ConSetCursor, so the two must change together.
  if (Mode != 0) return EFI_UNSUPPORTED;
  *Columns = 80;
  *Rows = 25;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return Mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ConSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // Rejects attributes beyond the seven bits that text colours use (four foreground, three
  // background).
  if (Attribute > 0x7F) return EFI_UNSUPPORTED;
  Cur().ConOutMode.Attribute = INT32(Attribute);
  return EFI_SUCCESS;
}

// Moves the cursor home but leaves the captured text alone, so ConsoleText still returns what was
// written before a clear.
EFI_STATUS EFIAPI ConClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto &I = Cur();
  I.ConOutMode.CursorColumn = I.ConOutMode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConSetCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (Column >= 80 || Row >= 25) return EFI_UNSUPPORTED;
  auto &I = Cur();
  I.ConOutMode.CursorColumn = INT32(Column);
  I.ConOutMode.CursorRow = INT32(Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Cur().ConOutMode.CursorVisible = Visible;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConInReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Cur().KeyQueue.clear();
  return EFI_SUCCESS;
}

// Hands out the oldest queued character and removes it; an empty queue gives EFI_NOT_READY and
// leaves Key untouched. The scan code is SCAN_NULL for every key, so only keys that have a
// character can be delivered.
EFI_STATUS EFIAPI ConInReadKey(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  if (This == nullptr || Key == nullptr) return EFI_INVALID_PARAMETER;
  auto &I = Cur();
  if (I.KeyQueue.empty()) return EFI_NOT_READY;
  Key->ScanCode = SCAN_NULL;
  Key->UnicodeChar = I.KeyQueue.front();
  I.KeyQueue.erase(0, 1);
  return EFI_SUCCESS;
}

// Notify function of the WaitForKey event. It is an EVT_NOTIFY_WAIT event, whose function runs
// when the event is checked or waited on, so the key queue is looked at on demand and QueueKeys
// need not signal anything.
VOID EFIAPI ConInWaitNotify(EFI_EVENT Event, VOID *) {
  auto &I = Cur();
  if (!I.KeyQueue.empty()) I.SignalEvent(Event);
}

// An expired watchdog does not reset the machine here; it leaves a violation that a test can see.
void WatchdogNotify(EFI_EVENT, VOID *) { Cur().Self->RecordViolation("watchdog timer expired"); }

}  // namespace

// ---- Small boot services ----

namespace svc {

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *Count) {
  HOST_ENTER("GetNextMonotonicCount");
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = ++I.MonotonicCount;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  HOST_ENTER("Stall");
  if (I.Config.RealTime) std::this_thread::sleep_for(std::chrono::microseconds(Microseconds));
  // Virtual time moves on in both modes. One microsecond is ten 100 ns ticks, so Stall(50)
  // advances 500 ticks; under RealTime the thread has also slept for the same span.
  I.AdvanceTicks(uint64_t(Microseconds) * 10);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData) {
  HOST_ENTER("SetWatchdogTimer");
  if (DataSize != 0 && WatchdogData == nullptr) return EFI_INVALID_PARAMETER;
  // The event is made on first use and then reused, so setting the watchdog again re-arms the same
  // timer and does not add a second one.
  if (I.WatchdogEvent == nullptr) {
    CallerScope Core(0);
    EFI_STATUS St = I.CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, WatchdogNotify, nullptr, nullptr,
                                  &I.WatchdogEvent);
    if (EFI_ERROR(St)) return EFI_DEVICE_ERROR;
    // Slot 0 stands for the test image, so the owner is changed to the firmware image; otherwise
    // the event would be put down to the test.
    I.FindEvent(I.WatchdogEvent)->Owner = I.CoreImage;
  }
  // A timeout of 0 turns the watchdog off.
  if (Timeout == 0) return I.SetTimer(I.WatchdogEvent, TimerCancel, 0);
  // Seconds become 100 ns units, so 300 s is 3,000,000,000 ticks. The clamp to 1,844,674,407,370 s
  // keeps the multiplication within 64 bits; without it a huge timeout would wrap round to a short
  // one.
  if (Timeout > UINT64(-1) / 10000000) Timeout = UINT64(-1) / 10000000;
  return I.SetTimer(I.WatchdogEvent, TimerRelative, UINT64(Timeout) * 10000000);
}

EFI_STATUS EFIAPI CalculateCrc32(VOID *Data, UINTN DataSize, UINT32 *Crc) {
  HOST_ENTER("CalculateCrc32");
  if (Data == nullptr || Crc == nullptr || DataSize == 0) return EFI_INVALID_PARAMETER;
  *Crc = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  auto &I = Cur();
  EFI_STATUS S;
  // The function returns void, so a status cannot be handed back. When Enter refuses the call,
  // after ExitBootServices or through an injected fault, the copy is simply not done.
  if (I.Enter(HOST_SITE("CopyMem"), S)) return;
  // memmove, because source and destination may overlap. The length test keeps null pointers away
  // from it when there is nothing to copy.
  if (Length != 0) std::memmove(Destination, Source, Length);
}

VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  auto &I = Cur();
  EFI_STATUS S;
  if (I.Enter(HOST_SITE("SetMem"), S)) return;
  if (Size != 0) std::memset(Buffer, Value, Size);
}

EFI_STATUS EFIAPI InstallConfigurationTable(EFI_GUID *Guid, VOID *Table) {
  HOST_ENTER("InstallConfigurationTable");
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  return I.SetConfigurationTable(*Guid, Table);
}

}  // namespace svc

namespace {

EFI_STATUS EFIAPI DxeDispatch() {
  HOST_ENTER("Dispatch");
  // Without a scripted handler the answer is EFI_NOT_FOUND, which tells a caller that dispatches
  // in a loop that there is nothing left to do.
  if (I.DispatchHandler) return I.DispatchHandler();
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI DxeUnused() { return EFI_UNSUPPORTED; }

}  // namespace

// ---- Impl: entry checks, tables ----

std::vector<const char *> &ServiceSiteNames() {
  // A function-local static, so the list exists as soon as the first ServiceSite registers,
  // whatever the order in which static objects are built.
  static std::vector<const char *> Names;
  return Names;
}

// The Id is the list size before the push, which makes it the index of the site's own name.
// Several sites may register the same name; the counts are added up by name later.
ServiceSite::ServiceSite(const char *N) : Name(N), Id(ServiceSiteNames().size()) { ServiceSiteNames().push_back(N); }

// Gate at the start of a service. Returns true when the caller must stop and return Status, and
// false when it may go on, in which case Status is not written. The call is counted first, so
// refused calls count too.
bool Platform::Impl::Enter(ServiceSite &Site, EFI_STATUS &Status, bool BootService) {
  // Sites can register after the platform was made, so the counters grow on demand to cover every
  // name known by now.
  if (Site.Id >= SiteCalls.size()) SiteCalls.resize(ServiceSiteNames().size());
  SiteCalls[Site.Id]++;
  if (BootService && Exited) {
    Self->RecordViolation(std::string(Site.Name) + " called after ExitBootServices");
    Status = EFI_UNSUPPORTED;
    return true;
  }
  if (!Faults.empty()) {
    auto F = Faults.find(Site.Name);
    // The count already includes this call. If three calls had been made when FailService was
    // given Nth 2, At is 5 and the fifth call fails. The fault is then erased, so it strikes once.
    if (F != Faults.end() && F->second.At == Self->ServiceCallCount(Site.Name)) {
      Status = F->second.Status;
      Faults.erase(F);
      return true;
    }
  }
  return false;
}

// Counts each allocation attempt and reports true for the one that FailAllocation picked, then
// disarms itself.
bool Platform::Impl::AllocationFails() {
  AllocCount++;
  if (FailAllocAt != 0 && AllocCount == FailAllocAt) {
    FailAllocAt = 0;
    return true;
  }
  return false;
}

void Platform::Impl::InitTables() {
  for (size_t S = 0; S < kImageSlots; S++) FillBootServices(Slots[S].Bs, S);
  Rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  Rt.Hdr.Revision = EFI_SPECIFICATION_VERSION;
  Rt.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);

  ConOutMode = {1, 0, 0x07, 0, 0, TRUE};
  ConOut = {ConReset, ConOutputString, ConTestString, ConQueryMode, ConSetMode,
            ConSetAttribute, ConClearScreen, ConSetCursor, ConEnableCursor, &ConOutMode};
  ConIn.Reset = ConInReset;
  ConIn.ReadKeyStroke = ConInReadKey;

  Dxe.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  Dxe.Hdr.Revision = EFI_SPECIFICATION_VERSION;
  Dxe.Hdr.HeaderSize = sizeof(DXE_SERVICES);
  // Each listed DXE service gets a stub that returns EFI_UNSUPPORTED, so firmware that calls one
  // receives an error and does not jump through a null pointer. Dispatch is the one set to a real
  // function, and the table is sealed only after all pointers are in place.
  EFI_DXE_SERVICE_UNUSED *Members[] = {&Dxe.AddMemorySpace,   &Dxe.AllocateMemorySpace,  &Dxe.FreeMemorySpace,
                                       &Dxe.RemoveMemorySpace, &Dxe.GetMemorySpaceDescriptor,
                                       &Dxe.SetMemorySpaceAttributes, &Dxe.GetMemorySpaceMap, &Dxe.AddIoSpace,
                                       &Dxe.AllocateIoSpace,   &Dxe.FreeIoSpace,          &Dxe.RemoveIoSpace,
                                       &Dxe.GetIoSpaceDescriptor, &Dxe.GetIoSpaceMap,     &Dxe.Schedule,
                                       &Dxe.Trust,             &Dxe.ProcessFirmwareVolume, &Dxe.SetMemorySpaceCapabilities};
  for (auto *M : Members) *M = DxeUnused;
  Dxe.Dispatch = DxeDispatch;
  SealHeader(Dxe.Hdr, &Dxe, sizeof Dxe);
  RefreshTables();
}

// Rebuilds every slot's system table after a change of the console, the
// configuration tables or the runtime services.
void Platform::Impl::RefreshTables() {
  // The runtime table is sealed here too, so changes made to it after InitTables get a fresh
  // checksum.
  SealHeader(Rt.Hdr, &Rt, sizeof Rt);
  for (auto &S : Slots) {
    EFI_SYSTEM_TABLE &St = S.St;
    St.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    St.Hdr.Revision = EFI_SPECIFICATION_VERSION;
    St.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
    St.FirmwareVendor = Vendor.data();
    St.FirmwareRevision = 0x00010000;
    St.ConsoleInHandle = ConsoleHandle;
    St.ConIn = &ConIn;
    St.ConsoleOutHandle = ConsoleHandle;
    St.ConOut = &ConOut;
    St.StandardErrorHandle = ConsoleHandle;
    St.StdErr = &ConOut;
    St.RuntimeServices = &Rt;
    // Each system table points to the boot services of its own slot. That link is what lets a call
    // be traced to an image; the console and runtime pointers are the same in every slot.
    St.BootServices = &S.Bs;
    St.NumberOfTableEntries = ConfigTables.size();
    // The vector may move its storage when it grows, so the address is fetched anew on each
    // refresh. An empty list is published as null.
    St.ConfigurationTable = ConfigTables.empty() ? nullptr : ConfigTables.data();
    SealHeader(St.Hdr, &St, sizeof St);
  }
}

size_t Platform::Impl::NewSlot(EFI_HANDLE Image) {
  // Slot 0 belongs to the test image and is not handed out. It doubles as the fallback when all
  // others are taken.
  for (size_t S = 1; S < kImageSlots; S++) {
    if (!Slots[S].Used) {
      Slots[S].Used = true;
      Slots[S].Image = Image;
      return S;
    }
  }
  std::fprintf(stderr, "host platform: more than %zu images at once; further images share the test image's tables\n",
               kImageSlots - 1);
  return 0;
}

void Platform::Impl::FreeSlot(size_t Slot) {
  // An image that got the fallback slot also ends up here with 0; returning early keeps the test
  // image's slot in use.
  if (Slot == 0) return;
  Slots[Slot].Used = false;
  Slots[Slot].Image = nullptr;
}

// Adds, replaces or removes an entry, keeping at most one per GUID. A null Table removes the
// entry, or gives EFI_NOT_FOUND if there is none. After any change the tables are rebuilt first
// and the GUID's event group is signalled second, so notified code sees the new list.
EFI_STATUS Platform::Impl::SetConfigurationTable(const EFI_GUID &Guid, void *Table) {
  size_t Index = 0;
  while (Index < ConfigTables.size() && !SameGuid(ConfigTables[Index].VendorGuid, Guid)) Index++;
  if (Table == nullptr) {
    if (Index == ConfigTables.size()) return EFI_NOT_FOUND;
    ConfigTables.erase(ConfigTables.begin() + Index);
  } else if (Index == ConfigTables.size()) {
    ConfigTables.push_back({Guid, Table});
  } else {
    ConfigTables[Index].VendorTable = Table;
  }
  RefreshTables();
  SignalGroup(Guid);
  return EFI_SUCCESS;
}

void Platform::Impl::BuildHobList() {
  // Room for the hand-off HOB, one resource HOB per RAM region and the end marker. The buffer must
  // not be resized after this, because the end pointer and the configuration table entry hold raw
  // addresses in it.
  size_t Size = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + Config.Ram.size() * sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) +
                sizeof(EFI_HOB_GENERIC_HEADER);
  HobList.assign(Size, 0);
  uint8_t *P = HobList.data();
  auto *Handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(P);
  Handoff->Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  Handoff->Version = 9;
  Handoff->BootMode = 0;
  // The hand-off HOB describes just the first region. With the default RAM at 0x40000000 and a
  // size of 1 GiB, the top is 0x80000000. Further regions appear only as resource HOBs.
  if (!Config.Ram.empty()) {
    Handoff->EfiMemoryBottom = Config.Ram[0].Base;
    Handoff->EfiMemoryTop = Config.Ram[0].Base + Config.Ram[0].Size;
    Handoff->EfiFreeMemoryBottom = Handoff->EfiMemoryBottom;
    Handoff->EfiFreeMemoryTop = Handoff->EfiMemoryTop;
  }
  P += sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  for (const MemoryRegion &R : Config.Ram) {
    auto *Res = reinterpret_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(P);
    Res->Header = {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR), 0};
    Res->ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
    Res->ResourceAttribute = EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                             EFI_RESOURCE_ATTRIBUTE_TESTED | EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE |
                             EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE |
                             EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE |
                             EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;
    Res->PhysicalStart = R.Base;
    Res->ResourceLength = R.Size;
    P += sizeof(EFI_HOB_RESOURCE_DESCRIPTOR);
  }
  auto *End = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(P);
  *End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  Handoff->EfiEndOfHobList = reinterpret_cast<uintptr_t>(End);
}

// ---- Platform ----

Platform::Platform(const PlatformConfig &Config) : I(std::make_unique<Impl>()) {
  if (gCurrent != nullptr) {
    std::fprintf(stderr, "host platform: a second platform was made while one is running; destroy the first\n");
    std::abort();
  }
  // Set before any set-up step, because services and callbacks reached from here on find the
  // platform through Cur().
  gCurrent = this;
  gCallerSlot = 0;
  I->Self = this;
  I->Config = Config;
  I->Slots[0].Used = true;
  I->InitMemory();
  I->InitTables();

  ImageRec *CoreImage = I->NewImage("firmware", nullptr, u"", nullptr, nullptr, nullptr, true);
  ImageRec *TestImage = I->NewImage("test", nullptr, u"", nullptr, nullptr, nullptr, true);
  I->CoreImage = CoreImage->Handle;
  I->TestImage = TestImage->Handle;
  I->Slots[0].Image = I->TestImage;

  // Console handle with the text protocols.
  EFI_HANDLE Console = nullptr;
  // Console starts out null and is passed to both calls, so the two text protocols share one
  // handle.
  I->InstallProtocol(&Console, &gEfiSimpleTextOutProtocolGuid, &I->ConOut);
  I->InstallProtocol(&Console, &gEfiSimpleTextInProtocolGuid, &I->ConIn);
  I->ConsoleHandle = Console;
  {
    CallerScope Core(0);
    // The event is stored straight into ConIn, whose address is already installed, so no second
    // installation is needed to publish it.
    I->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, ConInWaitNotify, nullptr, nullptr, &I->ConIn.WaitForKey);
    if (auto *E = I->FindEvent(I->ConIn.WaitForKey)) E->Owner = I->CoreImage;
  }

  I->InitRuntime();
  I->BuildHobList();
  // Must follow BuildHobList, which sets the address that is published here.
  I->SetConfigurationTable(gEfiHobListGuid, I->HobList.data());
  I->SetConfigurationTable(gEfiDxeServicesTableGuid, &I->Dxe);

  // Deferred procedure calls.
  I->Dpc.QueueDpc = [](EFI_DPC_PROTOCOL *This, EFI_TPL Tpl, EFI_DPC_PROCEDURE Proc, VOID *Ctx) -> EFI_STATUS {
    if (This == nullptr) return EFI_INVALID_PARAMETER;
    return Cur().QueueDpc(Tpl, Proc, Ctx);
  };
  I->Dpc.DispatchDpc = [](EFI_DPC_PROTOCOL *This) -> EFI_STATUS {
    if (This == nullptr) return EFI_INVALID_PARAMETER;
    return Cur().DispatchDpc();
  };
  I->InstallProtocol(&I->DpcHandle, &gEfiDpcProtocolGuid, &I->Dpc);
  // A last rebuild, so that the system tables and checksums reflect the finished set-up, including
  // the console handle and the runtime services.
  I->RefreshTables();
}

Platform::~Platform() {
  std::vector<std::string> Report;
  // Taken before anything is released; once the pool below is freed there would be no leaks left
  // to list.
  for (auto &L : LeakReport()) Report.push_back("leak: " + L);
  for (auto &V : I->ViolationList) Report.push_back("violation: " + V);
  gLastShutdown = Report;
  // Shared objects go last: event and protocol records may still point
  // into them, but nothing calls them any more.
  std::vector<void *> Objects;
  std::vector<int> Files;
  for (auto &[H, R] : I->Images) {
    // The library handles and file descriptors are copied out because the image records that hold
    // them vanish with I.reset().
    if (R->Dl != nullptr) Objects.push_back(R->Dl);
    if (R->Fd >= 0) Files.push_back(R->Fd);
  }
  I->Events.clear();
  for (auto &[P, R] : I->Pool) std::free(P);
  I->Pool.clear();
  I->ShutdownMemory();
  I.reset();
  for (void *Dl : Objects) dlclose(Dl);
  for (int Fd : Files) close(Fd);
  // Cleared last, so Cur() still works during the teardown and a new platform may be made only
  // after it is complete.
  gCurrent = nullptr;
  gCallerSlot = 0;
}

Platform *Platform::Current() { return gCurrent; }
Platform::Impl &Platform::Internals() { return *I; }

EFI_SYSTEM_TABLE *Platform::SystemTable() { return &I->Slots[0].St; }
EFI_BOOT_SERVICES *Platform::BootServices() { return &I->Slots[0].Bs; }
EFI_RUNTIME_SERVICES *Platform::RuntimeServices() { return &I->Rt; }
EFI_HANDLE Platform::TestImageHandle() { return I->TestImage; }

std::string Platform::ConsoleText() const { return I->Console; }
void Platform::ClearConsole() { I->Console.clear(); }
void Platform::QueueKeys(const std::u16string &Keys) { I->KeyQueue += Keys; }

// Turns "Nth from now" into an absolute count: after 10 allocations, Nth 3 arms number 13. Zero
// disarms.
void Platform::FailAllocation(uint64_t Nth) { I->FailAllocAt = Nth == 0 ? 0 : I->AllocCount + Nth; }

// One fault is held per name, so a second call for the same name replaces the first. Nth 0 removes
// it.
void Platform::FailService(const std::string &Name, uint64_t Nth, EFI_STATUS Status) {
  if (Nth == 0) {
    I->Faults.erase(Name);
    return;
  }
  I->Faults[Name] = {ServiceCallCount(Name) + Nth, Status};
}

void Platform::SetLateSignalReset(bool On) { I->LateSignalReset = On; }

// Drops armed faults only; the call counters and the late signal reset setting stay as they are.
void Platform::ClearFaults() {
  I->Faults.clear();
  I->FailAllocAt = 0;
}

uint64_t Platform::AllocationCount() const { return I->AllocCount; }

uint64_t Platform::ServiceCallCount(const std::string &Name) const {
  uint64_t N = 0;
  const auto &Names = ServiceSiteNames();
  // Bounded by both lists, since a site registered after the last resize has a name but no counter
  // yet.
  for (size_t K = 0; K < I->SiteCalls.size() && K < Names.size(); K++)
    if (Name == Names[K]) N += I->SiteCalls[K];
  return N;
}

std::vector<std::pair<std::string, uint64_t>> Platform::ServiceCallCounts() const {
  std::vector<std::pair<std::string, uint64_t>> Out;
  const auto &Names = ServiceSiteNames();
  for (size_t K = 0; K < I->SiteCalls.size() && K < Names.size(); K++) {
    if (I->SiteCalls[K] == 0) continue;
    // Merges sites that share a name, so each name appears once in the result.
    auto It = std::find_if(Out.begin(), Out.end(), [&](const auto &E) { return E.first == Names[K]; });
    if (It == Out.end()) {
      Out.emplace_back(Names[K], I->SiteCalls[K]);
    } else {
      It->second += I->SiteCalls[K];
    }
  }
  return Out;
}

std::vector<std::string> Platform::Violations() const { return I->ViolationList; }
void Platform::ClearViolations() { I->ViolationList.clear(); }

void Platform::RecordViolation(const std::string &What) {
  I->ViolationList.push_back(What);
  if (I->Config.EchoConsole) std::fprintf(stderr, "host platform: violation: %s\n", What.c_str());
}

std::vector<std::string> Platform::LastShutdownReport() { return gLastShutdown; }

EFI_STATUS Platform::InstallConfigurationTable(const EFI_GUID &Guid, void *Table) {
  return I->SetConfigurationTable(Guid, Table);
}

void Platform::SetDispatchHandler(std::function<EFI_STATUS()> Handler) { I->DispatchHandler = std::move(Handler); }
void Platform::AddIdleHook(std::function<void()> Hook) { I->IdleHooks.push_back(std::move(Hook)); }

}  // namespace host
