// Inside of the host platform: the state of one simulated machine, shared
// by the service modules (Platform.cpp, Events.cpp, Handles.cpp,
// Memory.cpp, Variables.cpp, Images.cpp). Not for use outside platform/core.
#pragma once
#include <array>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/uefi/Pi/DxeServices.h"
#include "lib/uefi/Protocol/Dpc.h"
#include "lib/uefi/Protocol/DriverBinding.h"
#include "platform/core/Crc32.h"
#include "platform/core/Platform.h"
#include "platform/core/VariableStore.h"

namespace host {

// Each image gets its own copy of the system table and of the boot
// services table; the copies' entries are thunks that know the slot they
// belong to, so every call is attributed to the image that made it.
inline constexpr size_t kImageSlots = 64;
// Virtual clock unit: 100 ns, as SetTimer counts.
inline constexpr uint64_t kTicksPerMs = 10000;
inline constexpr uint64_t kPageSize = 4096;

// The slot of the table through which the running service was entered.
extern size_t gCallerSlot;

struct CallerScope {
  size_t Saved;
  explicit CallerScope(size_t Slot) : Saved(gCallerSlot) { gCallerSlot = Slot; }
  ~CallerScope() { gCallerSlot = Saved; }
  CallerScope(const CallerScope &) = delete;
  CallerScope &operator=(const CallerScope &) = delete;
};

// One place in the platform where a service is entered; its calls are
// counted per platform by Id (a name may have several sites).
struct ServiceSite {
  const char *Name;
  size_t Id;
  explicit ServiceSite(const char *N);
};
std::vector<const char *> &ServiceSiteNames();
#define HOST_SITE(Name) ([]() -> ::host::ServiceSite & { static ::host::ServiceSite Site_{Name}; return Site_; }())

bool operator<(const EFI_GUID &A, const EFI_GUID &B);
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B);
std::string GuidText(const EFI_GUID &G);
std::string Hex(uint64_t Value);

// ---- Events ----
struct EventRec {
  uint32_t Type = 0;
  EFI_TPL NotifyTpl = 0;
  EFI_EVENT_NOTIFY Notify = nullptr;
  void *Context = nullptr;
  bool HasGroup = false;
  EFI_GUID Group{};
  uint32_t SignalCount = 0;
  bool Queued = false;
  bool TimerArmed = false;
  uint64_t Due = 0;     // virtual ticks
  uint64_t Period = 0;  // 0 = one shot
  uint64_t TimerSeq = 0;
  EFI_HANDLE Owner = nullptr;
  uint64_t Seq = 0;  // creation order, for EndInput
};

// ---- Handle database ----
struct OpenRec {
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  UINT32 Attributes;
  UINT32 OpenCount;
};

struct HandleRec;

struct ProtoRec {
  EFI_GUID Guid;
  void *Interface;
  uint64_t Seq;  // install order, for LocateProtocol
  HandleRec *Owner;
  std::vector<OpenRec> Opens;
};

struct HandleRec {
  uint64_t Seq;
  bool Alive = true;
  std::vector<std::unique_ptr<ProtoRec>> Protocols;
  ProtoRec *Find(const EFI_GUID &G) {
    for (auto &P : Protocols)
      if (SameGuid(P->Guid, G)) return P.get();
    return nullptr;
  }
};

struct NotifyReg {
  EFI_GUID Guid;
  EFI_EVENT Event;
  std::deque<std::pair<HandleRec *, ProtoRec *>> Pending;
};

// ---- Memory ----
struct MapEntry {
  uint32_t Type;
  uint64_t Pages;
  uint64_t Attribute;
  bool Ram;  // backed by simulated RAM
};

struct PoolRec {
  size_t Size;
  EFI_HANDLE Image;
  uint32_t Type;
  uint64_t Seq;
};

struct PageRec {
  uint64_t Pages;
  EFI_HANDLE Image;
  uint64_t Seq = 0;  // allocation order, for EndInput
};

// ---- Variables ----
using VarRec = varstore::Record;

// ---- Images ----
struct ImageRec {
  EFI_HANDLE Handle = nullptr;
  size_t Slot = 0;
  std::string Name;
  EFI_IMAGE_ENTRY_POINT Entry = nullptr;
  void *Dl = nullptr;
  int Fd = -1;                     // private copy of the file, kept open while loaded
  uint64_t FileDev = 0, FileIno = 0;  // the file it came from
  uintptr_t Base = 0, Size = 0;  // where the shared object lies
  EFI_LOADED_IMAGE_PROTOCOL Loaded{};
  std::u16string Options;
  std::vector<uint8_t> FilePath;
  std::vector<uint8_t> RawOptions;
  bool Started = false;
  bool Running = false;
  bool Core = false;  // the firmware core or the test image: never unloaded
  std::jmp_buf ExitJump;
  EFI_STATUS ExitStatus = EFI_SUCCESS;
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
};

