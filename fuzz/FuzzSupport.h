// Pieces the fuzz targets share: the end-of-input checks of targets that
// load drivers, and freeing the pages an operation under test allocated.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "lib/base/Globals.h"
#include "platform/core/Platform.h"

namespace fuzz {

[[noreturn]] inline void Fail(const char *Target, const std::string &What) {
  fprintf(stderr, "%s: %s\n", Target, What.c_str());
  abort();
}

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
