// Boot options and the serial number of the host platform's variable
// store, as the boot manager and the board would leave them. Host C++.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "lib/uefi/UefiTables.h"
#include "platform/core/Platform.h"

namespace host {

// The EFI_LOAD_OPTION bytes: attributes, file path list length,
// description with its terminator, the path (with its end node), the
// optional data.
std::vector<uint8_t> BuildLoadOption(uint32_t Attributes, const std::u16string &Description, const std::vector<uint8_t> &FilePath,
                                     const std::vector<uint8_t> &OptionalData);

// Stores Boot#### (upper-case hexadecimal) with these bytes.
EFI_STATUS SetBootOptionBytes(Platform &P, uint16_t Number, const std::vector<uint8_t> &Data);
// Stores an active boot option with the path and optional data.
EFI_STATUS SetBootOption(Platform &P, uint16_t Number, const std::vector<uint8_t> &FilePath, const std::vector<uint8_t> &OptionalData,
                         const std::u16string &Description = u"Boot option");
// UTF-16 text with its terminator, as optional data.
std::vector<uint8_t> OptionalText(const std::u16string &Text);

// The "SerialNo" variable: Text with its terminator (Raw: exactly these bytes).
EFI_STATUS SetSerialNumber(Platform &P, const std::u16string &Text);
EFI_STATUS SetSerialNumberBytes(Platform &P, const std::vector<uint8_t> &Raw);

}  // namespace host
