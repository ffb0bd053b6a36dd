// Android boot images and boot options from outside: arbitrary bytes
// through LoadAndroidBootImage (header checks, placement, kernel argument
// composition) and ParseLoadOption. Nothing may be read outside the input,
// a refused image leaves no pages and no device tree table, and a parsed
// option's pointers stay inside the data.
//
// Input: [flags][optional data length][image / option bytes...]
//   flags bit 0: the header's kernel address is moved into RAM
//         bit 1: a "SerialNo" variable exists
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "boot/files/AndroidBootImage.h"
#include "boot/files/LoadOption.h"
#include "lib/base/Globals.h"
#include "platform/bootdevices/BootOptions.h"
#include "platform/core/Platform.h"

namespace {

EFI_GUID mFdtGuid = {0xB1B621D5, 0xF19C, 0x41A5, {0x83, 0x0B, 0xD9, 0x15, 0x2C, 0x69, 0xAA, 0xE0}};

bool HasFdtTable(host::Platform &P) {
  EFI_SYSTEM_TABLE *St = P.SystemTable();
  for (UINTN I = 0; I < St->NumberOfTableEntries; I++)
    if (memcmp(&St->ConfigurationTable[I].VendorGuid, &mFdtGuid, sizeof(mFdtGuid)) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 2 || Size > 1 << 20) {
    return 0;
  }
  host::Platform *P = &fuzz::BeginInput();
  const uint8_t Flags = Data[0];
  std::vector<uint8_t> Image(Data + 2, Data + Size);
  size_t OptionalSize = Data[1] < Image.size() ? Data[1] : 0;
  std::vector<uint8_t> Optional(Image.end() - long(OptionalSize), Image.end());
  if ((Flags & 1) && Image.size() >= 16) {
    uint32_t Address = 0x40100000;
    memcpy(Image.data() + 12, &Address, 4);
  }
  if (Flags & 2) host::SetSerialNumber(*P, u"FUZZ");
  size_t PagesBefore = P->PageReport().size();
  P->InstallConfigurationTable(mFdtGuid, nullptr);

  EFI_PHYSICAL_ADDRESS Kernel = 0;
  UINTN KernelSize = 0;
  std::vector<uint8_t> Header = Image;
  EFI_STATUS Status = LoadAndroidBootImage(Image.data(), Image.size(), Optional.empty() ? nullptr : Optional.data(), Optional.size(), &Kernel, &KernelSize);
  if (Status == EFI_SUCCESS) {
    uint32_t RamdiskSize, Ramdisk;
    memcpy(&RamdiskSize, Image.data() + 16, 4);
    memcpy(&Ramdisk, Image.data() + 20, 4);
    if (memcmp(reinterpret_cast<void *>(UINTN(Kernel)), Header.data() + *reinterpret_cast<uint32_t *>(Header.data() + 36), KernelSize) != 0)
      fuzz::Fail("kernel not copied");
    gBS->FreePages(Kernel, EFI_SIZE_TO_PAGES(KernelSize));
    if (RamdiskSize != 0) gBS->FreePages(Ramdisk, EFI_SIZE_TO_PAGES(UINTN(RamdiskSize)));
  } else if (HasFdtTable(*P)) {
    fuzz::Fail("refused image left a device tree table");
  }
  if (P->PageReport().size() != PagesBefore) fuzz::Fail("pages left behind");
  P->RuntimeServices()->SetVariable(const_cast<CHAR16 *>(u"SerialNo"), &gAndroidSerialNoGuid, 0, 0, nullptr);

  // The same bytes as a load option.
  std::vector<uint8_t> Option(Data + 2, Data + Size);
  LOAD_OPTION_RECORD Record{};
  LOAD_OPTION_RECORD *R = &Record;
  if (ParseLoadOption(Option.data(), Option.size(), &R) == EFI_SUCCESS) {
    const uint8_t *Begin = Option.data(), *End = Option.data() + Option.size();
    const uint8_t *Path = reinterpret_cast<const uint8_t *>(Record.FilePathList);
    if (Path < Begin || Path + Record.FilePathListLength > End) fuzz::Fail("file path list outside the option");
    if (Record.OptionalData != nullptr &&
        (static_cast<const uint8_t *>(Record.OptionalData) < Begin || static_cast<const uint8_t *>(Record.OptionalData) + Record.OptionalDataSize != End))
      fuzz::Fail("optional data outside the option");
    LoadOptionHasValidFilePath(&Record);
  }
  fuzz::EndInput();
  return 0;
}
