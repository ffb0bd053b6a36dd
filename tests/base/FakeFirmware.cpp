/*
 * Implements the boot and runtime services that the library tests call, backed by the maps and
 * counters of one Firmware object. The constructor fills the service tables and passes them to
 * LibInitializeTables; from then on library calls arrive in the static functions here, which find
 * their state through Firmware::Current. The destructor frees what is left in the pool and clears
 * the global table pointers, so the object must outlive every library call that uses them.
 */
#include "tests/base/FakeFirmware.h"

#include <cstdlib>
#include <cstring>

#include "lib/base/Globals.h"

namespace fake {
namespace {

// Service functions have no context argument, so the live object is found here. Tests keep one
// Firmware alive at a time.
Firmware *gCurrent = nullptr;

EFI_STATUS EFIAPI FakeAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  Firmware *F = Firmware::Current();
  F->Allocations++;
  // Allocations are counted from 1, and 0 turns the failure off. After 5 allocations,
  // FailAllocation(1) sets FailAt to 6: that call fails and later ones succeed again.
  if (F->FailAt != 0 && F->Allocations == F->FailAt) {
    return EFI_OUT_OF_RESOURCES;
  }
  // A request for zero bytes still gets a block of its own, so that it can be tracked and freed.
  void *Block = std::malloc(Size == 0 ? 1 : Size);
  if (Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(Block, 0xAF, Size);  // pool memory is not zero-filled
  F->Live[Block] = Size;
  *Buffer = Block;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFreePool(VOID *Buffer) {
  Firmware *F = Firmware::Current();
  auto It = F->Live.find(Buffer);
  // A pointer that was not handed out, or was already freed, is refused before it reaches free.
  if (It == F->Live.end()) {
    return EFI_INVALID_PARAMETER;
  }
  F->Live.erase(It);
  std::free(Buffer);
  return EFI_SUCCESS;
}

EFI_TPL EFIAPI FakeRaiseTpl(EFI_TPL NewTpl) {
  Firmware *F = Firmware::Current();
  EFI_TPL Old = F->Tpl;
  F->Tpl = NewTpl;
  F->TplLog.push_back({'R', NewTpl});
  return Old;
}

VOID EFIAPI FakeRestoreTpl(EFI_TPL OldTpl) {
  Firmware *F = Firmware::Current();
  F->Tpl = OldTpl;
  F->TplLog.push_back({'L', OldTpl});
}

EFI_STATUS EFIAPI FakeHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  Firmware *F = Firmware::Current();
  // The key is the handle with the raw bytes of the GUID, so the same protocol can differ from
  // handle to handle.
  auto It = F->Protocols.find({Handle, Firmware::Key(*Protocol)});
  if (It == F->Protocols.end()) {
    *Interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  *Interface = It->second;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeLocateProtocol(EFI_GUID *Protocol, VOID *, VOID **Interface) {
  Firmware *F = Firmware::Current();
  auto It = F->Globals.find(Firmware::Key(*Protocol));
  if (It == F->Globals.end()) {
    *Interface = nullptr;
    return EFI_NOT_FOUND;
  }
  *Interface = It->second;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeGetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  Firmware *F = Firmware::Current();
  // Variables under any other GUID do not exist here.
  if (std::memcmp(Guid, &gEfiGlobalVariableGuid, sizeof(EFI_GUID)) != 0) {
    return EFI_NOT_FOUND;
  }
  auto It = F->Variables.find(std::u16string(Name));
  if (It == F->Variables.end()) {
    return EFI_NOT_FOUND;
  }
  // The size query of GetVariable: a short buffer gets the needed size back and is left unwritten.
  if (*DataSize < It->second.size()) {
    *DataSize = It->second.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *DataSize = It->second.size();
  std::memcpy(Data, It->second.data(), It->second.size());
  if (Attributes != nullptr) {
    *Attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  }
  return EFI_SUCCESS;
}

}  // namespace

Firmware::Firmware() {
  gCurrent = this;
  Boot.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  Boot.AllocatePool = FakeAllocatePool;
  Boot.FreePool = FakeFreePool;
  Boot.RaiseTPL = FakeRaiseTpl;
  Boot.RestoreTPL = FakeRestoreTpl;
  Boot.HandleProtocol = FakeHandleProtocol;
  Boot.LocateProtocol = FakeLocateProtocol;
  Runtime.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  Runtime.GetVariable = FakeGetVariable;
  System.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  System.BootServices = &Boot;
  System.RuntimeServices = &Runtime;
  // Comes last, so that the library receives tables that are already complete.
  LibInitializeTables(ImageHandle(), &System);
}

Firmware::~Firmware() {
  // Releases blocks a test left behind; leaks are reported by the tests through LivePoolBlocks,
  // not here.
  for (auto &Block : Live) {
    std::free(Block.first);
  }
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  gCurrent = nullptr;
}

Firmware *Firmware::Current() { return gCurrent; }

void Firmware::AddConfigurationTable(const EFI_GUID &Guid, void *Table) {
  Tables.push_back({Guid, Table});
  // Adding an entry may move the vector's storage, so the system table's pointer is refreshed each
  // time along with the count.
  System.ConfigurationTable = Tables.data();
  System.NumberOfTableEntries = Tables.size();
}

}  // namespace fake
