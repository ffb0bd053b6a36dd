// The shared platform of a fuzz target and libFuzzer's start-up hook.
#include "fuzz/FuzzSupport.h"

#include <cstring>

namespace fuzz {

namespace {

std::string gTarget = "fuzz";

}  // namespace

const char *TargetName() { return gTarget.c_str(); }

void Fail(const std::string &What) { Fail(gTarget.c_str(), What); }

host::Platform &Platform(void (*Setup)(host::Platform &), const host::PlatformConfig &Config) {
  static host::Platform *P = [Setup, &Config] {
    auto *Made = new host::Platform(Config);
    LibInitializeTables(Made->TestImageHandle(), Made->SystemTable());
    if (Setup != nullptr) {
      Setup(*Made);
    }
    return Made;
  }();
  return *P;
}

host::Platform &BeginInput(void (*Setup)(host::Platform &), const host::PlatformConfig &Config) {
  host::Platform &P = Platform(Setup, Config);
  P.MarkInput();
  return P;
}

void EndInput() {
  auto Found = Platform().EndInput();
  if (!Found.empty()) {
    Fail("left behind by the input: " + Found.front() +
         (Found.size() > 1 ? " (and " + std::to_string(Found.size() - 1) + " more)" : std::string()));
  }
}

}  // namespace fuzz

#ifndef FUZZ_DEFAULT_FLAGS
#define FUZZ_DEFAULT_FLAGS ""
#endif

// libFuzzer calls this before it reads its flags; it adds the target's
// default flags that the command line does not set. The platform's own
// check after every input (EndInput) finds what an input leaves in
// firmware memory; the sanitizer's scan of the whole heap after every
// input that allocated more than it freed costs most of the run time, so
// it is off by default (-detect_leaks=0). Host memory is still checked by
// the leak scan at exit. The target's own defaults (fw_fuzz FLAGS) follow.
extern "C" int LLVMFuzzerInitialize(int *Argc, char ***Argv) {
  const char *Slash = strrchr((*Argv)[0], '/');
  fuzz::gTarget = Slash != nullptr ? Slash + 1 : (*Argv)[0];
  static std::vector<std::string> Defaults;
  std::string All = std::string("-detect_leaks=0 ") + FUZZ_DEFAULT_FLAGS;
  for (size_t At = 0; At < All.size();) {
    size_t End = All.find(' ', At);
    End = End == std::string::npos ? All.size() : End;
    if (End > At) {
      Defaults.push_back(All.substr(At, End - At));
    }
    At = End + 1;
  }
  static std::vector<char *> Args;
  Args.assign(*Argv, *Argv + *Argc);
  for (auto &Flag : Defaults) {
    size_t Name = Flag.find('=') + 1;
    bool Given = false;
    for (int K = 1; K < *Argc && !Given; K++) {
      Given = strncmp((*Argv)[K], Flag.c_str(), Name) == 0;
    }
    if (!Given) {
      Args.push_back(Flag.data());
    }
  }
  *Argc = int(Args.size());
  Args.push_back(nullptr);
  *Argv = Args.data();
  return 0;
}
