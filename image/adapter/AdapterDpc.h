// The deferred procedure call protocol, for firmware that has none: calls
// queued at a task priority level and run, highest level first, by the
// next dispatch made at or below that level.
#pragma once
#include "lib/uefi/Protocol/Dpc.h"

// Installs the protocol on a new handle unless the firmware has one.
EFI_STATUS AdapterInstallDpc();

// The protocol instance itself (set up on first use), for tests.
EFI_DPC_PROTOCOL *AdapterDpcProtocol();
// Drops every queue and free entry without touching them: a test process
// that makes a new platform calls it, since the old entries belonged to
// the previous platform's pool.
VOID AdapterDpcForget();
