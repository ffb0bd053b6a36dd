// HII configuration routing of the host platform: configuration strings
// ("GUID=...&NAME=...&PATH=...&OFFSET=...&WIDTH=...&VALUE=...") to and from
// binary blocks, and requests routed to the configuration access protocol
// of the driver that registered the form set.
#include <cstring>
#include <functional>

#include "lib/uefi/Protocol/HiiConfigAccess.h"
#include "lib/uefi/Protocol/HiiIfr.h"
#include "platform/hii/Hii.h"
#include "platform/hii/HiiInternal.h"

namespace host::hii {
namespace {

// Returns 0 to 15 for a hex digit of either case and -1 for anything else, so callers find the end
// of a digit run by the sign. 'c' gives 'c' - 'a' + 10 = 12.
int HexValue(char16_t C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

constexpr char16_t kHex[] = u"0123456789abcdef";

// Tells whether Word stands at Pos. Pos must not lie past the end of Text: the unsigned
// subtraction would wrap and compare would then throw. Pos equal to the size is allowed and simply
// does not match.
bool At(const std::u16string &Text, size_t Pos, const char16_t *Word) {
  size_t N = std::char_traits<char16_t>::length(Word);
  return Text.size() - Pos >= N && Text.compare(Pos, N, Word) == 0;
}

size_t HexRun(const std::u16string &Text, size_t Pos) {
  size_t End = Pos;
  while (End < Text.size() && HexValue(Text[End]) >= 0) End++;
  return End;
}

// A hex number ending at '&' or the end of the text.
bool ReadNumber(const std::u16string &Text, size_t &Pos, uint64_t &Value, size_t &ErrorAt) {
  size_t End = HexRun(Text, Pos);
  if (End == Pos) {
    ErrorAt = Pos;
    return false;
  }
  if (End < Text.size() && Text[End] != u'&') {
    ErrorAt = End;
    return false;
  }
  Value = 0;
  for (size_t I = Pos; I < End; I++) {
    // Looks at the top four bits before the shift pushes them out. Leading zeros do not trip it,
    // so the limit is on the value and not on the digit count: twenty zeros followed by "1" still
    // read as 1.
    if (Value >> 60 != 0) {
      ErrorAt = Pos;  // does not fit in 64 bits
      return false;
    }
    Value = (Value << 4) | uint64_t(HexValue(Text[I]));
  }
  Pos = End;
  return true;
}

// A run of hex digits ending at '&' or the end, of a length that is a
// multiple of Unit, as bytes in text order.
bool ReadDigits(const std::u16string &Text, size_t &Pos, size_t Unit, std::vector<uint8_t> &Bytes, size_t &ErrorAt) {
  size_t End = HexRun(Text, Pos);
  if (End < Text.size() && Text[End] != u'&') {
    ErrorAt = End;
    return false;
  }
  if ((End - Pos) % Unit != 0) {
    ErrorAt = Pos;
    return false;
  }
  Bytes.clear();
  // The first digit of a pair is the high half, so "1f20" becomes the bytes 0x1F, 0x20. Block
  // values need the reverse order, and ParseConfig turns them round afterwards.
  for (size_t I = Pos; I + 1 < End; I += 2) Bytes.push_back(uint8_t(HexValue(Text[I]) << 4 | HexValue(Text[I + 1])));
  Pos = End;
  return true;
}

// Reads GUID, NAME, PATH and an optional ALTCFG in that fixed order, with Pos moving from field to
// field. Text that does not begin with "GUID=" is a success with Header.Present false, so a caller
// that needs a header must test that flag as well as the status. On failure ErrorAt is an index
// into Text.
EFI_STATUS ParseHeader(const std::u16string &Text, ConfigHeader &Header, size_t &ErrorAt) {
  Header = ConfigHeader{};
  if (!At(Text, 0, u"GUID=")) return EFI_SUCCESS;  // no header
  size_t Pos = 5;
  std::vector<uint8_t> Bytes;
  if (!ReadDigits(Text, Pos, 2, Bytes, ErrorAt)) return EFI_INVALID_PARAMETER;
  if (Bytes.size() != sizeof(EFI_GUID)) {
    ErrorAt = 5;
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(&Header.Guid, Bytes.data(), sizeof(EFI_GUID));
  if (!At(Text, Pos, u"&NAME=")) {
    ErrorAt = Pos;
    return EFI_INVALID_PARAMETER;
  }
  Pos += 6;
  if (!ReadDigits(Text, Pos, 4, Bytes, ErrorAt)) return EFI_INVALID_PARAMETER;
  // Each name character is four digits, high byte first: "0041" gives the bytes 0x00, 0x41 and so
  // the character 'A'.
  for (size_t I = 0; I + 1 < Bytes.size(); I += 2) Header.Name.push_back(char16_t(Bytes[I] << 8 | Bytes[I + 1]));
  if (!At(Text, Pos, u"&PATH=")) {
    ErrorAt = Pos;
    return EFI_INVALID_PARAMETER;
  }
  Pos += 6;
  if (!ReadDigits(Text, Pos, 2, Header.Path, ErrorAt)) return EFI_INVALID_PARAMETER;
  if (At(Text, Pos, u"&ALTCFG=")) {
    Pos += 8;
    uint64_t Id = 0;
    if (!ReadNumber(Text, Pos, Id, ErrorAt)) return EFI_INVALID_PARAMETER;
    if (Id > 0xFFFF) {
      ErrorAt = Pos;
      return EFI_INVALID_PARAMETER;
    }
    Header.HasAltCfg = true;
    Header.AltCfg = uint16_t(Id);
  }
  Header.Present = true;
  Header.End = Pos;
  return EFI_SUCCESS;
}

// The handle whose configuration access protocol answers for a header.
EFI_HII_CONFIG_ACCESS_PROTOCOL *FindAccess(const ConfigHeader &Header) {
  State *S = Current();
  for (auto &L : S->Lists) {
    if (!L->Alive || L->Driver == nullptr) continue;
    // A path in the header decides alone; GUID and name are then not compared. With an empty path
    // the list must declare the store by GUID and name. A matching list whose driver lacks the
    // protocol does not end the search.
    bool Match = !Header.Path.empty() ? HandlePath(L->Driver) == Header.Path : ListHasStore(*L, Header.Guid, Header.Name);
    if (!Match) continue;
    void *Access = nullptr;
    if (!EFI_ERROR(S->P->BootServices()->HandleProtocol(L->Driver, &gEfiHiiConfigAccessProtocolGuid, &Access))) {
      return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Access);
    }
  }
  return nullptr;
}

// Maps a progress pointer into a part copy back into the caller's text.
EFI_STRING MapProgress(const CHAR16 *Original, size_t PartStart, const CHAR16 *Copy, size_t CopyLength, const CHAR16 *Progress) {
  // The distance from Copy is added to the start of the part: with PartStart 40 and Progress at
  // Copy + 5 the result is Original + 45. The upper bound is inclusive because progress may rest
  // on the terminating NUL. A pointer outside the copy falls back to the start of the part.
  if (Progress >= Copy && Progress <= Copy + CopyLength) return const_cast<EFI_STRING>(Original + PartStart + (Progress - Copy));
  return const_cast<EFI_STRING>(Original + PartStart);
}

EFI_STATUS EFIAPI BlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING ConfigRequest, const UINT8 *Block, const UINTN BlockSize,
                                EFI_STRING *Config, EFI_STRING *Progress);
EFI_STATUS EFIAPI ConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING ConfigResp, UINT8 *Block, UINTN *BlockSize,
                                EFI_STRING *Progress);

// An EFI variable store a registered form declares.
struct EfiStore {
  EFI_GUID Guid{};
  std::u16string Name;
  uint32_t Attributes = 0;
  uint16_t Size = 0;
};

// Searches the form packages of the live lists for a variable store with the header's GUID and
// name; the first match in list order wins. A path in the header narrows the search to drivers
// with that device path. Found is written only on a match.
bool FindEfiStore(const ConfigHeader &Header, EfiStore &Found) {
  for (auto &L : Current()->Lists) {
    if (!L->Alive || (!Header.Path.empty() && HandlePath(L->Driver) != Header.Path)) continue;
    bool Match = false;
    ForEachOpcode(*L, [&](const uint8_t *Op, size_t Length) {
      // ForEachOpcode cannot be stopped early, so Match turns the remaining visits into no-ops and
      // keeps the first store found. The length test demands at least one byte after the fixed
      // part, where the name is read.
      if (Match || Op[0] != EFI_IFR_VARSTORE_EFI_OP || Length <= sizeof(EFI_IFR_VARSTORE_EFI)) return;
      EfiStore S;
      std::memcpy(&S.Guid, Op + 4, sizeof(EFI_GUID));
      std::memcpy(&S.Attributes, Op + 20, 4);
      S.Size = Read16(Op + 24);
      for (size_t I = sizeof(EFI_IFR_VARSTORE_EFI); I < Length && Op[I] != 0; I++) S.Name.push_back(char16_t(Op[I]));
      if (S.Size != 0 && SameGuid(S.Guid, Header.Guid) && S.Name == Header.Name) {
        Found = S;
        Match = true;
      }
    });
    if (Match) return true;
  }
  return false;
}

// Answers from the variable's current bytes, read into a zeroed buffer of the store's declared
// size. A variable shorter than the store thus reads as zeros past its end; a missing or longer
// one makes GetVariable fail, and that status is returned.
EFI_STATUS ExtractVariable(const EfiStore &Store, CHAR16 *Request, EFI_STRING *Progress, EFI_STRING *Results) {
  std::vector<uint8_t> Data(Store.Size, 0);
  UINTN Size = Data.size();
  EFI_STATUS Status = Current()->P->RuntimeServices()->GetVariable(const_cast<CHAR16 *>(Store.Name.c_str()), const_cast<EFI_GUID *>(&Store.Guid),
                                                                   nullptr, &Size, Data.data());
  if (EFI_ERROR(Status)) return Status;
  std::u16string Asked(Request);
  if (Asked.find(u"&OFFSET=") == std::u16string::npos) {
    // The whole store.
    Asked += u"&" + BlockText(0, Store.Size, Data.data());
    // BlockText is wanted only for its offset and width: cutting at "&VALUE=" turns a response
    // into a request. For a store of 16 bytes the header gains "&OFFSET=0&WIDTH=10".
    Asked.resize(Asked.find(u"&VALUE="));
    EFI_STRING Where = nullptr;
    // Where points into Asked, a local string the caller does not know, so it is dropped and
    // Progress is set within Request instead.
    Status = BlockToConfig(nullptr, Asked.data(), Data.data(), Data.size(), Results, &Where);
    *Progress = Request + std::u16string(Request).size();
    return Status;
  }
  return BlockToConfig(nullptr, Request, Data.data(), Data.size(), Results, Progress);
}

// Reads, changes and writes back, so bytes the configuration does not name keep their stored
// value. The status of GetVariable is not tested: a variable that does not exist yet starts from
// the zeroed buffer.
EFI_STATUS RouteVariable(const EfiStore &Store, CHAR16 *Config, EFI_STRING *Progress) {
  auto *Rt = Current()->P->RuntimeServices();
  std::vector<uint8_t> Data(Store.Size, 0);
  UINTN Size = Data.size();
  Rt->GetVariable(const_cast<CHAR16 *>(Store.Name.c_str()), const_cast<EFI_GUID *>(&Store.Guid), nullptr, &Size, Data.data());
  // GetVariable left the stored length in Size. It is set back to the full store, or ConfigToBlock
  // would refuse blocks beyond the stored length.
  Size = Data.size();
  EFI_STATUS Status = ConfigToBlock(nullptr, Config, Data.data(), &Size, Progress);
  if (Status == EFI_BUFFER_TOO_SMALL) return EFI_INVALID_PARAMETER;  // beyond the variable's size
  if (EFI_ERROR(Status)) return Status;
  // The length is Data.size() and not Size, because ConfigToBlock has left the index of the last
  // byte written in Size.
  return Rt->SetVariable(const_cast<CHAR16 *>(Store.Name.c_str()), const_cast<EFI_GUID *>(&Store.Guid), Store.Attributes, Data.size(),
                         Data.data());
}

enum class Direction { Extract, Route };

// Sends each part of a multi-part string to its driver.
EFI_STATUS Forward(Direction Dir, const CHAR16 *Text, EFI_STRING *Progress, std::u16string *Results) {
  std::u16string All(Text);
  *Progress = const_cast<EFI_STRING>(Text);
  // Parts are handled in text order and the first failure ends the walk. When routing, the parts
  // before it have already been applied and stay so; Progress tells the caller which part stopped
  // it.
  for (auto [Start, End] : SplitConfig(All)) {
    std::u16string Part = All.substr(Start, End - Start);
    ConfigHeader Header;
    size_t ErrorAt = 0;
    if (EFI_ERROR(ParseHeader(Part, Header, ErrorAt)) || !Header.Present) {
      *Progress = const_cast<EFI_STRING>(Text + Start + ErrorAt);
      return EFI_INVALID_PARAMETER;
    }
    // A store kept in a UEFI variable is served here; any other goes to its driver.
    EfiStore Variable;
    bool InVariable = FindEfiStore(Header, Variable);
    EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = InVariable ? nullptr : FindAccess(Header);
    if (!InVariable && Access == nullptr) {
      *Progress = const_cast<EFI_STRING>(Text + Start);
      return EFI_NOT_FOUND;
    }
    // The copy ends in a NUL at the end of this part, where the caller's text would run on into
    // the next one. PartProgress refers to this copy and is mapped back before the copy is freed.
    CHAR16 *Copy = PoolString(Part);
    if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
    EFI_STRING PartProgress = Copy;
    EFI_STRING PartResults = nullptr;
    EFI_STATUS Status;
    if (InVariable)
      Status = Dir == Direction::Extract ? ExtractVariable(Variable, Copy, &PartProgress, &PartResults)
                                         : RouteVariable(Variable, Copy, &PartProgress);
    else
      Status = Dir == Direction::Extract ? Access->ExtractConfig(Access, Copy, &PartProgress, &PartResults)
                                         : Access->RouteConfig(Access, Copy, &PartProgress);
    if (EFI_ERROR(Status)) {
      *Progress = MapProgress(Text, Start, Copy, Part.size(), PartProgress);
      FreePoolBuffer(Copy);
      return Status;
    }
    FreePoolBuffer(Copy);
    if (Results != nullptr && PartResults != nullptr) {
      if (!Results->empty()) Results->push_back(u'&');
      Results->append(PartResults);
    }
    FreePoolBuffer(PartResults);
  }
  *Progress = const_cast<EFI_STRING>(Text + All.size());
  return EFI_SUCCESS;
}

// ---- Routing protocol ----------------------------------------------------

EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING Request, EFI_STRING *Progress, EFI_STRING *Results) {
  if (Request == nullptr || Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Results = nullptr;
  std::u16string All;
  EFI_STATUS Status = Forward(Direction::Extract, Request, Progress, &All);
  if (EFI_ERROR(Status)) return Status;
  *Results = PoolString(All);
  return *Results == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS EFIAPI ExportConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, EFI_STRING *Results) {
  if (Results == nullptr) return EFI_INVALID_PARAMETER;
  *Results = nullptr;
  State *S = Current();
  std::u16string All;
  for (auto &L : S->Lists) {
    if (!L->Alive || L->Driver == nullptr) continue;
    void *Interface = nullptr;
    if (EFI_ERROR(S->P->BootServices()->HandleProtocol(L->Driver, &gEfiHiiConfigAccessProtocolGuid, &Interface))) continue;
    auto *Access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Interface);
    // One request is made for each store the list declares, as a bare header without blocks, so
    // the driver decides what to answer. A driver that fails or returns nothing is left out and
    // the export goes on.
    for (auto &[Guid, Name] : ListStores(*L)) {
      CHAR16 *Request = PoolString(BuildHeader(Guid, Name, L->Driver));
      if (Request == nullptr) return EFI_OUT_OF_RESOURCES;
      EFI_STRING Progress = Request, Part = nullptr;
      if (!EFI_ERROR(Access->ExtractConfig(Access, Request, &Progress, &Part)) && Part != nullptr) {
        if (!All.empty()) All.push_back(u'&');
        All.append(Part);
      }
      FreePoolBuffer(Part);
      FreePoolBuffer(Request);
    }
  }
  if (All.empty()) return EFI_NOT_FOUND;
  *Results = PoolString(All);
  return *Results == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING Configuration, EFI_STRING *Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  return Forward(Direction::Route, Configuration, Progress, nullptr);
}

