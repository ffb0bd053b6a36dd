// A stand-in for the HII database and string protocols on the host:
// package lists are registered and removed, and strings are looked up by
// id and language in the UEFI string package format (UCS-2 and SCSU
// blocks, skips, duplicates, fonts and extended blocks are understood).
// Malformed package lists are refused, never read beyond their bounds.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/uefi/Protocol/HiiDatabase.h"
#include "lib/uefi/Protocol/HiiString.h"
#include "platform/core/Platform.h"

namespace host {

// Installs both protocols on a new handle of P (replacing the state of an
// earlier stand-in) and returns the handle.
EFI_HANDLE InstallHiiStandIn(Platform &P);

// Package lists registered now, and the GUIDs they were registered with.
size_t HiiPackageListCount();
std::vector<EFI_GUID> HiiPackageListGuids();
// Every package list registered so far, removed or not.
size_t HiiPackageListsEverRegistered();
// The string Id of a registered package list in Language ("" = first).
std::optional<std::u16string> HiiLookupString(EFI_HII_HANDLE Handle, uint16_t Id, const std::string &Language = "");

// Parses one string package (starting at its package header, Size bytes)
// into id -> text. False when the package is malformed.
bool ParseStringPackage(const uint8_t *Package, size_t Size, std::string &Language, std::vector<std::pair<uint16_t, std::u16string>> &Strings);

}  // namespace host
