// The image C runtime built a second time under Test_ names, so the test
// calls it instead of the host's C library.
#define FW_RUNTIME_NAME(Name) Test_##Name
#include "lib/base/Runtime.cpp"