EFI_STATUS EFIAPI BlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING ConfigRequest, const UINT8 *Block, const UINTN BlockSize,
                                EFI_STRING *Config, EFI_STRING *Progress) {
  if (Progress != nullptr) *Progress = ConfigRequest;
  if (ConfigRequest == nullptr || Block == nullptr || Config == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Config = nullptr;
  std::u16string Text(ConfigRequest);
  ConfigHeader Header;
  std::vector<BlockElement> Elements;
  size_t ErrorAt = 0;
  EFI_STATUS Status = ParseConfig(Text, false, Header, Elements, ErrorAt);
  if (!EFI_ERROR(Status) && Elements.empty()) {
    Status = EFI_INVALID_PARAMETER;  // nothing asked for
    ErrorAt = Text.size();
  }
  if (EFI_ERROR(Status)) {
    *Progress = ConfigRequest + ErrorAt;
    return Status;
  }
  std::u16string Out = Text.substr(0, Header.End);
  for (auto &E : Elements) {
    // Testing Offset first keeps the subtraction from wrapping, and comparing Width with the rest
    // avoids a sum that could overflow. In a block of 8 bytes, offset 6 with width 2 passes and
    // width 3 fails.
    if (E.Offset > BlockSize || E.Width > BlockSize - E.Offset) {
      *Progress = ConfigRequest + E.Start;
      return EFI_DEVICE_ERROR;  // the block is not large enough
    }
    if (!Out.empty()) Out.push_back(u'&');
    Out.append(Text, E.Start, E.End - E.Start);
    Out.append(u"&VALUE=");
    // Walks from the last byte to the first, since the text shows a number that the block holds
    // little-endian: bytes 0x34, 0x12 at width 2 give "1234".
    for (uint64_t I = E.Width; I != 0; I--) {
      uint8_t B = Block[E.Offset + I - 1];
      Out.push_back(kHex[B >> 4]);
      Out.push_back(kHex[B & 0xF]);
    }
  }
  *Config = PoolString(Out);
  if (*Config == nullptr) return EFI_OUT_OF_RESOURCES;
  *Progress = ConfigRequest + Text.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING ConfigResp, UINT8 *Block, UINTN *BlockSize,
                                EFI_STRING *Progress) {
  if (Progress != nullptr) *Progress = ConfigResp;
  if (ConfigResp == nullptr || BlockSize == nullptr || Progress == nullptr || (Block == nullptr && *BlockSize != 0)) return EFI_INVALID_PARAMETER;
  std::u16string Text(ConfigResp);
  ConfigHeader Header;
  std::vector<BlockElement> Elements;
  size_t ErrorAt = 0;
  EFI_STATUS Status = ParseConfig(Text, true, Header, Elements, ErrorAt);
  if (EFI_ERROR(Status)) {
    *Progress = ConfigResp + ErrorAt;
    return Status;
  }
  // Every block is checked before any is written: a response that does not
  // fit changes nothing.
  uint64_t Needed = 0;
  const BlockElement *FirstBeyond = nullptr;
  for (auto &E : Elements) {
    // Guards the sum below: an offset near the 64-bit limit would otherwise wrap to a small end
    // and pass the size test.
    if (E.Width > UINT64_MAX - E.Offset) {
      *Progress = ConfigResp + E.Start;
      return EFI_INVALID_PARAMETER;
    }
    uint64_t End = E.Offset + E.Width;
    if (End > Needed) Needed = End;
    // Needed goes on growing over all elements, so the size returned with EFI_BUFFER_TOO_SMALL
    // covers the whole response, while Progress names the first element that did not fit.
    if (End > *BlockSize && FirstBeyond == nullptr) FirstBeyond = &E;
  }
  if (FirstBeyond != nullptr) {
    *BlockSize = UINTN(Needed);
    *Progress = ConfigResp + FirstBeyond->Start;
    return EFI_BUFFER_TOO_SMALL;
  }
  // ParseConfig has made each Value exactly Width bytes long and little-endian, so the bounds
  // checked above hold for the copy. Where blocks overlap, the later one in the text wins.
  for (auto &E : Elements) std::memcpy(Block + E.Offset, E.Value.data(), E.Value.size());
  // On success the size is the index of the last byte written.
  *BlockSize = Needed == 0 ? 0 : UINTN(Needed - 1);
  *Progress = ConfigResp + Text.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING ConfigResp, const EFI_GUID *Guid, const EFI_STRING Name,
                               const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const UINT16 *AltCfgId, EFI_STRING *AltCfgResp) {
  if (ConfigResp == nullptr || AltCfgResp == nullptr) return EFI_INVALID_PARAMETER;
  *AltCfgResp = nullptr;
  std::u16string All(ConfigResp);
  std::vector<uint8_t> Path;
  if (DevicePath != nullptr) {
    Path = DevicePathBytes(DevicePath);
    if (Path.empty()) return EFI_INVALID_PARAMETER;
  }
  for (auto [Start, End] : SplitConfig(All)) {
    std::u16string Part = All.substr(Start, End - Start);
    ConfigHeader Header;
    size_t ErrorAt = 0;
    if (EFI_ERROR(ParseHeader(Part, Header, ErrorAt)) || !Header.Present) return EFI_INVALID_PARAMETER;
    if (Guid != nullptr && !SameGuid(Header.Guid, *Guid)) continue;
    if (Name != nullptr && Header.Name != std::u16string(Name)) continue;
    if (DevicePath != nullptr && Header.Path != Path) continue;
    // Null leaves Guid, Name and DevicePath open, but not AltCfgId: there null selects only a part
    // without ALTCFG, and a value only a part with that same id.
    if ((AltCfgId != nullptr) != Header.HasAltCfg || (AltCfgId != nullptr && *AltCfgId != Header.AltCfg)) continue;
    // The answer carries the plain header (no ALTCFG) and the blocks.
    size_t HeaderEnd = Part.find(u"&ALTCFG=");
    // Cuts from "&ALTCFG=" up to Header.End, so "&PATH=00&ALTCFG=0001&OFFSET=0" becomes
    // "&PATH=00&OFFSET=0".
    std::u16string Answer = HeaderEnd == std::u16string::npos ? Part : Part.substr(0, HeaderEnd) + Part.substr(Header.End);
    *AltCfgResp = PoolString(Answer);
    return *AltCfgResp == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

}  // namespace

// Splits a request (WantValues false) or a response (true) into a header and its blocks. A header
// alone succeeds with no elements, whereas empty text fails, because without a header one OFFSET
// is required. Elements read before an error stay in the vector, so it is meaningful only on
// success.
EFI_STATUS ParseConfig(const std::u16string &Text, bool WantValues, ConfigHeader &Header, std::vector<BlockElement> &Elements, size_t &ErrorAt) {
  Elements.clear();
  EFI_STATUS Status = ParseHeader(Text, Header, ErrorAt);
  if (EFI_ERROR(Status)) return Status;
  size_t Pos = Header.End;
  bool First = !Header.Present;
  while (Pos < Text.size() || First) {
    BlockElement E;
    // Start lands on the 'O' of "OFFSET=" in both cases. Only the first block of a text without a
    // header has no '&' before it; each later one is found at the '&' where Pos stopped.
    E.Start = First ? Pos : Pos + 1;
    if (!At(Text, E.Start - (First ? 0 : 1), First ? u"OFFSET=" : u"&OFFSET=")) {
      ErrorAt = Pos;
      return EFI_INVALID_PARAMETER;
    }
    Pos = E.Start + 7;
    First = false;
    if (!ReadNumber(Text, Pos, E.Offset, ErrorAt)) return EFI_INVALID_PARAMETER;
    if (!At(Text, Pos, u"&WIDTH=")) {
      ErrorAt = Pos;
      return EFI_INVALID_PARAMETER;
    }
    Pos += 7;
    size_t WidthAt = Pos;
    if (!ReadNumber(Text, Pos, E.Width, ErrorAt)) return EFI_INVALID_PARAMETER;
    if (E.Width == 0) {
      ErrorAt = WidthAt;
      return EFI_INVALID_PARAMETER;
    }
    // A request's element ends after WIDTH, a response's after the value digits. BlockToConfig
    // copies Start to End and puts its own "&VALUE=" behind it.
    E.End = Pos;
    if (At(Text, Pos, u"&VALUE=") != WantValues) {
      ErrorAt = Pos;  // a response needs its value, a request has none
      return EFI_INVALID_PARAMETER;
    }
    if (WantValues) {
      Pos += 7;
      size_t ValueAt = Pos;
      std::vector<uint8_t> Digits;
      if (!ReadDigits(Text, Pos, 2, Digits, ErrorAt)) return EFI_INVALID_PARAMETER;
      if (Digits.size() != E.Width) {
        ErrorAt = ValueAt;  // the value must have exactly two digits per byte
        return EFI_INVALID_PARAMETER;
      }
      // The text shows the number, most significant byte first; the block
      // holds it little-endian.
      E.Value.assign(Digits.rbegin(), Digits.rend());
      E.End = Pos;
    }
    Elements.push_back(std::move(E));
  }
  return EFI_SUCCESS;
}

std::u16string HexBytes(const uint8_t *Bytes, size_t Count) {
  std::u16string Out;
  for (size_t I = 0; I < Count; I++) {
    Out.push_back(kHex[Bytes[I] >> 4]);
    Out.push_back(kHex[Bytes[I] & 0xF]);
  }
  return Out;
}

// Writes the header that ParseHeader reads, with no ALTCFG and no trailing '&'. A driver without a
// device path gives an empty PATH, and FindAccess then goes by GUID and name.
std::u16string BuildHeader(const EFI_GUID &Guid, const std::u16string &Name, EFI_HANDLE Driver) {
  std::u16string Out = u"GUID=" + HexBytes(reinterpret_cast<const uint8_t *>(&Guid), sizeof(Guid)) + u"&NAME=";
  for (char16_t C : Name) {
    uint8_t Two[2] = {uint8_t(C >> 8), uint8_t(C)};
    Out += HexBytes(Two, 2);
  }
  std::vector<uint8_t> Path = HandlePath(Driver);
  Out += u"&PATH=" + HexBytes(Path.data(), Path.size());
  return Out;
}

std::u16string BlockText(uint64_t Offset, uint64_t Width, const uint8_t *Block) {
  auto Number = [](uint64_t V) {
    std::u16string Digits;
    // Digits come out lowest first and are put in front, without leading zeros: 0x1C gives "1c".
    // The loop runs once even for 0, because ReadNumber rejects a number without digits.
    do {
      Digits.insert(Digits.begin(), kHex[V & 0xF]);
      V >>= 4;
    } while (V != 0);
    return Digits;
  };
  std::u16string Out = u"OFFSET=" + Number(Offset) + u"&WIDTH=" + Number(Width) + u"&VALUE=";
  for (uint64_t I = Width; I != 0; I--) {
    uint8_t B = Block[Offset + I - 1];
    Out.push_back(kHex[B >> 4]);
    Out.push_back(kHex[B & 0xF]);
  }
  return Out;
}

// Returns index pairs, end exclusive, cutting before each "&GUID=". "GUID=a&GUID=b" gives (0, 6)
// and (7, 13), the '&' belonging to neither. Empty text gives the single part (0, 0).
std::vector<std::pair<size_t, size_t>> SplitConfig(const std::u16string &Text) {
  std::vector<std::pair<size_t, size_t>> Parts;
  size_t Start = 0;
  while (true) {
    size_t Next = Text.find(u"&GUID=", Start);
    if (Next == std::u16string::npos) {
      Parts.emplace_back(Start, Text.size());
      return Parts;
    }
    Parts.emplace_back(Start, Next);
    Start = Next + 1;
  }
}

std::vector<uint8_t> HandlePath(EFI_HANDLE Handle) {
  State *S = Current();
  void *Interface = nullptr;
  if (Handle == nullptr || S->P == nullptr ||
      EFI_ERROR(S->P->BootServices()->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Interface)) || Interface == nullptr)
    return {};
  return DevicePathBytes(Interface);
}

std::vector<uint8_t> DevicePathBytes(const void *Path) {
  const uint8_t *Node = static_cast<const uint8_t *>(Path);
  for (size_t At = 0;;) {
    // The path comes without a size, so the walk depends on the length in each node. Below 4 it
    // would not even pass the node's own header, and the cap on the total stops a walk that finds
    // no end node. The end node is part of the result.
    uint16_t Length = Read16(Node + At + 2);
    if (Length < 4 || At + Length > 0x10000) return {};  // not a sound device path
    bool End = Node[At] == 0x7F && Node[At + 1] == 0xFF;
    At += Length;
    if (End) return std::vector<uint8_t>(Node, Node + At);
  }
}

// Visits the opcodes of the forms packages in order, with no regard to nesting. Op points into the
// package's own bytes, so Visit must copy what it wants to keep.
void ForEachOpcode(const PackageList &L, const std::function<void(const uint8_t *, size_t)> &Visit) {
  for (auto &P : L.Packages) {
    if (P.Type != EFI_HII_PACKAGE_FORMS) continue;
    const uint8_t *B = P.Bytes.data();
    for (size_t At = 4; At + 2 <= P.Bytes.size();) {
      // The low seven bits are the length and the top bit is the scope flag, so 0x98 means 24
      // bytes. A length below 2 would stall the walk; that, or one running past the end, stops
      // this package only.
      size_t Length = B[At + 1] & 0x7F;
      if (Length < 2 || Length > P.Bytes.size() - At) break;
      Visit(B + At, Length);
      At += Length;
    }
  }
}

// Collects buffer stores only; variable stores have an opcode of their own, which FindEfiStore
// looks for.
std::vector<std::pair<EFI_GUID, std::u16string>> ListStores(const PackageList &L) {
  std::vector<std::pair<EFI_GUID, std::u16string>> Stores;
  ForEachOpcode(L, [&](const uint8_t *Op, size_t Length) {
    if (Op[0] != EFI_IFR_VARSTORE_OP || Length <= sizeof(EFI_IFR_VARSTORE)) return;
    EFI_GUID Guid;
    std::memcpy(&Guid, Op + 2, sizeof(Guid));
    std::u16string Name;
    for (size_t I = sizeof(EFI_IFR_VARSTORE); I < Length && Op[I] != 0; I++) Name.push_back(char16_t(Op[I]));
    Stores.emplace_back(Guid, Name);
  });
  return Stores;
}

bool ListHasStore(const PackageList &L, const EFI_GUID &Guid, const std::u16string &Name) {
  for (auto &[G, N] : ListStores(L))
    if (SameGuid(G, Guid) && N == Name) return true;
  return false;
}

// The initialiser goes by position, so the order must be that of the protocol's members.
void InstallRouting(State &S) { S.Routing = {ExtractConfig, ExportConfig, RouteConfig, BlockToConfig, ConfigToBlock, GetAltConfig}; }

}  // namespace host::hii
