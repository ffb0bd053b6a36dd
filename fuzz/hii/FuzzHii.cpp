// HII input from outside: arbitrary package lists registered with the HII
// database (then looked up and removed), and arbitrary configuration
// strings through the routing protocol's ConfigToBlock and BlockToConfig.
// Progress must point into the string given, the block must not be
// written past its size, and no pool memory may be left behind.
//
// Input: [mode][block size][bytes...]
//   mode 0: package list (its length field set to the input's length)
//   mode 1: configuration response (UTF-16) to a block
//   mode 2: configuration request (UTF-16, up to a 0 character) and the
//           block (the rest) to a configuration response
//   mode 3: IFR: the bytes as the forms package of a list (with a string
//           package), opened in the form browser (the block size byte
//           picks the question to change and whether to submit;
//           FUZZ_VERBOSE in the environment prints the rendered form)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "platform/core/Platform.h"
#include "platform/hii/Hii.h"

namespace {

std::vector<CHAR16> Text(const uint8_t *Data, size_t Size) {
  std::vector<CHAR16> T(Size / 2 + 1, 0);
  memcpy(T.data(), Data, Size & ~size_t(1));
  return T;
}

void CheckProgress(const EFI_STRING Progress, const std::vector<CHAR16> &T) {
  if (Progress != nullptr && (Progress < T.data() || Progress >= T.data() + T.size())) {
    fuzz::Fail("progress outside the string");
  }
}

// A package list of a string package (ids 1 and 2) and a forms package
// holding the IFR bytes.
std::vector<uint8_t> FormsPackageList(const uint8_t *Ifr, size_t Size) {
  std::vector<uint8_t> List(20, 0);
  auto Package = [&List](uint8_t Type, const std::vector<uint8_t> &Body) {
    uint32_t Header = uint32_t(Body.size() + 4) | uint32_t(Type) << 24;
    List.insert(List.end(), reinterpret_cast<uint8_t *>(&Header), reinterpret_cast<uint8_t *>(&Header) + 4);
    List.insert(List.end(), Body.begin(), Body.end());
  };
  static const char16_t *const kStrings[] = {u"Prompt", u"Help"};
  std::vector<uint8_t> Strings = {0, 0, 0, 0, 0, 0, 0, 0};  // header and string info offsets, set below
  Strings.resize(8 + 32 + 2, 0);
  Strings.insert(Strings.end(), {'e', 'n', '-', 'U', 'S', 0});
  uint32_t HeadSize = uint32_t(Strings.size() + 4);
  memcpy(Strings.data(), &HeadSize, 4);
  memcpy(Strings.data() + 4, &HeadSize, 4);
  Strings[8 + 32] = 1;  // language window
  for (const char16_t *Text : kStrings) {
    Strings.push_back(0x14);  // a UCS-2 string block
    for (const char16_t *C = Text; *C != 0; C++) {
      Strings.push_back(uint8_t(*C));
      Strings.push_back(uint8_t(*C >> 8));
    }
    Strings.insert(Strings.end(), {0, 0});
  }
  Strings.push_back(0);  // end block
  Package(EFI_HII_PACKAGE_STRINGS, Strings);
  Package(EFI_HII_PACKAGE_FORMS, std::vector<uint8_t>(Ifr, Ifr + Size));
  Package(EFI_HII_PACKAGE_END, {});
  uint32_t Length = uint32_t(List.size());
  memcpy(List.data() + 16, &Length, 4);
  return List;
}

// IFR from outside: the form browser parses the forms package of a list
// (every opcode, scope and expression in it), loads its stores, renders the
// first form, changes and selects questions by id (picked by Pick), and
// submits. Nothing may be read outside the package, and closing the
// session and removing the list leave nothing behind.
void OpenForms(EFI_HII_DATABASE_PROTOCOL *Database, const uint8_t *Ifr, size_t Size, size_t Pick) {
  std::vector<uint8_t> List = FormsPackageList(Ifr, Size);
  EFI_HII_HANDLE Handle = nullptr;
  if (Database->NewPackageList(Database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), nullptr,
                               &Handle) != EFI_SUCCESS) {
    return;
  }
  {
    EFI_STATUS Status = EFI_SUCCESS;
    auto Session = host::FormSession::Open(Handle, nullptr, 0, &Status);
    if (getenv("FUZZ_VERBOSE") != nullptr) {
      fprintf(stderr, "form set: %s\n", Session != nullptr ? Session->Render().c_str() : "not opened");
    }
    if (Session != nullptr) {
      (void)Session->Render();
      uint16_t Question = uint16_t(Pick % 8);
      (void)Session->Set(Question, (Pick & 8) ? "1" : "0");
      (void)Session->Select(Question);
      (void)Session->Render();
      if (Pick & 16) {
        (void)Session->Submit();
      }
    }
  }
  if (Database->RemovePackageList(Database, Handle) != EFI_SUCCESS) {
    fuzz::Fail("registered form package list not removed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 2 || Size > (1 << 20)) {
    return 0;
  }
  fuzz::BeginInput([](host::Platform &Made) { host::InstallHii(Made); });
  static EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  static EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = nullptr;
  if (Database == nullptr) {
    gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database));
    gBS->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Routing));
    if (Database == nullptr || Routing == nullptr) {
      fuzz::Fail("HII protocols not installed");
    }
  }
  const uint8_t Mode = Data[0] % 4;
  const size_t BlockSize = Data[1];
  Data += 2;
  Size -= 2;

  if (Mode == 3) {
    OpenForms(Database, Data, Size, BlockSize);
  } else if (Mode == 0) {
    if (Size < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) {
      fuzz::EndInput();
      return 0;
    }
    std::vector<uint8_t> List(Data, Data + Size);
    UINT32 Length = UINT32(Size);
    memcpy(List.data() + 16, &Length, 4);
    EFI_HII_HANDLE Handle = nullptr;
    size_t Before = host::HiiPackageListCount();
    EFI_STATUS Status = Database->NewPackageList(Database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.data()),
                                                 nullptr, &Handle);
    if (Status == EFI_SUCCESS) {
      for (uint16_t Id = 0; Id < 4; Id++) {
        host::HiiLookupString(Handle, Id);
      }
      if (Database->RemovePackageList(Database, Handle) != EFI_SUCCESS) {
        fuzz::Fail("registered list not removed");
      }
    }
    if (host::HiiPackageListCount() != Before) {
      fuzz::Fail("package list count changed");
    }
  } else if (Mode == 1) {
    std::vector<CHAR16> Resp = Text(Data, Size);
    std::vector<UINT8> Block(BlockSize + 16, 0xA5);
    UINTN Room = BlockSize;
    EFI_STRING Progress = nullptr;
    EFI_STATUS Status = Routing->ConfigToBlock(Routing, Resp.data(), BlockSize == 0 ? nullptr : Block.data(), &Room, &Progress);
    CheckProgress(Progress, Resp);
    for (size_t I = BlockSize; I < Block.size(); I++) {
      if (Block[I] != 0xA5) {
        fuzz::Fail("block written past its size (status " + std::to_string(Status) + ")");
      }
    }
  } else {
    size_t End = 0;
    while (End + 1 < Size && (Data[End] | Data[End + 1]) != 0) {
      End += 2;
    }
    std::vector<CHAR16> Request = Text(Data, End);
    size_t BlockStart = std::min(End + 2, Size);
    std::vector<UINT8> Block(Data + BlockStart, Data + Size);
    EFI_STRING Config = nullptr;
    EFI_STRING Progress = nullptr;
    EFI_STATUS Status = Routing->BlockToConfig(Routing, Request.data(), Block.empty() ? nullptr : Block.data(), Block.size(),
                                               &Config, &Progress);
    CheckProgress(Progress, Request);
    if (Config != nullptr) {
      if (EFI_ERROR(Status)) {
        fuzz::Fail("failed conversion handed out a string");
      }
      size_t Length = 0;
      while (Config[Length] != 0) {
        Length++;
      }
      FreePool(Config);
    }
  }
  fuzz::EndInput();
  return 0;
}