struct SlotRec {
  bool Used = false;
  EFI_HANDLE Image = nullptr;
  EFI_SYSTEM_TABLE St{};
  EFI_BOOT_SERVICES Bs{};
};

struct DpcEntry {
  EFI_DPC_PROCEDURE Procedure;
  void *Context;
};

struct Platform::Impl {
  Platform *Self = nullptr;
  PlatformConfig Config;

  // Tables.
  std::array<SlotRec, kImageSlots> Slots;
  EFI_RUNTIME_SERVICES Rt{};
  DXE_SERVICES Dxe{};
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTables;
  std::u16string Vendor = u"Host Platform";
  std::function<EFI_STATUS()> DispatchHandler;

  // Console.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut{};
  SIMPLE_TEXT_OUTPUT_MODE ConOutMode{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL ConIn{};
  std::string Console;
  std::u16string KeyQueue;
  EFI_HANDLE ConsoleHandle = nullptr;

  // Checks and faults.
  std::vector<std::string> ViolationList;
  uint64_t AllocCount = 0;
  uint64_t FailAllocAt = 0;
  struct Fault {
    uint64_t At;
    EFI_STATUS Status;
  };
  std::unordered_map<std::string, Fault> Faults;
  std::vector<uint64_t> SiteCalls;  // by ServiceSite::Id
  bool Exited = false;

  // Time and events.
  uint64_t Now = 0;  // virtual ticks
  uint64_t TimerSeq = 0;
  uint64_t MonotonicCount = 0;
  EFI_TPL Tpl = TPL_APPLICATION;
  std::unordered_map<EventRec *, std::unique_ptr<EventRec>> Events;
  std::array<std::deque<EventRec *>, TPL_HIGH_LEVEL + 1> NotifyQueues;
  uint32_t NotifyPending = 0;  // bit n: NotifyQueues[n] is not empty
  bool LateSignalReset = false;  // a notify event's signal is cleared after its notification (U-Boot)
  std::set<std::tuple<uint64_t, uint64_t, EventRec *>> TimerQueue;  // (due, order, event)
  EFI_EVENT WatchdogEvent = nullptr;
  int64_t TimeOffsetSeconds = 0;
  bool WallStarted = false;
  uint64_t WallStartUs = 0, WallStartTicks = 0;
  std::vector<std::function<void()>> IdleHooks;

  // Handle database.
  uint64_t HandleSeq = 0, ProtoSeq = 0;
  std::map<uint64_t, HandleRec *> HandleOrder;
  std::unordered_set<HandleRec *> LiveHandles;
  std::vector<std::unique_ptr<HandleRec>> HandleStore;  // never freed before shutdown: no address reuse
  std::vector<std::unique_ptr<NotifyReg>> Registrations;

  // Memory.
  std::vector<std::pair<uint64_t, uint64_t>> Mapped;  // host mappings (base, size)
  std::map<uint64_t, MapEntry> Map;                   // by start address
  uint64_t MapKey = 1;
  bool ChangeMapOnce = false;
  std::unordered_map<void *, PoolRec> Pool;
  std::unordered_set<void *> FreedPool;
  uint64_t PoolSeq = 0;
  std::map<uint64_t, PageRec> Pages_;  // page allocations by start address
  std::vector<uint8_t> HobList;

  // Variables.
  std::vector<VarRec> Variables;
  std::string VariableError;
  // The store file exists but could not be read: it is never written over.
  bool VariableStoreBlocked = false;

  // The state MarkInput noted (Reuse.cpp).
  struct InputMark {
    uint64_t PoolSeq = 0, PageSeq = 0, EventSeq = 0, ProtoSeq = 0;
    std::vector<EFI_CONFIGURATION_TABLE> Tables;
    std::vector<VarRec> Variables;
  } Mark;
  uint64_t PageSeq = 0, EventSeq = 0;
  size_t DeadHandles = 0;  // HandleStore entries no longer alive

  // Images.
  std::map<EFI_HANDLE, std::unique_ptr<ImageRec>> Images;
  std::map<EFI_HANDLE, std::string> ImageNames;  // kept after unload, for reports
  EFI_HANDLE CoreImage = nullptr, TestImage = nullptr;
  std::vector<ImageRec *> RunningImages;
  std::string LastImageError;
  std::jmp_buf *HarnessJump = nullptr;
  uint64_t HarnessJumpCode = 0;

  // Deferred procedure calls.
  EFI_DPC_PROTOCOL Dpc{};
  std::array<std::deque<DpcEntry>, TPL_HIGH_LEVEL + 1> DpcQueues;
  uint32_t DpcPending = 0;  // bit L set while DpcQueues[L] holds a procedure
  EFI_HANDLE DpcHandle = nullptr;

  // ---- Service entry: counts the call, applies an injected fault and
  // refuses boot services after ExitBootServices. Returns true with the
  // status to give back when the call must not go on.
  bool Enter(ServiceSite &Site, EFI_STATUS &Status, bool BootService = true);
  // Counts an allocation; true when it is the one to fail.
  bool AllocationFails();

  // Tables.
  void InitTables();
  void RefreshTables();
  size_t NewSlot(EFI_HANDLE Image);
  void FreeSlot(size_t Slot);
  EFI_HANDLE CallerImage() const { return Slots[gCallerSlot].Image; }
  EFI_STATUS SetConfigurationTable(const EFI_GUID &Guid, void *Table);

  // Events (Events.cpp).
  EFI_STATUS CreateEvent(uint32_t Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, const void *Context,
                         const EFI_GUID *Group, EFI_EVENT *Event);
  EventRec *FindEvent(EFI_EVENT Event);
  EFI_STATUS SignalEvent(EFI_EVENT Event);
  void SignalOne(EventRec *E);
  void QueueNotify(EventRec *E);
  EFI_STATUS CloseEvent(EFI_EVENT Event);
  EFI_STATUS CheckEvent(EFI_EVENT Event);
  EFI_STATUS SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, uint64_t Trigger);
  EFI_STATUS WaitForEvent(UINTN Count, EFI_EVENT *Events, UINTN *Index);
  EFI_TPL RaiseTpl(EFI_TPL New);
  void RestoreTpl(EFI_TPL Old);
  void DispatchAbove(EFI_TPL Level);
  void SignalGroup(const EFI_GUID &Group);
  void AdvanceTicks(uint64_t Ticks);
  bool NextTimerDue(uint64_t &Due) const;
  // The due time a timer fires at: the next tick of Config.TimerTickMs.
  uint64_t OnTick(uint64_t Due) const;
  void CloseEventsOf(EFI_HANDLE Image, const std::string &ImageName);
  EFI_STATUS QueueDpc(EFI_TPL Tpl, EFI_DPC_PROCEDURE Procedure, void *Context);
  EFI_STATUS DispatchDpc();

