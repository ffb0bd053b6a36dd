// The boot application's load options from outside: arbitrary bytes as the
// image's load options through the load-options grammar, and arbitrary
// text through the tokeniser, which must end, consume what it reports, and
// hand back complete pool texts. Nothing may be left in pool memory.
//
// Input: [mode] then the bytes. mode bit 0 clear: the bytes are the load
// options (raw, any length); set: the bytes are UTF-16 text for the
// tokeniser.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "boot/kernel/Vesperine.h"
#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/String.h"
#include "platform/core/Platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0) {
    return 0;
  }
  host::Platform *P = &fuzz::BeginInput();
  if ((Data[0] & 1) == 0) {
    P->SetLoadOptions(P->TestImageHandle(), Data + 1, Size - 1);
    CHAR16 *Kernel = nullptr, *Fdt = nullptr, *Initrd = nullptr, *CommandLine = nullptr;
    UINTN Atag = 0;
    EFI_STATUS Status = ParseLoadOptions(&Kernel, &Fdt, &Initrd, &CommandLine, &Atag);
    for (CHAR16 *Text : {Kernel, Fdt, Initrd, CommandLine}) {
      if (Text != nullptr) {
        if (EFI_ERROR(Status)) {
          fprintf(stderr, "failed parse returned a text\n");
          abort();
        }
        (void)StrLen(Text);
        FreePool(Text);
      }
    }
    P->SetLoadOptions(P->TestImageHandle(), nullptr, 0);
  } else {
    std::vector<CHAR16> Text((Size - 1) / 2 + 1, 0);
    memcpy(Text.data(), Data + 1, (Size - 1) & ~size_t(1));
    const CHAR16 *Cursor = Text.data();
    const CHAR16 *End = Text.data() + Text.size() - 1;
    for (int Tokens = 0;; Tokens++) {
      const CHAR16 *Before = Cursor;
      CHAR16 *Token = nullptr;
      EFI_STATUS Status = GetNextToken(&Cursor, &Token);
      if (Status == EFI_NOT_FOUND) {
        if (Cursor != Before) {
          fprintf(stderr, "cursor moved without a token\n");
          abort();
        }
        break;
      }
      if (EFI_ERROR(Status) || Token == nullptr || Cursor <= Before || Cursor > End || Tokens > int(Text.size())) {
        fprintf(stderr, "tokeniser: bad step (status %zx)\n", size_t(Status));
        abort();
      }
      if (StrLen(Token) == 0 || StrLen(Token) > size_t(Cursor - Before)) {
        fprintf(stderr, "token longer than what was consumed\n");
        abort();
      }
      FreePool(Token);
    }
  }
  fuzz::EndInput();
  return 0;
}
