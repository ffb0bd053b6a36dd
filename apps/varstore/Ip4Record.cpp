/*
 * Recognizes one kind of stored variable by GUID and name and turns its raw bytes into indented
 * text lines. DecodeIp4Record checks the header and checksum, limits the entry count to what the
 * record holds, then passes each entry whose data lies inside the record to Item for wording.
 * Damage becomes a line of text instead of an error, and a bad checksum does not stop the
 * decoding. The helpers that read through an index or pointer check nothing themselves, so the
 * bounds must be settled before they are called.
 */
#include "apps/varstore/Ip4Record.h"

#include <cstdio>
#include <cstring>

#include "lib/uefi/Protocol/Ip4Config2.h"

namespace fwvars {

namespace {

constexpr size_t kHeaderSize = 4, kEntrySize = 12;

uint32_t Get16(const std::vector<uint8_t> &D, size_t At) { return D[At] | (D[At + 1] << 8); }
uint32_t Get32(const std::vector<uint8_t> &D, size_t At) {
  return D[At] | (D[At + 1] << 8) | (D[At + 2] << 16) | (uint32_t(D[At + 3]) << 24);
}

std::string Ip(const uint8_t *A) {
  char Text[16];
  snprintf(Text, sizeof(Text), "%u.%u.%u.%u", A[0], A[1], A[2], A[3]);
  return Text;
}

int PrefixOf(const uint8_t *Mask) {
  uint32_t M = (uint32_t(Mask[0]) << 24) | (uint32_t(Mask[1]) << 16) | (uint32_t(Mask[2]) << 8) | Mask[3];
  int Prefix = 0;
  while (Prefix < 32 && (M & (0x80000000u >> Prefix)) != 0) {
    Prefix++;
  }
  return (Prefix == 32 || (M << Prefix) == 0) ? Prefix : -1;  // -1: a mask with holes
}

// The one's-complement sum of the bytes as 16-bit words, folded.
uint16_t SumOf(const std::vector<uint8_t> &D) {
  uint64_t Sum = 0;
  for (size_t I = 0; I < D.size(); I += 2) {
    // An odd last byte is padded with a zero low byte. Words are read high byte first although the
    // fields are little endian; swapping every word's bytes only swaps the sum's bytes, and 0xFFFF
    // looks the same either way.
    Sum += (uint32_t(D[I]) << 8) | (I + 1 < D.size() ? D[I + 1] : 0);
  }
  // Carries are added back in until none is left: 0xFFFE + 0x0003 = 0x10001 folds to 0x0002.
  while (Sum >> 16) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return uint16_t(Sum);
}

std::string Item(uint32_t Type, const uint8_t *P, uint32_t Size) {
  switch (Type) {
    case Ip4Config2DataTypePolicy: {
      // Every break in this switch leads to the bad size line after it.
      if (Size != 4) break;
      uint32_t Policy = P[0] | (P[1] << 8) | (P[2] << 16) | (uint32_t(P[3]) << 24);
      return std::string("policy ") +
             (Policy == Ip4Config2PolicyStatic ? "static" : Policy == Ip4Config2PolicyDhcp ? "dhcp" : "unknown (" + std::to_string(Policy) + ")");
    }
    case Ip4Config2DataTypeManualAddress: {
      if (Size == 0 || Size % 8 != 0) break;
      std::string Out = "manual address";
      // Each 8 bytes are an address and its mask, so 16 bytes list two addresses.
      for (uint32_t At = 0; At < Size; At += 8) {
        int Prefix = PrefixOf(P + At + 4);
        Out += " " + Ip(P + At) + (Prefix < 0 ? " mask " + Ip(P + At + 4) + " (not contiguous)" : "/" + std::to_string(Prefix));
      }
      return Out;
    }
    case Ip4Config2DataTypeGateway:
    case Ip4Config2DataTypeDnsServer: {
      if (Size == 0 || Size % 4 != 0) break;
      std::string Out = Type == Ip4Config2DataTypeGateway ? "gateway" : "dns";
      for (uint32_t At = 0; At < Size; At += 4) {
        Out += " " + Ip(P + At);
      }
      return Out;
    }
    default:
      return "item of type " + std::to_string(Type) + " (unknown to this driver), " + std::to_string(Size) + " bytes";
  }
  return "item of type " + std::to_string(Type) + " with a bad size (" + std::to_string(Size) + " bytes): the driver skips it";
}

}  // namespace

bool IsIp4Record(const EFI_GUID &Guid, const std::u16string &Name) {
  if (memcmp(&Guid, &gEfiIp4Config2ProtocolGuid, sizeof(EFI_GUID)) != 0 || Name.size() != 12) {
    return false;
  }
  for (char16_t C : Name) {
    bool Hex = (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F') || (C >= u'a' && C <= u'f');
    if (!Hex) {
      return false;
    }
  }
  return true;
}

std::string DecodeIp4Record(const std::vector<uint8_t> &D, const std::string &Indent) {
  if (D.size() < kHeaderSize) {
    return Indent + "IPv4 configuration record: too short (" + std::to_string(D.size()) + " bytes): the driver drops it\n";
  }
  uint32_t Count = Get16(D, 2);
  bool SumGood = SumOf(D) == 0xFFFF;
  char Head[160];
  snprintf(Head, sizeof(Head), "IPv4 configuration record: %zu bytes, checksum 0x%04x %s, %u entries\n", D.size(),
           Get16(D, 0), SumGood ? "good" : "BAD (the driver drops the record)", Count);
  std::string Out = Indent + Head;
  // A 30-byte record has room for (30 - 4) / 12 = 2 entries; a count of 5 then reports 3 as not
  // fitting and reads 2.
  size_t Fit = (D.size() - kHeaderSize) / kEntrySize;
  if (Count > Fit) {
    Out += Indent + "  " + std::to_string(Count - Fit) + " entries do not fit in the record: not read\n";
    Count = uint32_t(Fit);
  }
  for (uint32_t Index = 0; Index < Count; Index++) {
    size_t E = kHeaderSize + size_t(Index) * kEntrySize;
    uint32_t Offset = Get16(D, E), Size = Get32(D, E + 4), Type = Get32(D, E + 8);
    // Offset is compared first so that the subtraction cannot wrap; adding Offset and Size instead
    // could overflow for a huge Size.
    if (Offset > D.size() || Size > D.size() - Offset) {
      Out += Indent + "  entry " + std::to_string(Index) + ": " + std::to_string(Size) + " bytes at " +
             std::to_string(Offset) + " lie outside the record: skipped\n";
      continue;
    }
    Out += Indent + "  " + Item(Type, D.data() + Offset, Size) + "\n";
  }
  return Out;
}

}  // namespace fwvars