  // Handle database (Handles.cpp).
  HandleRec *FindHandle(EFI_HANDLE Handle);
  HandleRec *NewHandle();
  void DropHandleIfEmpty(HandleRec *H);
  EFI_STATUS InstallProtocol(EFI_HANDLE *Handle, const EFI_GUID *Guid, void *Interface);
  EFI_STATUS UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, void *Interface);
  EFI_STATUS ReinstallProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, void *Old, void *New);
  EFI_STATUS InstallMultiple(EFI_HANDLE *Handle, va_list Args);
  EFI_STATUS UninstallMultiple(EFI_HANDLE Handle, va_list Args);
  EFI_STATUS OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, void **Interface, EFI_HANDLE Agent,
                          EFI_HANDLE Controller, UINT32 Attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, EFI_HANDLE Agent, EFI_HANDLE Controller);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID *Guid,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **Entries, UINTN *Count);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***Buffer, UINTN *Count);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID *Guid, EFI_EVENT Event, void **Registration);
  std::vector<HandleRec *> Search(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, void *Key, EFI_STATUS &Status,
                                  bool TakeNotify);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, void *Key, UINTN *Size,
                          EFI_HANDLE *Buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, void *Key, UINTN *Count,
                                EFI_HANDLE **Buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID *Guid, void *Registration, void **Interface);
  EFI_STATUS LocateDevicePath(const EFI_GUID *Guid, EFI_DEVICE_PATH_PROTOCOL **Path, EFI_HANDLE *Device);
  EFI_STATUS ConnectController(EFI_HANDLE Controller, EFI_HANDLE *Drivers, EFI_DEVICE_PATH_PROTOCOL *Remaining,
                               bool Recursive, int Depth = 0);
  EFI_STATUS DisconnectController(EFI_HANDLE Controller, EFI_HANDLE Driver, EFI_HANDLE Child);
  void ForgetRegistrationsOf(EFI_EVENT Event);
  void CloseOpensBy(EFI_HANDLE Agent);

  // Memory (Memory.cpp).
  void InitMemory();
  void ShutdownMemory();
  EFI_STATUS AllocatePool(uint32_t Type, UINTN Size, void **Buffer);
  EFI_STATUS FreePool(void *Buffer);
  void *InternalPool(size_t Size);  // for buffers handed to the caller
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, uint32_t MemType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  EFI_STATUS GetMemoryMap(UINTN *Size, EFI_MEMORY_DESCRIPTOR *Map, UINTN *Key, UINTN *DescSize, UINT32 *Version);
  EFI_STATUS ExitBootServices(EFI_HANDLE Image, UINTN Key);
  void SetRange(uint64_t Base, uint64_t Pages, uint32_t Type, uint64_t Attribute, bool Ram);
  void MergeMap();
  void BuildHobList();

  // Variables and time (Variables.cpp).
  void InitRuntime();
  void LoadVariables();
  void SaveVariables();

  // Images (Images.cpp).
  ImageRec *FindImage(EFI_HANDLE Handle);
  ImageRec *NewImage(const std::string &Name, EFI_IMAGE_ENTRY_POINT Entry, const std::u16string &Options,
                     EFI_DEVICE_PATH_PROTOCOL *FilePath, EFI_HANDLE Device, EFI_HANDLE Parent, bool Core);
  EFI_STATUS StartImage(EFI_HANDLE Image, UINTN *ExitDataSize, CHAR16 **ExitData);
  EFI_STATUS Exit(EFI_HANDLE Image, EFI_STATUS Status, UINTN DataSize, CHAR16 *Data);
  EFI_STATUS UnloadImage(EFI_HANDLE Image);
  EFI_STATUS LoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path, void *Source,
                       UINTN SourceSize, EFI_HANDLE *Image);
  ImageRec *OpenSharedObject(const std::string &Path, const std::u16string &Options, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                             EFI_HANDLE Device, EFI_HANDLE Parent, int Fd = -1);
  void DestroyImage(ImageRec *R);
  std::string ImageName(EFI_HANDLE Image) const;
  std::function<std::string(EFI_DEVICE_PATH_PROTOCOL *)> ImagePathResolver;
};

