// Deferred procedure calls: event notifications queue their work here and
// it runs, at its TPL, when DpcDispatch is called. A thin layer over the
// platform's deferred procedure call protocol, located by DpcLibInitialize
// when the image loads.
#pragma once
#include "lib/uefi/Protocol/Dpc.h"

// Locates the protocol; EFI_NOT_FOUND (and no deferred calls) when the
// platform has none. Safe to call again, e.g. after the platform changed.
EFI_STATUS DpcLibInitialize();

// Queues Procedure(Context) at DpcTpl. EFI_NOT_READY when the protocol was
// not found, else the protocol's status.
EFI_STATUS DpcQueue(EFI_TPL DpcTpl, EFI_DPC_PROCEDURE Procedure, VOID *Context);

// Runs the queued procedures. EFI_NOT_READY when the protocol was not
// found, else the protocol's status.
EFI_STATUS DpcDispatch();
