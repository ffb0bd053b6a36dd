// Entry of the Linux boot application: library start-up, the boot request
// from the shell's words or from the load options of a boot option, its
// conversion into device paths and an ASCII command line, and the final
// error report.
#include "boot/kernel/Vesperine.h"
#include "lib/base/Alloc.h"
#include "lib/base/Base.h"
#include "lib/base/Globals.h"
#include "lib/base/HiiUtil.h"
#include "lib/base/Hob.h"
#include "lib/base/List.h"
#include "lib/base/Memory.h"
#include "lib/base/String.h"
#include "lib/uefi/Protocol/DevicePathFromText.h"
#include "lib/uefi/Protocol/LoadedImage.h"
#include "shell/ShellLib.h"

namespace {

// Takes the address of the owner's pointer so that it can be cleared after the free; releasing the
// same field twice is therefore harmless, and an unset field is skipped.
VOID ReleaseText(CHAR16 **Text) {
  if (*Text != nullptr) {
    FreePool(*Text);
    *Text = nullptr;
  }
}

// Puts the request back to its initial state, all texts NULL and VESPERINE_NO_ATAG set, so it also
// suits a request that was only partly filled when parsing failed.
VOID ReleaseRequest(BOOT_REQUEST *Request) {
  ReleaseText(&Request->KernelPath);
  ReleaseText(&Request->FdtPath);
  ReleaseText(&Request->InitrdPath);
  ReleaseText(&Request->CommandLine);
  Request->AtagMachineId = VESPERINE_NO_ATAG;
}

// A flag is exactly "-" and one more character: "-c" is one, while "-" and "-ab" are ordinary
// tokens. The tests run left to right, so nothing past the terminator is read.
BOOLEAN IsFlag(const CHAR16 *Token) { return Token[0] == u'-' && Token[1] != 0 && Token[2] == 0; }

// Replaces *Field by Value (both pool texts).
VOID StoreText(CHAR16 **Field, CHAR16 *Value) {
  // Ownership of Value passes to the field. Freeing the old text first lets a repeated flag
  // replace its earlier value without a leak, so the last one given wins.
  ReleaseText(Field);
  *Field = Value;
}

// The load options as a terminated pool text: the options are the boot
// option's bytes, which need not end with a terminator.
CHAR16 *LoadOptionsText(const EFI_LOADED_IMAGE_PROTOCOL *Loaded) {
  // The division drops an odd trailing byte: 7 bytes of options give 3 characters and an 8-byte
  // buffer, whose last two bytes stay zero as the terminator.
  UINTN Characters = Loaded->LoadOptionsSize / sizeof(CHAR16);
  CHAR16 *Text = static_cast<CHAR16 *>(AllocateZeroPool((Characters + 1) * sizeof(CHAR16)));
  if (Text != nullptr) {
    CopyMem(Text, Loaded->LoadOptions, Characters * sizeof(CHAR16));
  }
  return Text;
}

// Reads a kernel path, then pairs of flag and value. Tokens stored in Request belong to it at
// once, so on failure it may be partly filled and the caller has to release it; tokens that were
// not stored are freed here.
EFI_STATUS ParseOptionsText(const CHAR16 *Options, BOOT_REQUEST *Request) {
  const CHAR16 *Cursor = Options;
  CHAR16 *Token = nullptr;
  EFI_STATUS Status = GetNextToken(&Cursor, &Token);
  if (Status == EFI_NOT_FOUND) {
    PrintUsage(nullptr);
    return EFI_INVALID_PARAMETER;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The kernel path has no flag of its own and must come first, so a leading flag means that it
  // was left out.
  if (IsFlag(Token)) {
    PrintHiiMessage(nullptr, MSG_NO_KERNEL_PATH);
    FreePool(Token);
    return EFI_NOT_FOUND;
  }
  Request->KernelPath = Token;

  BOOLEAN AtagGiven = FALSE;
  BOOLEAN FdtGiven = FALSE;
  while (*Cursor != 0) {
    CHAR16 *Flag = nullptr;
    Status = GetNextToken(&Cursor, &Flag);
    // Blanks after the last pair keep the loop condition true but yield no token; that is a normal
    // end, not an error.
    if (Status == EFI_NOT_FOUND) {
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (!IsFlag(Flag)) {
      PrintHiiMessage(nullptr, MSG_INVALID_FLAG, Flag[0], Flag[1]);
      FreePool(Flag);
      return EFI_INVALID_PARAMETER;
    }
    // The letter is saved before the token is freed because the messages and the switch below
    // still need it.
    CHAR16 Letter = Flag[1];
    FreePool(Flag);

    CHAR16 *Value = nullptr;
    Status = GetNextToken(&Cursor, &Value);
    if (Status == EFI_NOT_FOUND) {
      PrintHiiMessage(nullptr, MSG_MISSING_VALUE, Letter);
      return EFI_INVALID_PARAMETER;
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // For "-c -d x" the "-d" is reported as a missing value for "c" instead of being taken as the
    // command line. Quoting does not change this, since GetNextToken has already removed the
    // quotes.
    if (IsFlag(Value)) {
      PrintHiiMessage(nullptr, MSG_MISSING_VALUE, Letter);
      FreePool(Value);
      return EFI_INVALID_PARAMETER;
    }

    switch (Letter) {
      case u'a':
        // The ATAG machine id and a device tree exclude each other. Each of the two cases checks
        // whether the other was seen earlier, so the conflict is found in either order.
        if (FdtGiven) {
          PrintHiiMessage(nullptr, MSG_ATAG_AND_FDT);
          FreePool(Value);
          return EFI_INVALID_PARAMETER;
        }
        Request->AtagMachineId = VesperineDecimalValue(Value);
        FreePool(Value);
        AtagGiven = TRUE;
        break;
      case u'c':
        StoreText(&Request->CommandLine, Value);
        break;
      case u'd':
        // Value is stored before the conflict check, so on the error return it already belongs to
        // Request and must not be freed here, unlike in the "a" case.
        StoreText(&Request->FdtPath, Value);
        if (AtagGiven) {
          PrintHiiMessage(nullptr, MSG_ATAG_AND_FDT);
          return EFI_INVALID_PARAMETER;
        }
        FdtGiven = TRUE;
        break;
      case u'f':
        StoreText(&Request->InitrdPath, Value);
        break;
      default:
        PrintHiiMessage(nullptr, MSG_INVALID_FLAG, u'-', Letter);
        FreePool(Value);
        return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

// Device path of a text: from the shell (a file path) first when asked,
// else from its text form. NULL when neither applies.
EFI_DEVICE_PATH_PROTOCOL *ShellFilePath(const CHAR16 *Text) {
  // The member is tested as well as the protocol pointer. A NULL result makes VesperineMain keep
  // the text and convert it with the firmware's protocol instead.
  if (gEfiShellProtocol == nullptr || gEfiShellProtocol->GetDevicePathFromFilePath == nullptr) {
    return nullptr;
  }
  return gEfiShellProtocol->GetDevicePathFromFilePath(Text);
}

VOID ReleaseDevicePath(EFI_DEVICE_PATH_PROTOCOL **Path) {
  if (*Path != nullptr) {
    FreePool(*Path);
    *Path = nullptr;
  }
}

}  // namespace

// For u" 0042b" the blank and both zeros are skipped, then 4 becomes 4 * 10 + 2 = 42 and the "b"
// ends the number.
UINTN VesperineDecimalValue(const CHAR16 *Text) {
  while (*Text == u' ' || *Text == u'\t' || *Text == u'0') {
    Text++;
  }
  UINTN Value = 0;
  for (; *Text >= u'0' && *Text <= u'9'; Text++) {
    Value = Value * 10 + UINTN(*Text - u'0');
  }
  return Value;
}

// Quotes may open and close inside a token: a"b c"^"d yields the single token ab c"d, the quoted
// blank kept and the escaped quote copied. On success the cursor stops at the blank or terminator
// that ended the token, and the caller owns the text.
EFI_STATUS GetNextToken(const CHAR16 **Cursor, CHAR16 **Token) {
  const CHAR16 *Start = *Cursor;
  const CHAR16 *Read = Start;
  while (*Read == u' ') {
    Read++;
  }
  // Each character read produces at most one character of output, so the size of the remaining
  // text, terminator included, is enough for any token.
  CHAR16 *Buffer = static_cast<CHAR16 *>(AllocatePool(StrSize(Read)));
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  BOOLEAN Quoted = FALSE;
  BOOLEAN Escape = TRUE;  // the next character may be special
  UINTN Length = 0;
  for (;; Read++) {
    CHAR16 Char = *Read;
    // Inside quotes a blank does not end the token, but the terminator does, so an unclosed quote
    // runs to the end of the text.
    if (Char == 0 || (Char == u' ' && !Quoted)) {
      break;
    }
    if (!Escape) {
      Buffer[Length++] = Char;
      Escape = TRUE;
      continue;
    }
    Escape = FALSE;
    if (Char == u'^') {
      continue;  // the next character is taken as it is
    }
    if (Char == u'"') {
      Quoted = !Quoted;
      Escape = TRUE;
      continue;
    }
    Buffer[Length++] = Char;
    Escape = TRUE;
  }
  // Besides the end of the text, an empty pair of quotes also lands here: "" counts as no token,
  // and a flag followed by it is reported as lacking its value.
  if (Length == 0) {
    FreePool(Buffer);
    *Cursor = Start;
    return EFI_NOT_FOUND;
  }
  Buffer[Length] = 0;
  *Cursor = Read;
  *Token = Buffer;
  return EFI_SUCCESS;
}

// The outputs are set to their empty values first and filled only on success, so the caller can
// release them whatever status comes back.
EFI_STATUS ParseLoadOptions(CHAR16 **KernelPath, CHAR16 **FdtPath, CHAR16 **InitrdPath, CHAR16 **CommandLine, UINTN *AtagMachineId) {
  BOOT_REQUEST Request = {nullptr, nullptr, nullptr, nullptr, VESPERINE_NO_ATAG};
  *KernelPath = nullptr;
  *FdtPath = nullptr;
  *InitrdPath = nullptr;
  *CommandLine = nullptr;
  *AtagMachineId = VESPERINE_NO_ATAG;

  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Fewer than two bytes cannot hold even one character, so this is treated like having no options
  // at all.
  if (Loaded->LoadOptions == nullptr || Loaded->LoadOptionsSize < sizeof(CHAR16)) {
    PrintUsage(nullptr);
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 *Options = LoadOptionsText(Loaded);
  if (Options == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = ParseOptionsText(Options, &Request);
  // The tokens are copies of their own, so the options text can go before the status is looked at.
  FreePool(Options);
  if (EFI_ERROR(Status)) {
    ReleaseRequest(&Request);
    return Status;
  }
  *KernelPath = Request.KernelPath;
  *FdtPath = Request.FdtPath;
  *InitrdPath = Request.InitrdPath;
  *CommandLine = Request.CommandLine;
  *AtagMachineId = Request.AtagMachineId;
  return EFI_SUCCESS;
}

EFI_STATUS VesperineMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Services the application cannot do without: a firmware that lacks one
  // hears which (the standalone image brings its own device path from
  // text; nothing stands in for the HII database that holds the messages).
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText = nullptr;
  // Checked before the message package is registered, so this early return has nothing to undo.
  // The text is printed directly because the HII messages are not available yet.
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr, reinterpret_cast<VOID **>(&FromText))) || FromText == nullptr) {
    VesperinePrint(u"ERROR: The firmware offers no device path from text protocol, which this application needs (%r).\n", EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  gVesperineHiiHandle = HiiRegisterPackageList(&gVesperineHiiGuid, ImageHandle, gVesperineStringPackage, nullptr);
  if (gVesperineHiiHandle == nullptr) {
    VesperinePrint(gHiiDatabase == nullptr ? u"ERROR: The firmware offers no HII database protocol, which this application needs (%r).\n"
                                           : u"ERROR: The firmware's HII database could not take this application's messages (%r).\n",
                   EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }

  BOOT_REQUEST Request = {nullptr, nullptr, nullptr, nullptr, VESPERINE_NO_ATAG};
  EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath = nullptr;
  CHAR8 *AsciiCommandLine = nullptr;
  // Texts and Paths are walked with one index: entry N of Paths receives the device path made from
  // entry N of Texts, so both must keep the same order and length.
  CHAR16 **Texts[] = {&Request.KernelPath, &Request.FdtPath, &Request.InitrdPath};
  EFI_DEVICE_PATH_PROTOCOL **Paths[] = {&KernelDevicePath, &FdtDevicePath, &InitrdDevicePath};

  VOID *ShellParameters = nullptr;
  EFI_STATUS Status;
  // The shell parameters protocol on the image handle tells a start from the shell, whose words
  // are parsed, from a start as a boot option, which has only load options.
  if (!EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, &ShellParameters))) {
    Status = ParseShellArguments(&Request.KernelPath, &Request.FdtPath, &Request.InitrdPath, &Request.CommandLine, &Request.AtagMachineId);
    for (UINTN Index = 0; !EFI_ERROR(Status) && Index < 3; Index++) {
      if (*Texts[Index] != nullptr) {
        *Paths[Index] = ShellFilePath(*Texts[Index]);
        if (*Paths[Index] != nullptr) {
          // Releasing the converted text makes the next loop skip this entry; otherwise that loop
          // would overwrite the path and leak it.
          ReleaseText(Texts[Index]);
        }
      }
    }
  } else {
    Status = ParseLoadOptions(&Request.KernelPath, &Request.FdtPath, &Request.InitrdPath, &Request.CommandLine, &Request.AtagMachineId);
  }

  // Converts what is still text: everything from the load options, or what the shell could not
  // resolve. The first failure ends the loop, and paths already made are released at the end.
  for (UINTN Index = 0; !EFI_ERROR(Status) && Index < 3; Index++) {
    if (*Texts[Index] != nullptr) {
      *Paths[Index] = FromText->ConvertTextToDevicePath(*Texts[Index]);
      if (*Paths[Index] == nullptr) {
        Status = EFI_INVALID_PARAMETER;
      }
    }
  }

  if (!EFI_ERROR(Status) && Request.CommandLine != nullptr) {
    UINTN Length = StrLen(Request.CommandLine);
    AsciiCommandLine = static_cast<CHAR8 *>(AllocatePool(Length + 1));
    if (AsciiCommandLine == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      // The bound includes Length so that the terminator is copied too. Only the low byte of each
      // character is kept, which is exact for ASCII.
      for (UINTN Index = 0; Index <= Length; Index++) {
        AsciiCommandLine[Index] = CHAR8(Request.CommandLine[Index] & 0xFF);
      }
    }
  }

  // Starts at the highest value so that the first range found replaces it; with no ranges it stays
  // there and is passed on like that.
  UINT64 SystemMemoryBase = ~UINT64(0);
  if (!EFI_ERROR(Status)) {
    LIST_ENTRY Regions;
    // Only running out of memory stops the boot. The list head is not initialised here, and the
    // walk and the release below run after any status, so CollectSystemMemory has to leave a valid
    // list even when it fails.
    EFI_STATUS Collected = CollectSystemMemory(&Regions);
    if (Collected == EFI_OUT_OF_RESOURCES) {
      Status = Collected;
    }
    for (LIST_ENTRY *Link = GetFirstNode(&Regions); !IsNull(&Regions, Link); Link = GetNextNode(&Regions, Link)) {
      const SYSTEM_RAM_RANGE *Range = RecordFromMember(Link, &SYSTEM_RAM_RANGE::Link);
      if (Range->PhysicalStart < SystemMemoryBase) {
        SystemMemoryBase = Range->PhysicalStart;
      }
    }
    FreeSystemMemoryList(&Regions);
  }

  if (!EFI_ERROR(Status)) {
    if (Request.AtagMachineId == VESPERINE_NO_ATAG) {
      Status = BootLinuxWithFdt(SystemMemoryBase, KernelDevicePath, InitrdDevicePath, FdtDevicePath, AsciiCommandLine);
    } else {
      Status = BootLinuxWithAtag(SystemMemoryBase, KernelDevicePath, InitrdDevicePath, AsciiCommandLine, Request.AtagMachineId);
    }
  }

  // Every path past the registration, failed or not, comes through here. The helpers skip what was
  // never set, so no step above needs a clean-up of its own.
  ReleaseRequest(&Request);
  ReleaseDevicePath(&KernelDevicePath);
  ReleaseDevicePath(&FdtDevicePath);
  ReleaseDevicePath(&InitrdDevicePath);
  if (AsciiCommandLine != nullptr) {
    FreePool(AsciiCommandLine);
  }
  if (EFI_ERROR(Status)) {
    // This has to precede the unregistering below, because the message text comes from the
    // registered package.
    PrintHiiMessage(nullptr, MSG_BOOT_ERROR, Status);
  }
  HiiUnregisterPackageList(gVesperineHiiHandle);
  gVesperineHiiHandle = nullptr;
  return Status;
}

EFI_STATUS VesperineEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Start-up, in order; no step is fatal. The tables (boot, runtime and
  // DXE services) come first; the interrupt controller probe of real
  // firmware libraries has no effect here.
  LibInitializeTables(ImageHandle, SystemTable);
  HiiLibInitialize();
  GetHobList();
  ShellLibStart(ImageHandle, SystemTable);
  TimerCheck();

  EFI_STATUS Status = VesperineMain(ImageHandle, SystemTable);

  // Follows VesperineMain because ShellFilePath still uses the shell protocol there; the saved
  // status is returned unchanged by the shutdown.
  ShellLibDestructor(ImageHandle, SystemTable);
  return Status;
}
