// The declarations of the libdeflate calls that firmware code uses must
// agree with the library's own header: a mismatch is a compile error here.
#include <libdeflate.h>

#include "boot/kernel/inflate/LibdeflateCalls.h"

static_assert(LIBDEFLATE_SUCCESS == 0 && LIBDEFLATE_BAD_DATA == 1 && LIBDEFLATE_SHORT_OUTPUT == 2 && LIBDEFLATE_INSUFFICIENT_SPACE == 3);
