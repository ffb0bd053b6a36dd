// Text to device path conversion for the host platform.
#include "platform/bootdevices/DevicePathText.h"

#include <array>
#include <cstring>
#include <optional>

namespace host {
namespace {

using Bytes = std::vector<uint8_t>;
using Args = std::vector<std::u16string>;

std::u16string Trim(const std::u16string &S) {
  size_t B = 0, E = S.size();
  while (B < E && (S[B] == u' ' || S[B] == u'\t')) B++;
  while (E > B && (S[E - 1] == u' ' || S[E - 1] == u'\t')) E--;
  return S.substr(B, E - B);
}

// Splits at Separator outside parentheses and quotes; nullopt when they do
// not balance.
std::optional<std::vector<std::u16string>> SplitTop(const std::u16string &S, char16_t Separator) {
  std::vector<std::u16string> Parts;
  std::u16string Cur;
  int Depth = 0;
  bool Quoted = false;
  for (char16_t C : S) {
    if (C == u'"') {
      Quoted = !Quoted;
    } else if (!Quoted && C == u'(') {
      Depth++;
    } else if (!Quoted && C == u')') {
      if (--Depth < 0) return std::nullopt;
    } else if (!Quoted && Depth == 0 && C == Separator) {
      Parts.push_back(Cur);
      Cur.clear();
      continue;
    }
    Cur.push_back(C);
  }
  if (Depth != 0 || Quoted) return std::nullopt;
  Parts.push_back(Cur);
  return Parts;
}

std::optional<std::string> Ascii(const std::u16string &S) {
  std::string R;
  for (char16_t C : S) {
    if (C == 0 || C > 0x7E) return std::nullopt;
    R.push_back(char(C));
  }
  return R;
}

// "0x..." hexadecimal, otherwise decimal; the whole text, no overflow.
std::optional<uint64_t> Number(const std::u16string &Text, uint64_t Max = UINT64_MAX) {
  auto A = Ascii(Trim(Text));
  if (!A || A->empty()) return std::nullopt;
  const std::string &S = *A;
  unsigned Base = 10;
  size_t I = 0;
  if (S.size() > 2 && S[0] == '0' && (S[1] == 'x' || S[1] == 'X')) {
    Base = 16;
    I = 2;
  }
  uint64_t V = 0;
  for (; I < S.size(); I++) {
    char C = S[I];
    unsigned D;
    if (C >= '0' && C <= '9') D = C - '0';
    else if (Base == 16 && C >= 'a' && C <= 'f') D = C - 'a' + 10;
    else if (Base == 16 && C >= 'A' && C <= 'F') D = C - 'A' + 10;
    else return std::nullopt;
    if (V > (UINT64_MAX - D) / Base) return std::nullopt;
    V = V * Base + D;
  }
  if (V > Max) return std::nullopt;
  return V;
}

std::optional<EFI_GUID> Guid(const std::u16string &Text) {
  auto A = Ascii(Trim(Text));
  if (!A || A->size() != 36) return std::nullopt;
  const std::string &S = *A;
  for (size_t I : {8u, 13u, 18u, 23u})
    if (S[I] != '-') return std::nullopt;
  auto Hex = [&](size_t From, size_t Len) -> std::optional<uint64_t> {
    uint64_t V = 0;
    for (size_t I = From; I < From + Len; I++) {
      char C = S[I];
      unsigned D;
      if (C >= '0' && C <= '9') D = C - '0';
      else if (C >= 'a' && C <= 'f') D = C - 'a' + 10;
      else if (C >= 'A' && C <= 'F') D = C - 'A' + 10;
      else return std::nullopt;
      V = V * 16 + D;
    }
    return V;
  };
  EFI_GUID G{};
  auto D1 = Hex(0, 8), D2 = Hex(9, 4), D3 = Hex(14, 4);
  if (!D1 || !D2 || !D3) return std::nullopt;
  G.Data1 = uint32_t(*D1);
  G.Data2 = uint16_t(*D2);
  G.Data3 = uint16_t(*D3);
  static const size_t Offsets[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int I = 0; I < 8; I++) {
    auto B = Hex(Offsets[I], 2);
    if (!B) return std::nullopt;
    G.Data4[I] = uint8_t(*B);
  }
  return G;
}

std::optional<Bytes> HexBytes(const std::u16string &Text) {
  auto A = Ascii(Trim(Text));
  if (!A || A->size() % 2 != 0) return std::nullopt;
  Bytes R;
  for (size_t I = 0; I < A->size(); I += 2) {
    auto B = Number(u"0x" + std::u16string(A->begin() + I, A->begin() + I + 2), 0xFF);
    if (!B) return std::nullopt;
    R.push_back(uint8_t(*B));
  }
  return R;
}

std::optional<std::array<uint8_t, 4>> Ipv4(const std::u16string &Text, uint16_t *Port) {
  auto A = Ascii(Trim(Text));
  if (!A) return std::nullopt;
  std::string S = *A;
  if (Port) *Port = 0;
  size_t Colon = S.find(':');
  if (Colon != std::string::npos) {
    if (!Port) return std::nullopt;
    auto P = Number(std::u16string(S.begin() + Colon + 1, S.end()), 0xFFFF);
    if (!P) return std::nullopt;
    *Port = uint16_t(*P);
    S.resize(Colon);
  }
  std::array<uint8_t, 4> R{};
  size_t Pos = 0;
  for (int I = 0; I < 4; I++) {
    size_t Dot = I < 3 ? S.find('.', Pos) : S.size();
    if (Dot == std::string::npos) return std::nullopt;
    std::string Part = S.substr(Pos, Dot - Pos);
    if (Part.empty() || Part.size() > 3 || Part.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    unsigned V = unsigned(std::stoul(Part));
    if (V > 255) return std::nullopt;
    R[I] = uint8_t(V);
    Pos = Dot + 1;
  }
  if (Pos != S.size() + 1) return std::nullopt;
  return R;
}

struct NodeBuilder {
  Bytes B;
  NodeBuilder(uint8_t Type, uint8_t SubType) { B = {Type, SubType, 0, 0}; }
  template <typename T>
  void Put(T V) {
    uint8_t Raw[sizeof(T)];
    std::memcpy(Raw, &V, sizeof(T));
    B.insert(B.end(), Raw, Raw + sizeof(T));
  }
  void PutBytes(const void *P, size_t N) { B.insert(B.end(), (const uint8_t *)P, (const uint8_t *)P + N); }
  std::optional<Bytes> Done() {
    if (B.size() > 0xFFFF) return std::nullopt;
    B[2] = uint8_t(B.size());
    B[3] = uint8_t(B.size() >> 8);
    return B;
  }
};

const std::u16string *Arg(const Args &A, size_t I) { return I < A.size() && !Trim(A[I]).empty() ? &A[I] : nullptr; }

std::optional<uint64_t> NumArg(const Args &A, size_t I, uint64_t Max, std::optional<uint64_t> Default = std::nullopt) {
  const std::u16string *S = Arg(A, I);
  if (!S) return Default;
  return Number(*S, Max);
}

std::optional<Bytes> Vendor(uint8_t Type, uint8_t SubType, const Args &A) {
  if (A.empty() || A.size() > 2) return std::nullopt;
  auto G = Guid(A[0]);
  if (!G) return std::nullopt;
  NodeBuilder N(Type, SubType);
  N.Put(*G);
  if (A.size() == 2) {
    auto Data = HexBytes(A[1]);
    if (!Data) return std::nullopt;
    N.PutBytes(Data->data(), Data->size());
  }
  return N.Done();
}

std::optional<Bytes> AcpiRoot(uint32_t PnpId, const Args &A) {
  if (A.size() > 1) return std::nullopt;
  auto Uid = NumArg(A, 0, UINT32_MAX, 0);
  if (!Uid) return std::nullopt;
  NodeBuilder N(ACPI_DEVICE_PATH, ACPI_DP);
  N.Put<uint32_t>(EISA_PNP_ID(PnpId));
  N.Put<uint32_t>(uint32_t(*Uid));
  return N.Done();
}

std::optional<Bytes> Node(const std::u16string &Name, const Args &A) {
  auto Count = [&](size_t Min, size_t Max) { return A.size() >= Min && A.size() <= Max; };
  if (Name == u"Pci") {
    if (!Count(2, 2)) return std::nullopt;
    auto Dev = NumArg(A, 0, 0x1F), Fn = NumArg(A, 1, 7);
    if (!Dev || !Fn) return std::nullopt;
    NodeBuilder N(HARDWARE_DEVICE_PATH, HW_PCI_DP);
    N.Put<uint8_t>(uint8_t(*Fn));
    N.Put<uint8_t>(uint8_t(*Dev));
    return N.Done();
  }
  if (Name == u"PciRoot") return AcpiRoot(0x0A03, A);
  if (Name == u"PcieRoot") return AcpiRoot(0x0A08, A);
  if (Name == u"Ctrl") {
    if (!Count(1, 1)) return std::nullopt;
    auto C = NumArg(A, 0, UINT32_MAX);
    if (!C) return std::nullopt;
    NodeBuilder N(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP);
    N.Put<uint32_t>(uint32_t(*C));
    return N.Done();
  }
  if (Name == u"VenHw") return Vendor(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, A);
  if (Name == u"VenMsg") return Vendor(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, A);
  if (Name == u"VenMedia") return Vendor(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, A);
  if (Name == u"MemoryMapped") {
    if (!Count(3, 3)) return std::nullopt;
    auto Type = NumArg(A, 0, UINT32_MAX), Start = NumArg(A, 1, UINT64_MAX), End = NumArg(A, 2, UINT64_MAX);
    if (!Type || !Start || !End) return std::nullopt;
    NodeBuilder N(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP);
    N.Put<uint32_t>(uint32_t(*Type));
    N.Put<uint64_t>(*Start);
    N.Put<uint64_t>(*End);
    return N.Done();
  }
  if (Name == u"USB") {
    if (!Count(2, 2)) return std::nullopt;
    auto Port = NumArg(A, 0, 0xFF), Iface = NumArg(A, 1, 0xFF);
    if (!Port || !Iface) return std::nullopt;
    NodeBuilder N(MESSAGING_DEVICE_PATH, MSG_USB_DP);
    N.Put<uint8_t>(uint8_t(*Port));
    N.Put<uint8_t>(uint8_t(*Iface));
    return N.Done();
  }
  if (Name == u"UsbClass") {
    if (A.size() > 5) return std::nullopt;
    auto Vid = NumArg(A, 0, 0xFFFF, 0xFFFF), Pid = NumArg(A, 1, 0xFFFF, 0xFFFF);
    auto Cls = NumArg(A, 2, 0xFF, 0xFF), Sub = NumArg(A, 3, 0xFF, 0xFF), Proto = NumArg(A, 4, 0xFF, 0xFF);
    if (!Vid || !Pid || !Cls || !Sub || !Proto) return std::nullopt;
    NodeBuilder N(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP);
    N.Put<uint16_t>(uint16_t(*Vid));
    N.Put<uint16_t>(uint16_t(*Pid));
    N.Put<uint8_t>(uint8_t(*Cls));
    N.Put<uint8_t>(uint8_t(*Sub));
    N.Put<uint8_t>(uint8_t(*Proto));
    return N.Done();
  }
  if (Name == u"UsbWwid") {
    if (!Count(4, 4)) return std::nullopt;
    auto Vid = NumArg(A, 0, 0xFFFF), Pid = NumArg(A, 1, 0xFFFF), Iface = NumArg(A, 2, 0xFFFF);
    std::u16string Serial = Trim(A[3]);
    if (!Vid || !Pid || !Iface || Serial.size() < 2 || Serial.front() != u'"' || Serial.back() != u'"') return std::nullopt;
    Serial = Serial.substr(1, Serial.size() - 2);
    NodeBuilder N(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP);
    N.Put<uint16_t>(uint16_t(*Iface));
    N.Put<uint16_t>(uint16_t(*Vid));
    N.Put<uint16_t>(uint16_t(*Pid));
    N.PutBytes(Serial.data(), Serial.size() * sizeof(char16_t));
    return N.Done();
  }
  if (Name == u"Sata") {
    if (!Count(1, 3)) return std::nullopt;
    auto Hba = NumArg(A, 0, 0xFFFF), Pm = NumArg(A, 1, 0xFFFF, 0xFFFF), Lun = NumArg(A, 2, 0xFFFF, 0);
    if (!Hba || !Pm || !Lun) return std::nullopt;
    NodeBuilder N(MESSAGING_DEVICE_PATH, MSG_SATA_DP);
    N.Put<uint16_t>(uint16_t(*Hba));
    N.Put<uint16_t>(uint16_t(*Pm));
    N.Put<uint16_t>(uint16_t(*Lun));
    return N.Done();
  }
  if (Name == u"MAC") {
    if (!Count(1, 2)) return std::nullopt;
    auto Mac = HexBytes(A[0]);
    auto IfType = NumArg(A, 1, 0xFF, 0x01);
    if (!Mac || Mac->empty() || Mac->size() > 32 || !IfType) return std::nullopt;
    NodeBuilder N(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP);
    uint8_t Addr[32] = {};
    std::memcpy(Addr, Mac->data(), Mac->size());
    N.PutBytes(Addr, sizeof(Addr));
    N.Put<uint8_t>(uint8_t(*IfType));
    return N.Done();
  }
  if (Name == u"IPv4") {
    // IPv4(Remote[:port][,Protocol,Type,Local[:port],Gateway,Mask])
    if (!Count(1, 6)) return std::nullopt;
    uint16_t RemotePort = 0, LocalPort = 0;
    auto Remote = Ipv4(A[0], &RemotePort);
    if (!Remote) return std::nullopt;
    uint16_t Protocol = 0;
    if (const std::u16string *P = Arg(A, 1)) {
      std::u16string T = Trim(*P);
      if (T == u"UDP") Protocol = 17;
      else if (T == u"TCP") Protocol = 6;
      else if (auto V = Number(T, 0xFFFF)) Protocol = uint16_t(*V);
      else return std::nullopt;
    }
    uint8_t Static = 0;
    if (const std::u16string *T = Arg(A, 2)) {
      std::u16string V = Trim(*T);
      if (V == u"Static") Static = 1;
      else if (V != u"DHCP") return std::nullopt;
    }
    std::array<uint8_t, 4> Local{}, Gateway{}, Mask{};
    if (const std::u16string *T = Arg(A, 3)) {
      auto V = Ipv4(*T, &LocalPort);
      if (!V) return std::nullopt;
      Local = *V;
    }
    if (const std::u16string *T = Arg(A, 4)) {
      auto V = Ipv4(*T, nullptr);
      if (!V) return std::nullopt;
      Gateway = *V;
    }
    if (const std::u16string *T = Arg(A, 5)) {
      auto V = Ipv4(*T, nullptr);
      if (!V) return std::nullopt;
      Mask = *V;
    }
    NodeBuilder N(MESSAGING_DEVICE_PATH, MSG_IPv4_DP);
    N.PutBytes(Local.data(), 4);
    N.PutBytes(Remote->data(), 4);
    N.Put<uint16_t>(LocalPort);
    N.Put<uint16_t>(RemotePort);
    N.Put<uint16_t>(Protocol);
    N.Put<uint8_t>(Static);
    N.PutBytes(Gateway.data(), 4);
    N.PutBytes(Mask.data(), 4);
    return N.Done();
  }
  if (Name == u"HD") {
    // HD(Partition,MBR|GPT|n,Signature[,Start,Size])
    if (A.size() != 3 && A.size() != 5) return std::nullopt;
    auto Part = NumArg(A, 0, UINT32_MAX);
    if (!Part) return std::nullopt;
    std::u16string Kind = Trim(A[1]);
    uint8_t MbrType, SigType;
    uint8_t Signature[16] = {};
    if (Kind == u"GPT") {
      MbrType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
      SigType = SIGNATURE_TYPE_GUID;
      auto G = Guid(A[2]);
      if (!G) return std::nullopt;
      std::memcpy(Signature, &*G, 16);
    } else if (Kind == u"MBR") {
      MbrType = MBR_TYPE_PCAT;
      SigType = SIGNATURE_TYPE_MBR;
      auto S = NumArg(A, 2, UINT32_MAX);
      if (!S) return std::nullopt;
      uint32_t V = uint32_t(*S);
      std::memcpy(Signature, &V, 4);
    } else {
      auto T = Number(Kind, 0xFF);
      if (!T) return std::nullopt;
      MbrType = 0;
      SigType = uint8_t(*T);
      auto S = NumArg(A, 2, UINT64_MAX, 0);
      if (!S) return std::nullopt;
      std::memcpy(Signature, &*S, 8);
    }
    auto Start = NumArg(A, 3, UINT64_MAX, 0), Size = NumArg(A, 4, UINT64_MAX, 0);
    if (!Start || !Size) return std::nullopt;
    NodeBuilder N(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
    N.Put<uint32_t>(uint32_t(*Part));
    N.Put<uint64_t>(*Start);
    N.Put<uint64_t>(*Size);
    N.PutBytes(Signature, 16);
    N.Put<uint8_t>(MbrType);
    N.Put<uint8_t>(SigType);
    return N.Done();
  }
  if (Name == u"Fv" || Name == u"FvFile") {
    if (!Count(1, 1)) return std::nullopt;
    auto G = Guid(A[0]);
    if (!G) return std::nullopt;
    NodeBuilder N(MEDIA_DEVICE_PATH, Name == u"Fv" ? MEDIA_PIWG_FW_VOL_DP : MEDIA_PIWG_FW_FILE_DP);
    N.Put(*G);
    return N.Done();
  }
  if (Name == u"Offset") {
    if (!Count(2, 2)) return std::nullopt;
    auto Start = NumArg(A, 0, UINT64_MAX), End = NumArg(A, 1, UINT64_MAX);
    if (!Start || !End) return std::nullopt;
    NodeBuilder N(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP);
    N.Put<uint32_t>(0);
    N.Put<uint64_t>(*Start);
    N.Put<uint64_t>(*End);
    return N.Done();
  }
  if (Name == u"Path") {
    if (!Count(2, 3)) return std::nullopt;
    auto Type = NumArg(A, 0, 0xFF), Sub = NumArg(A, 1, 0xFF);
    if (!Type || !Sub || *Type == END_DEVICE_PATH_TYPE) return std::nullopt;
    NodeBuilder N{uint8_t(*Type), uint8_t(*Sub)};
    if (A.size() == 3) {
      auto Data = HexBytes(A[2]);
      if (!Data) return std::nullopt;
      N.PutBytes(Data->data(), Data->size());
    }
    return N.Done();
  }
  return std::nullopt;
}

std::optional<Bytes> TextNode(const std::u16string &Segment) {
  std::u16string S = Trim(Segment);
  if (S.empty()) return std::nullopt;
  size_t Open = S.find(u'(');
  if (Open == std::u16string::npos) {
    // A file-path node: the text itself, terminated.
    if (S.find(u')') != std::u16string::npos) return std::nullopt;
    NodeBuilder N(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP);
    N.PutBytes(S.data(), S.size() * sizeof(char16_t));
    N.Put<char16_t>(0);
    return N.Done();
  }
  if (S.back() != u')' || Open == 0) return std::nullopt;
  std::u16string Name = S.substr(0, Open);
  std::u16string Inner = S.substr(Open + 1, S.size() - Open - 2);
  auto Parts = SplitTop(Inner, u',');
  if (!Parts) return std::nullopt;
  Args A = *Parts;
  if (A.size() == 1 && Trim(A[0]).empty()) A.clear();
  for (auto &Part : A)
    if (Part.find(u'(') != std::u16string::npos) return std::nullopt;
  return Node(Name, A);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI ConvertNode(const CHAR16 *Text) {
  if (Text == nullptr) return nullptr;
  auto N = TextNode(std::u16string(Text));
  if (!N) return nullptr;
  Bytes Path = *N;
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return PoolDevicePath(Path);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI ConvertPath(const CHAR16 *Text) {
  if (Text == nullptr) return nullptr;
  Bytes Path = DevicePathFromText(std::u16string(Text));
  return Path.empty() ? nullptr : PoolDevicePath(Path);
}

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL mFromText = {ConvertNode, ConvertPath};

}  // namespace

std::vector<uint8_t> DevicePathFromText(const std::u16string &Text) {
  std::u16string T = Trim(Text);
  if (T.empty() || T.size() > 0x10000) return {};
  auto Instances = SplitTop(T, u',');
  if (!Instances) return {};
  Bytes Path;
  for (size_t I = 0; I < Instances->size(); I++) {
    auto Nodes = SplitTop((*Instances)[I], u'/');
    if (!Nodes) return {};
    for (const auto &Segment : *Nodes) {
      auto N = TextNode(Segment);
      if (!N) return {};
      Path.insert(Path.end(), N->begin(), N->end());
    }
    bool Last = I + 1 == Instances->size();
    Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, Last ? END_ENTIRE_DEVICE_PATH_SUBTYPE : END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0});
  }
  return Path;
}

std::vector<uint8_t> DevicePathFromText(const std::string &Text) { return DevicePathFromText(ToUtf16(Text)); }

EFI_HANDLE InstallDevicePathFromText(Platform &P) {
  EFI_HANDLE Handle = nullptr;
  P.BootServices()->InstallProtocolInterface(&Handle, &gEfiDevicePathFromTextProtocolGuid, EFI_NATIVE_INTERFACE, &mFromText);
  return Handle;
}

std::vector<uint8_t> DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return {};
  const uint8_t *P = reinterpret_cast<const uint8_t *>(Path);
  size_t Offset = 0;
  for (size_t Guard = 0; Guard < 100000; Guard++) {
    size_t Length = P[Offset + 2] | (size_t(P[Offset + 3]) << 8);
    if (Length < 4) return {};
    if (P[Offset] == END_DEVICE_PATH_TYPE && P[Offset + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return Bytes(P, P + Offset + 4);
    }
    Offset += Length;
  }
  return {};
}

std::vector<uint8_t> AppendDevicePaths(const std::vector<uint8_t> &First, const std::vector<uint8_t> &Second) {
  Bytes R(First.begin(), First.size() >= 4 ? First.end() - 4 : First.begin());
  if (Second.empty()) {
    R.insert(R.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  } else {
    R.insert(R.end(), Second.begin(), Second.end());
  }
  return R;
}

EFI_DEVICE_PATH_PROTOCOL *PoolDevicePath(const std::vector<uint8_t> &Path) {
  Platform *P = Platform::Current();
  if (P == nullptr || Path.empty()) return nullptr;
  void *Buffer = nullptr;
  if (EFI_ERROR(P->BootServices()->AllocatePool(EfiBootServicesData, Path.size(), &Buffer))) return nullptr;
  std::memcpy(Buffer, Path.data(), Path.size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer);
}

}  // namespace host
