// The image C runtime under Bench_ names, so the benchmark measures it and
// not the host's C library.
#define FW_RUNTIME_NAME(Name) Bench_##Name
#include "lib/base/Runtime.cpp"
