// The IPv4 driver's stored configuration record, decoded for fw-vars: the
// variable named by the controller's MAC (twelve hex digits) under the
// EFI_IP4_CONFIG2_PROTOCOL GUID. Layout (little endian):
//   header:  checksum (u16; the one's-complement sum of the whole record
//            is all ones), entry count (u16)
//   entries: offset (u16, from the record's start), reserved (u16),
//            data size (u32), data type (u32: 1 policy, 2 manual address,
//            3 gateways, 4 DNS servers)
//   data:    the items, as SetData takes them (addresses in network order).
// Host C++; the bytes are outside input: every field is checked.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "lib/uefi/Uefi.h"

namespace fwvars {

// Whether a variable is the IPv4 record (its GUID and a MAC-like name).
bool IsIp4Record(const EFI_GUID &Guid, const std::u16string &Name);
// The record as text lines ("  policy static"), each line starting with
// Indent; what cannot be read is said, never skipped in silence.
std::string DecodeIp4Record(const std::vector<uint8_t> &Data, const std::string &Indent);

}  // namespace fwvars
