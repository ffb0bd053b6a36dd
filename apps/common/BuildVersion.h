// The version of the build, for the runners' --version: the project's
// version and the commit the tree was built from ("unknown" outside a git
// checkout; "-dirty" when it had uncommitted changes). Host C++.
#pragma once
#include <string>

namespace host {

const char *ProjectVersion();
const char *BuildCommit();
// "PROGRAM (Quorlin and Vesperine) VERSION\ncommit COMMIT\n": the first line
// as help2man reads it.
std::string VersionText(const char *Program);

}  // namespace host
