// The declarations of the libfdt calls that firmware code gets when the
// library's own header is not at hand must agree with that header: a
// mismatch is a compile error here.
#include <libfdt.h>

#include "boot/kernel/fdt/LibfdtCalls.h"

static_assert(FDT_ERR_TRUNCATED == 8 && FDT_ERR_BADMAGIC == 9 && FDT_ERR_NOSPACE == 3);
