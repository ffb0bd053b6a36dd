/*
 * Turns the generated version macros into functions, so callers get the strings without including
 * the generated header themselves.
 */
#include "apps/common/BuildVersion.h"

#include "BuildVersionDefs.h"  // generated

namespace host {

const char *ProjectVersion() { return FW_PROJECT_VERSION; }
const char *BuildCommit() { return FW_BUILD_COMMIT; }

std::string VersionText(const char *Program) {
  return std::string(Program) + " (Quorlin and Vesperine) " + FW_PROJECT_VERSION + "\ncommit " + FW_BUILD_COMMIT + "\n";
}

}  // namespace host
