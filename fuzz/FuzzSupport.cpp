// The shared platform of a fuzz target and libFuzzer's start-up hook.
#include "fuzz/FuzzSupport.h"

#include <cstring>

namespace fuzz {

namespace {

std::string gTarget = "fuzz";

}  // namespace

const char *TargetName() { return gTarget.c_str(); }

void Fail(const std::string &What) { Fail(gTarget.c_str(), What); }

host::Platform &Platform(void (*Setup)(host::Platform &)) {
  static host::Platform *P = [Setup] {
    auto *Made = new host::Platform();
    LibInitializeTables(Made->TestImageHandle(), Made->SystemTable());
    if (Setup != nullptr) {
      Setup(*Made);
    }
    return Made;
  }();
  return *P;
}

host::Platform &BeginInput(void (*Setup)(host::Platform &)) {
  host::Platform &P = Platform(Setup);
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

// libFuzzer calls this before it reads its flags. The platform's own check
// after every input (EndInput) finds what an input leaves in firmware
// memory; the sanitizer's scan of the whole heap after every input that
// allocated more than it freed costs most of the run time, so it is off
// unless the command line asks for it. Host memory is still checked by
// the leak scan at exit.
extern "C" int LLVMFuzzerInitialize(int *Argc, char ***Argv) {
  const char *Slash = strrchr((*Argv)[0], '/');
  fuzz::gTarget = Slash != nullptr ? Slash + 1 : (*Argv)[0];
  for (int K = 1; K < *Argc; K++) {
    if (strncmp((*Argv)[K], "-detect_leaks=", 14) == 0) {
      return 0;
    }
  }
  static std::vector<char *> Args;
  Args.assign(*Argv, *Argv + *Argc);
  static char DetectLeaks[] = "-detect_leaks=0";
  Args.push_back(DetectLeaks);
  Args.push_back(nullptr);
  *Argc += 1;
  *Argv = Args.data();
  return 0;
}
