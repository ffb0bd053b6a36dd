// The CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value
// and final XOR all ones), as GPT, the boot services' CalculateCrc32 and
// the variable store file use it. Its check value: "123456789" gives
// 0xCBF43926. Host C++.
#pragma once
#include <cstddef>
#include <cstdint>

namespace host {

uint32_t Crc32(const void *Data, size_t Size);

}  // namespace host
