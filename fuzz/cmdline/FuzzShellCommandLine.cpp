// The shell library's command-line parser on arbitrary words with a check
// list taken partly from the input, and every lookup on the result. The
// package and the problem word must be complete pool texts and nothing may
// be left in pool memory.
//
// Input: [flags][check-list count][types...] then UTF-16 words separated
// by a 0 character. flags bit 0: page break switch, bit 1: numbers may be
// values. The first `count` words (at most 6) name the check-list entries
// with the types given; a fixed list covering each type comes after them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/List.h"
#include "lib/base/String.h"
#include "platform/core/Platform.h"
#include "shell/ShellCommandLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 2) {
    return 0;
  }
  host::Platform *P = &fuzz::BeginInput();
  uint8_t Flags = Data[0];
  size_t Count = Data[1] % 7;
  size_t At = 2;
  std::vector<uint8_t> Types;
  for (size_t I = 0; I < Count && At < Size; I++) {
    Types.push_back(Data[At++] % 7);
  }

  // Words: runs of UTF-16 characters ended by 0 (the last one by the input).
  std::vector<std::vector<CHAR16>> Words(1);
  for (; At + 1 < Size; At += 2) {
    CHAR16 C = CHAR16(Data[At] | Data[At + 1] << 8);
    if (C == 0) {
      Words.back().push_back(0);
      Words.emplace_back();
    } else {
      Words.back().push_back(C);
    }
  }
  Words.back().push_back(0);
  if (Words.size() > 64) {
    Words.resize(64);
  }

  std::vector<SHELL_PARAM_ITEM> List;
  size_t Named = std::min(Types.size(), Words.size());
  for (size_t I = 0; I < Named; I++) {
    List.push_back({Words[I].data(), SHELL_PARAM_TYPE(Types[I])});
  }
  static const SHELL_PARAM_ITEM kFixed[] = {
      {u"-f", PARAM_FLAG},       {u"-v", PARAM_VALUE},        {u"-s", PARAM_START},    {u"-d", PARAM_DOUBLE_VALUE},
      {u"-m", PARAM_MAX_VALUE},  {u"-t", PARAM_TIME_VALUE},   {u"-", PARAM_FLAG},      {u"--long", PARAM_VALUE},
  };
  List.insert(List.end(), std::begin(kFixed), std::end(kFixed));
  List.push_back({nullptr, PARAM_END});

  std::vector<CHAR16 *> Argv;
  for (size_t I = Named; I < Words.size(); I++) {
    Argv.push_back(Words[I].data());
  }

  LIST_ENTRY *Package = nullptr;
  CHAR16 *Problem = nullptr;
  EFI_STATUS Status = ArgListParseWords(List.data(), Argv.data(), Argv.size(), &Package, &Problem, Flags & 1, (Flags & 2) != 0);
  if (EFI_ERROR(Status)) {
    if (Package != nullptr) {
      fprintf(stderr, "failed parse left a package\n");
      abort();
    }
  } else if (Package != nullptr) {
    for (const SHELL_PARAM_ITEM *Item = List.data(); Item->Name != nullptr; Item++) {
      ArgListGetFlag(Package, Item->Name);
      const CHAR16 *Value = ArgListGetValue(Package, Item->Name);
      if (Value != nullptr) {
        (void)StrLen(Value);
      }
    }
    UINTN Positions = ArgListGetCount(Package);
    for (UINTN I = 0; I <= Positions + 1; I++) {
      const CHAR16 *Raw = ArgListGetRawValue(Package, I);
      if ((Raw != nullptr) != (I < Positions)) {
        fprintf(stderr, "positional %zu of %zu: %s\n", size_t(I), size_t(Positions), Raw ? "found" : "missing");
        abort();
      }
      if (Raw != nullptr) {
        (void)StrLen(Raw);
      }
    }
  }
  if (Problem != nullptr) {
    (void)StrLen(Problem);
    FreePool(Problem);
  }
  ArgListFree(Package);
  fuzz::EndInput();
  return 0;
}
