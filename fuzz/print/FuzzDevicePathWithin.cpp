// Device path bytes from outside that were never checked for validity,
// through the converter that is given their size: it must read nothing
// beyond it (the bytes are an exact heap copy, so a read past them is
// caught) and hand back a complete pool text.
//
// Input: [flags][path bytes...]; flags bit 0: display forms, bit 1: short
// names of well-known vendor nodes.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/String.h"
#include "lib/print/DevicePathToText.h"
#include "platform/core/Platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0) {
    return 0;
  }
  fuzz::BeginInput();
  std::vector<uint8_t> Bytes(Data + 1, Data + Size);
  CHAR16 *Text = DevicePathToTextWithin(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data()), Bytes.size(),
                                        Data[0] & 1, (Data[0] & 2) != 0);
  if (Text != nullptr) {
    (void)StrLen(Text);
    FreePool(Text);
  }
  fuzz::EndInput();
  return 0;
}
