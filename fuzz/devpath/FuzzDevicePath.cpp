// Device paths from outside: arbitrary text through the text parser, and
// arbitrary bytes through the validity check and the text converter.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "lib/base/Alloc.h"
#include "lib/base/DevicePathUtil.h"
#include "lib/base/Globals.h"
#include "lib/devpath/DevicePathFromText.h"
#include "lib/print/DevicePathToText.h"
#include "platform/core/Platform.h"

// Bit 0 of the first byte picks the route for the rest; texts and paths made on either are freed
// before EndInput, which fails the input on leftover pool memory.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0) {
    return 0;
  }
  fuzz::BeginInput();
  if (Data[0] & 1) {
    // Six input bytes give three characters: four bytes are copied, the odd fifth is dropped, and
    // the last character stays 0 as terminator.
    std::vector<CHAR16> Text((Size - 1) / 2 + 1, 0);
    memcpy(Text.data(), Data + 1, (Size - 1) & ~size_t(1));
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromText(Text.data());
    if (Path != nullptr) {
      CHAR16 *Back = DevicePathToText(Path, FALSE, FALSE);
      FreePool(Back);
      FreePool(Path);
    }
  } else {
    std::vector<UINT8> Bytes(Data + 1, Data + Size);
    auto *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
    // The converter gets no length, so only bytes that hold a whole 4-byte node header and pass
    // the check reach it.
    if (Bytes.size() >= 4 && IsDevicePathValid(Path, Bytes.size())) {
      CHAR16 *Text = DevicePathToText(Path, Data[0] & 2, Data[0] & 4);
      FreePool(Text);
    }
  }
  fuzz::EndInput();
  return 0;
}
