// Pool services for the print library under test: a boot services table
// whose AllocatePool/FreePool are backed by malloc, counting outstanding
// blocks and able to fail the Nth allocation. The print library needs no
// other service.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <set>

#include "lib/base/Globals.h"

class TestPool {
 public:
  TestPool() {
    Services = {};
    System = {};
    Services.AllocatePool = Allocate;
    Services.FreePool = Free;
    System.BootServices = &Services;
    gBS = &Services;
    gST = &System;
    Current = this;
  }
  ~TestPool() {
    for (void *Block : Blocks) {
      std::free(Block);
    }
    gBS = nullptr;
    gST = nullptr;
    Current = nullptr;
  }
  TestPool(const TestPool &) = delete;
  TestPool &operator=(const TestPool &) = delete;

  size_t Outstanding() const { return Blocks.size(); }
  uint64_t Allocations() const { return Count; }
  // Makes the Nth allocation from now (1-based) fail; 0 disarms.
  void FailAllocation(uint64_t Nth) { FailAt = Nth == 0 ? 0 : Count + Nth; }
  size_t BadFrees() const { return Unknown; }

 private:
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
    TestPool *Pool = Current;
    Pool->Count++;
    if (Pool->FailAt != 0 && Pool->Count == Pool->FailAt) {
      return EFI_OUT_OF_RESOURCES;
    }
    void *Block = std::malloc(Size == 0 ? 1 : Size);
    if (Block == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Pool->Blocks.insert(Block);
    *Buffer = Block;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Free(VOID *Buffer) {
    TestPool *Pool = Current;
    if (Pool->Blocks.erase(Buffer) == 0) {
      Pool->Unknown++;
      return EFI_INVALID_PARAMETER;
    }
    std::free(Buffer);
    return EFI_SUCCESS;
  }

  static inline TestPool *Current = nullptr;
  EFI_BOOT_SERVICES Services;
  EFI_SYSTEM_TABLE System;
  std::set<void *> Blocks;
  uint64_t Count = 0;
  uint64_t FailAt = 0;
  size_t Unknown = 0;
};
