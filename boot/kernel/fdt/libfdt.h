// libfdt for firmware code. The build puts this folder on the include
// path, so that the system's libfdt header finds the environment it needs
// here (libfdt_env.h, fdt.h) and not in the host's C headers. A compile
// without this folder on the path (the AArch64 compile-only check) gets
// the declarations of the calls the application makes instead.
#pragma once
#if __has_include(<libfdt_env.h>) && __has_include("/usr/include/libfdt.h")
#include "/usr/include/libfdt.h"
#else
#include "boot/kernel/fdt/LibfdtCalls.h"
#endif
