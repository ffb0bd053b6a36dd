// Pieces the fuzz targets share: the one platform a target runs all its
// inputs on, the bracket around each input that fails it when it left
// anything behind, and the end-of-input checks of targets that load
// drivers.
//
// A target reads:
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
//     host::Platform &P = fuzz::BeginInput();
//     ... run the input, fuzz::Fail("what went wrong") on a bad result ...
//     fuzz::EndInput();
//     return 0;
//   }
//
// EndInput asks the platform what the input left (pool, pages, events,
// protocol interfaces, misuse; Platform::EndInput) and fails the input on
// the first find, so libFuzzer's own leak scan per input is not needed:
// FuzzSupport.cpp turns it off (-detect_leaks=0) unless the command line
// sets it, which makes a target run many times faster.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "lib/base/Globals.h"
#include "platform/core/Platform.h"

namespace fuzz {

// The target's name (its program's file name) for the lines it prints.
const char *TargetName();

// Prints "<target>: What" and aborts: libFuzzer saves the input as a crash.
[[noreturn]] void Fail(const std::string &What);
[[noreturn]] inline void Fail(const char *Target, const std::string &What) {
  fprintf(stderr, "%s: %s\n", Target, What.c_str());
  abort();
}

// The platform of this process, made on first use (with Config) and the
// library globals (gST, gBS, gImageHandle) set to it. Setup, when given,
// runs once after that with it (for example DpcLibInitialize for the
// network targets). Later calls return the same platform.
host::Platform &Platform(void (*Setup)(host::Platform &) = nullptr, const host::PlatformConfig &Config = {});

// Starts an input: marks the platform (Platform::MarkInput).
host::Platform &BeginInput(void (*Setup)(host::Platform &) = nullptr, const host::PlatformConfig &Config = {});
// Ends it: fails the input when the platform reports anything left behind
// since BeginInput, and resets the platform for the next one.
void EndInput();

// Unloads the driver images (in the order given) and fails the input when
// one does not unload, leaves pool memory, or misuse was recorded since
// ViolationsBefore.
inline void UnloadDriversChecked(host::Platform *P, const char *Target, std::initializer_list<EFI_HANDLE> Images,
                                 size_t ViolationsBefore) {
  for (EFI_HANDLE Image : Images) {
    if (P->UnloadImage(Image) != EFI_SUCCESS) {
      Fail(Target, "a driver did not unload");
    }
    auto Leaks = P->LeakReport(Image);
    if (!Leaks.empty()) {
      Fail(Target, "pool memory left behind by a driver: " + Leaks.front());
    }
  }
  auto Violations = P->Violations();
  if (Violations.size() != ViolationsBefore) {
    Fail(Target, "platform violation: " + Violations.back());
  }
}

// A pool copy of Bytes (freed with gBS->FreePool), for inputs that the code
// under test expects in pool memory of their exact size.
inline void *PoolCopy(const std::vector<uint8_t> &Bytes) {
  void *Copy = nullptr;
  if (gBS->AllocatePool(EfiBootServicesData, Bytes.size(), &Copy) != EFI_SUCCESS) {
    Fail("no pool for the input");
  }
  memcpy(Copy, Bytes.data(), Bytes.size());
  return Copy;
}

// Frees the page allocations listed in After but not in Before (lines of
// Platform::PageReport, "N pages@address by image").
inline void FreeNewPages(const std::vector<std::string> &Before, const std::vector<std::string> &After) {
  for (const auto &Line : After) {
    bool Old = false;
    for (const auto &B : Before) {
      Old = Old || B == Line;
    }
    size_t At = Line.find(" pages@");
    if (Old || At == std::string::npos) {
      continue;
    }
    gBS->FreePages(strtoull(Line.c_str() + At + 7, nullptr, 16), strtoull(Line.c_str(), nullptr, 10));
  }
}

}  // namespace fuzz