Platform::Impl &Cur();

// Opens a boot service body: counts the call, applies injected faults and
// the ExitBootServices rule, and leaves `I` naming the platform.
#define HOST_ENTER(Name)   \
  auto &I = Cur();         \
  EFI_STATUS EnterStatus;  \
  if (I.Enter(HOST_SITE(Name), EnterStatus)) return EnterStatus
// The same for runtime services, which stay after ExitBootServices.
#define HOST_ENTER_RUNTIME(Name) \
  auto &I = Cur();               \
  EFI_STATUS EnterStatus;        \
  if (I.Enter(HOST_SITE(Name), EnterStatus, false)) return EnterStatus

// Size of a device path up to and including its end node, or 0 when it is
// malformed (short node, no end within Limit bytes).
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Limit = 1 << 20);

// The boot services, one per slot; built in Platform.cpp.
void FillBootServices(EFI_BOOT_SERVICES &Bs, size_t Slot);

// Service implementations reached through the slot thunks.
namespace svc {
EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl);
VOID EFIAPI RestoreTPL(EFI_TPL OldTpl);
EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
EFI_STATUS EFIAPI GetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey, UINTN *DescriptorSize, UINT32 *DescriptorVersion);
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
EFI_STATUS EFIAPI FreePool(VOID *Buffer);
EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext, EFI_EVENT *Event);
EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event);
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event);
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event);
EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *OldInterface, VOID *NewInterface);
EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface);
EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);
EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
EFI_STATUS EFIAPI LocateDevicePath(EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device);
EFI_STATUS EFIAPI InstallConfigurationTable(EFI_GUID *Guid, VOID *Table);
EFI_STATUS EFIAPI LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle);
EFI_STATUS EFIAPI StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
EFI_STATUS EFIAPI Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData);
EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle);
EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey);
EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *Count);
EFI_STATUS EFIAPI Stall(UINTN Microseconds);
EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData);
EFI_STATUS EFIAPI ConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive);
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle, EFI_HANDLE ChildHandle);
EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount);
EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount);
EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
EFI_STATUS EFIAPI LocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
EFI_STATUS InstallMultipleV(EFI_HANDLE *Handle, va_list Args);
EFI_STATUS UninstallMultipleV(EFI_HANDLE Handle, va_list Args);
EFI_STATUS EFIAPI CalculateCrc32(VOID *Data, UINTN DataSize, UINT32 *Crc32);
VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length);
VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value);
EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event);
}  // namespace svc

// Event groups the platform signals itself.
inline constexpr EFI_GUID kExitBootServicesGroup = {0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};

}  // namespace host
