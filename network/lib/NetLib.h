// The network library: packet buffers, checksums, token maps, utilities
// and deferred procedure calls.
#pragma once
#include "network/lib/NetBuffer.h"
#include "network/lib/NetChecksum.h"
#include "network/lib/NetDpc.h"
#include "network/lib/NetTokenMap.h"
#include "network/lib/NetUtil.h"
