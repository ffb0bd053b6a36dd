// Boot files from outside: arbitrary bytes as an Android boot partition
// (header checks, kernel, RAM disk and appended device tree unpacking,
// kernel arguments with the boot option's optional data), and as a stored
// boot option (parsing, the file path check). Nothing may be read outside
// the input, and no pool memory, pages or configuration tables may be
// left behind besides the unpacked image, which is freed.
//
// Input: [mode][optional data length][bytes...]
//   mode bit 0 clear: Android boot image; bit 1: header made plausible
//   (magic, a 2 KiB page, kernel at 0x40080000), bit 2: the RAM disk
//   address left for the loader to choose
//   mode bit 0 set: boot option
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/files/AndroidBootImage.h"
#include "boot/files/LoadOption.h"
#include "fuzz/FuzzSupport.h"
#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/String.h"
#include "platform/core/Platform.h"

namespace {

void AndroidImage(host::Platform *P, uint8_t Mode, const std::vector<uint8_t> &Optional, std::vector<uint8_t> Bytes) {
  if ((Mode & 2) && Bytes.size() >= sizeof(ANDROID_BOOTIMG_HEADER)) {
    auto *Header = reinterpret_cast<ANDROID_BOOTIMG_HEADER *>(Bytes.data());
    memcpy(Header->BootMagic, "ANDROID!", 8);
    Header->PageSize = 2048;
    Header->KernelAddress = 0x40080000;
    Header->KernelSize %= 0x10000;
    Header->RamdiskSize %= 0x10000;
    if (Mode & 4) {
      Header->RamdiskAddress = 0;
    }
  }
  UINTN Tables = gST->NumberOfTableEntries;
  std::vector<EFI_GUID> Before;
  for (UINTN I = 0; I < Tables; I++) {
    Before.push_back(gST->ConfigurationTable[I].VendorGuid);
  }
  auto PagesBefore = P->PageReport();
  EFI_PHYSICAL_ADDRESS Image = 0;
  UINTN ImageSize = 0;
  EFI_STATUS Status = LoadAndroidBootImage(Bytes.empty() ? nullptr : Bytes.data(), Bytes.size(),
                                           Optional.empty() ? nullptr : Optional.data(), Optional.size(), &Image, &ImageSize);
  if (EFI_ERROR(Status) && P->PageReport().size() != PagesBefore.size()) {
    fuzz::Fail("a refused image left pages behind");
  }
  fuzz::FreeNewPages(PagesBefore, P->PageReport());
  // Tables the unpacking published.
  for (UINTN I = 0; I < gST->NumberOfTableEntries; I++) {
    EFI_GUID Guid = gST->ConfigurationTable[I].VendorGuid;
    bool Old = false;
    for (const auto &G : Before) {
      Old = Old || memcmp(&G, &Guid, sizeof(Guid)) == 0;
    }
    if (!Old) {
      if (EFI_ERROR(Status)) {
        fuzz::Fail("a refused image published a table");
      }
      gBS->InstallConfigurationTable(&Guid, nullptr);
      I = UINTN(-1);
    }
  }
}

void BootOption(const std::vector<uint8_t> &Bytes) {
  // The record takes the data over: a pool copy of exactly the input.
  VOID *Data = Bytes.empty() ? nullptr : AllocateCopyPool(Bytes.size(), Bytes.data());
  LOAD_OPTION_RECORD *Record = nullptr;
  EFI_STATUS Status = ParseLoadOption(Data, Bytes.size(), &Record);
  if (EFI_ERROR(Status)) {
    if (Record != nullptr) {
      fuzz::Fail("a refused option gave a record");
    }
    if (Data != nullptr) {
      FreePool(Data);
    }
    return;
  }
  const auto *Begin = static_cast<const UINT8 *>(Data);
  const auto *End = Begin + Bytes.size();
  const auto *Description = reinterpret_cast<const UINT8 *>(Record->Description);
  if (Description < Begin || Description + (StrLen(Record->Description) + 1) * 2 > End) {
    fuzz::Fail("description outside the option");
  }
  const auto *Paths = reinterpret_cast<const UINT8 *>(Record->FilePathList);
  if (Paths < Begin || Paths + Record->FilePathListLength > End) {
    fuzz::Fail("file path list outside the option");
  }
  if (Record->OptionalData != nullptr) {
    const auto *Optional = static_cast<const UINT8 *>(Record->OptionalData);
    if (Optional < Begin || Optional + Record->OptionalDataSize > End) {
      fuzz::Fail("optional data outside the option");
    }
  }
  (void)LoadOptionHasValidFilePath(Record);
  FreeLoadOptionRecord(Record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 2 || Size > (1 << 20)) {
    return 0;
  }
  host::Platform *P = &fuzz::BeginInput();
  uint8_t Mode = Data[0];
  size_t OptionalLength = std::min<size_t>(Data[1], Size - 2);
  std::vector<uint8_t> Optional(Data + 2, Data + 2 + OptionalLength);
  std::vector<uint8_t> Bytes(Data + 2 + OptionalLength, Data + Size);
  if (Mode & 1) {
    BootOption(std::vector<uint8_t>(Data + 2, Data + Size));
  } else {
    AndroidImage(P, Mode, Optional, Bytes);
  }
  fuzz::EndInput();
  return 0;
}
