// fw-vars: the variable store tool (see FwVars.h).
#include <cstdio>
#include <string>
#include <vector>

#include "apps/varstore/FwVars.h"

int main(int Argc, char **Argv) {
  std::string Out, Err;
  int Exit = fwvars::Run(std::vector<std::string>(Argv + 1, Argv + Argc), Out, Err);
  fputs(Out.c_str(), stdout);
  fputs(Err.c_str(), stderr);
  return Exit;
}
