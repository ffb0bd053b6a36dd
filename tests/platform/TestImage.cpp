// A tiny image for the platform's image tests: counts its starts in a
// global of its own, keeps one pool buffer, prints to the console, and
// acts on its load options ("exit", "leak", "event", "protocol").
#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/uefi/Protocol/LoadedImage.h"

namespace {

// Raised once per start that gets past LibInitializeTables and never reset, so the printed digit
// tells a start on kept globals from one on fresh ones, which prints 1.
UINTN mStarts = 0;
VOID *mKept = nullptr;
bool mLeak = false;
EFI_EVENT mEvent = nullptr;
UINT32 mInterface = 0;
EFI_GUID mTestProtocolGuid = {0x7E57DA7A, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};

// LoadOptionsSize counts bytes, and the terminator must match too: u"exit" needs 10 bytes, and
// with only 8 the loop runs out and the answer is false. Word is never read past its NUL, because
// that position returns either way.
bool OptionIs(EFI_LOADED_IMAGE_PROTOCOL *Loaded, const CHAR16 *Word) {
  if (Loaded->LoadOptions == nullptr || Loaded->LoadOptionsSize < 2) return false;
  const CHAR16 *Opt = static_cast<const CHAR16 *>(Loaded->LoadOptions);
  UINTN Chars = Loaded->LoadOptionsSize / sizeof(CHAR16);
  for (UINTN K = 0; K < Chars; K++) {
    if (Opt[K] != Word[K]) return false;
    if (Word[K] == 0) return true;
  }
  return false;
}

VOID EFIAPI Nothing(EFI_EVENT, VOID *) {}

// Under "leak" the buffer is left allocated on purpose. Otherwise the pointer is cleared, so a
// second call does not free it twice.
EFI_STATUS EFIAPI TestImageUnload(EFI_HANDLE) {
  if (!mLeak && mKept != nullptr) {
    FreePool(mKept);
    mKept = nullptr;
  }
  return EFI_SUCCESS;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle,
                                                                            EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = LibInitializeTables(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  mStarts++;
  CHAR16 Text[] = u"test image start 0\r\n";
  // Index 17 is the '0' before the line end; the twelfth start prints 2.
  Text[17] = CHAR16(u'0' + mStarts % 10);
  gST->ConOut->OutputString(gST->ConOut, Text);
  mKept = AllocatePool(100);
  if (mKept == nullptr) return EFI_OUT_OF_RESOURCES;

  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status)) return Status;
  Loaded->Unload = TestImageUnload;
  mLeak = OptionIs(Loaded, u"leak");
  if (OptionIs(Loaded, u"event")) gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &mEvent);
  if (OptionIs(Loaded, u"protocol")) {
    EFI_HANDLE H = nullptr;
    gBS->InstallProtocolInterface(&H, &mTestProtocolGuid, EFI_NATIVE_INTERFACE, &mInterface);
  }
  if (OptionIs(Loaded, u"exit")) {
    // Exit does not come back here, so the buffer is given back first, and the cleared pointer
    // leaves TestImageUnload nothing to free.
    FreePool(mKept);
    mKept = nullptr;
    gBS->Exit(ImageHandle, EFI_ABORTED, 0, nullptr);
    gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16 *>(u"not reached\r\n"));
  }
  return EFI_SUCCESS;
}
