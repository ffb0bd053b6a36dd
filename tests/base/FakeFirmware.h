// A small stand-in for the boot services that the support library tests
// need: pool memory (tracked, with injectable failure), TPL raise/restore
// (recorded), protocols by handle and by GUID, configuration tables and a
// variable store for "PlatformLang".
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/uefi/Uefi.h"

namespace fake {

class Firmware {
 public:
  Firmware();
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  static Firmware *Current();

  EFI_SYSTEM_TABLE *SystemTable() { return &System; }
  EFI_HANDLE ImageHandle() { return reinterpret_cast<EFI_HANDLE>(&ImageToken); }

  // Pool.
  size_t LivePoolBlocks() const { return Live.size(); }
  void FailAllocation(uint64_t Nth) { FailAt = Allocations + Nth; }
  uint64_t Allocations = 0;
  uint64_t FailAt = 0;
  std::map<void *, size_t> Live;

  // TPL.
  EFI_TPL Tpl = TPL_APPLICATION;
  std::vector<std::pair<char, EFI_TPL>> TplLog;  // 'R' raise to, 'L' restore to

  // Protocols.
  void Install(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface) { Protocols[{Handle, Key(Guid)}] = Interface; }
  void InstallGlobal(const EFI_GUID &Guid, void *Interface) { Globals[Key(Guid)] = Interface; }
  std::map<std::pair<EFI_HANDLE, std::string>, void *> Protocols;
  std::map<std::string, void *> Globals;

  // Configuration tables.
  void AddConfigurationTable(const EFI_GUID &Guid, void *Table);

  // Variables (global-variable GUID only).
  std::map<std::u16string, std::string> Variables;

  static std::string Key(const EFI_GUID &Guid) { return std::string(reinterpret_cast<const char *>(&Guid), sizeof(Guid)); }

 private:
  int ImageToken = 0;
  EFI_SYSTEM_TABLE System{};
  EFI_BOOT_SERVICES Boot{};
  EFI_RUNTIME_SERVICES Runtime{};
  std::vector<EFI_CONFIGURATION_TABLE> Tables;
};

}  // namespace fake
