// Boot options and the serial number variable.
#include "platform/bootdevices/BootOptions.h"

#include <cstdio>
#include <cstring>

namespace host {
namespace {
// Composes boot option and serial number values as byte vectors and writes them as variables of
// the given platform. SetBootOption and SetSerialNumber build the bytes first and pass them to the
// Bytes variants, which store them exactly as given and return the status of SetVariable.
EFI_GUID mSerialNoGuid = {0x66B8D063, 0x1DAA, 0x4C60, {0xB9, 0xF2, 0x55, 0x0D, 0x7E, 0xE1, 0x2F, 0x38}};
constexpr uint32_t kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
}  // namespace

std::vector<uint8_t> OptionalText(const std::u16string &Text) {
  // The zero fill supplies the terminator, since the copy covers only the characters: u"AB" gives
  // six bytes, the last two zero, and empty text gives just the two.
  std::vector<uint8_t> R((Text.size() + 1) * 2, 0);
  std::memcpy(R.data(), Text.data(), Text.size() * 2);
  return R;
}

std::vector<uint8_t> BuildLoadOption(uint32_t Attributes, const std::u16string &Description, const std::vector<uint8_t> &FilePath,
                                     const std::vector<uint8_t> &OptionalData) {
  // Four bytes of attributes and two of path length come first, without padding; the rest is
  // appended behind them.
  std::vector<uint8_t> R(6);
  std::memcpy(R.data(), &Attributes, 4);
  uint16_t Length = uint16_t(FilePath.size());
  std::memcpy(R.data() + 4, &Length, 2);
  std::vector<uint8_t> Text = OptionalText(Description);
  R.insert(R.end(), Text.begin(), Text.end());
  R.insert(R.end(), FilePath.begin(), FilePath.end());
  R.insert(R.end(), OptionalData.begin(), OptionalData.end());
  return R;
}

EFI_STATUS SetBootOptionBytes(Platform &P, uint16_t Number, const std::vector<uint8_t> &Data) {
  char Name[9];
  // Four digits hold any 16-bit number, so the name is eight characters plus the terminator: 0x1A
  // becomes Boot001A.
  std::snprintf(Name, sizeof(Name), "Boot%04X", Number);
  std::u16string Wide = ToUtf16(Name);
  return P.RuntimeServices()->SetVariable(Wide.data(), &gEfiGlobalVariableGuid, kAttributes, Data.size(), const_cast<uint8_t *>(Data.data()));
}

EFI_STATUS SetBootOption(Platform &P, uint16_t Number, const std::vector<uint8_t> &FilePath, const std::vector<uint8_t> &OptionalData,
                         const std::u16string &Description) {
  return SetBootOptionBytes(P, Number, BuildLoadOption(0x1, Description, FilePath, OptionalData));
}

EFI_STATUS SetSerialNumberBytes(Platform &P, const std::vector<uint8_t> &Raw) {
  std::u16string Name = u"SerialNo";
  return P.RuntimeServices()->SetVariable(Name.data(), &mSerialNoGuid, kAttributes, Raw.size(), const_cast<uint8_t *>(Raw.data()));
}

EFI_STATUS SetSerialNumber(Platform &P, const std::u16string &Text) { return SetSerialNumberBytes(P, OptionalText(Text)); }

}  // namespace host
