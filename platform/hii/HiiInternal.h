// State shared by the HII database, string, configuration routing, form
// browser and pop-up stand-ins of one platform. Host C++.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/uefi/Protocol/FormBrowser2.h"
#include "lib/uefi/Protocol/HiiConfigRouting.h"
#include "lib/uefi/Protocol/HiiDatabase.h"
#include "lib/uefi/Protocol/HiiPopup.h"
#include "lib/uefi/Protocol/HiiString.h"
#include "platform/core/Platform.h"

namespace host::hii {

struct StringPackage {
  std::string Language;                     // primary language
  std::vector<std::string> Secondary;       // further ';'-separated tags of the header
  std::u16string LanguageWindow;            // 16 units, kept for export
  uint16_t LanguageName = 0;
  std::map<uint16_t, std::u16string> Strings;
};

struct Package {
  uint8_t Type = 0;
  std::vector<uint8_t> Bytes;  // the whole package, header included (strings: as registered)
  int StringIndex = -1;        // index into PackageList::Strings for string packages
};

struct PackageList {
  EFI_GUID Guid{};
  EFI_HANDLE Driver = nullptr;
  std::vector<Package> Packages;  // in list order, end package not included
  std::vector<StringPackage> Strings;
  bool Alive = true;
  // Highest string id used in any language.
  uint16_t MaxStringId() const;
  StringPackage *FindLanguage(const std::string &Language);
};

struct Notify {
  uint8_t PackageType;
  EFI_GUID PackageGuid;
  bool HasGuid;
  EFI_HII_DATABASE_NOTIFY Function;
  EFI_HII_DATABASE_NOTIFY_TYPE Type;
  bool Alive = true;
};

class Session;

struct State {
  Platform *P = nullptr;
  EFI_HANDLE Handle = nullptr;
  EFI_HII_DATABASE_PROTOCOL Database{};
  EFI_HII_STRING_PROTOCOL String{};
  EFI_HII_CONFIG_ROUTING_PROTOCOL Routing{};
  EFI_FORM_BROWSER2_PROTOCOL Browser{};
  EFI_HII_POPUP_PROTOCOL Popup{};
  std::vector<std::unique_ptr<PackageList>> Lists;  // kept after removal so that handles stay unique
  std::vector<std::unique_ptr<Notify>> Notifies;
  std::vector<Session *> Sessions;  // open browser sessions, innermost last
  std::vector<std::string> PopupLog;
  std::vector<EFI_HII_POPUP_SELECTION> PopupAnswers;  // queued answers, first used first
  bool AnswerConsolePopups = true;  // a key waits for drivers that draw their own message boxes
  std::string Language;  // language the browser shows ("" = platform language, else first)
};

// The state of the platform now running (installed by InstallHii).
State *Current();

PackageList *FindList(EFI_HII_HANDLE Handle);
bool SameLanguage(const std::string &A, const std::string &B);
// The string in Language ("" = first package), or nothing.
std::optional<std::u16string> LookupString(PackageList *List, uint16_t Id, const std::string &Language);
// The language the browser shows for a list.
std::string DisplayLanguage(PackageList *List);

// Pool copy of a UTF-16 text (the platform's boot-services pool); NULL when memory is short.
CHAR16 *PoolString(const std::u16string &Text);
void FreePoolBuffer(void *Buffer);

// Configuration strings.
struct BlockElement {
  uint64_t Offset = 0;
  uint64_t Width = 0;
  std::vector<uint8_t> Value;  // block bytes (little-endian order), only in responses
  size_t Start = 0;            // index of the element's "OFFSET" in the text
  size_t End = 0;              // index after the element (at '&' or the end)
};
struct ConfigHeader {
  bool Present = false;
  EFI_GUID Guid{};
  std::u16string Name;
  std::vector<uint8_t> Path;
  bool HasAltCfg = false;
  uint16_t AltCfg = 0;
  size_t End = 0;  // index after the header
};
// Parses one configuration request or response (header optional; blocks
// with or without values). On failure ErrorAt is the index of the first
// character that is wrong.
EFI_STATUS ParseConfig(const std::u16string &Text, bool WantValues, ConfigHeader &Header, std::vector<BlockElement> &Elements,
                       size_t &ErrorAt);
std::u16string HexBytes(const uint8_t *Bytes, size_t Count);
// Lower-case header text for a store and a driver handle.
std::u16string BuildHeader(const EFI_GUID &Guid, const std::u16string &Name, EFI_HANDLE Driver);
// "OFFSET=..&WIDTH=..&VALUE=.." of one block of a buffer.
std::u16string BlockText(uint64_t Offset, uint64_t Width, const uint8_t *Block);
// The separate <ConfigRequest>/<ConfigResp> parts of a multi-part string
// (each starts at "GUID="), as [start, end) index pairs.
std::vector<std::pair<size_t, size_t>> SplitConfig(const std::u16string &Text);
// Device path bytes of a handle (empty when it has none).
std::vector<uint8_t> HandlePath(EFI_HANDLE Handle);

uint16_t Read16(const uint8_t *P);
uint32_t Read32(const uint8_t *P);
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B);
// The bytes of a device path up to and with its end node (empty when a node
// is malformed or the path runs beyond 64 KiB).
std::vector<uint8_t> DevicePathBytes(const void *Path);

// Calls Visit for each opcode (start, length) of the form packages of a list.
void ForEachOpcode(const PackageList &L, const std::function<void(const uint8_t *, size_t)> &Visit);
// Buffer variable stores the form packages of a list declare (GUID, name).
std::vector<std::pair<EFI_GUID, std::u16string>> ListStores(const PackageList &L);
bool ListHasStore(const PackageList &L, const EFI_GUID &Guid, const std::u16string &Name);

void InstallDatabase(State &S);
void InstallRouting(State &S);
void InstallBrowser(State &S);
// Shows a message as a pop-up on the console and returns the answer.
EFI_HII_POPUP_SELECTION ShowPopup(EFI_HII_POPUP_STYLE Style, EFI_HII_POPUP_TYPE Type, const std::u16string &Message);

}  // namespace host::hii
