// Deferred procedure call protocol: work queued at a task priority level
// and run later, when the queue is dispatched.
#pragma once
#include "lib/uefi/UefiTables.h"

inline EFI_GUID gEfiDpcProtocolGuid = {0x480F8AE9, 0x0C46, 0x4AA9, {0xBC, 0x89, 0xDB, 0x9F, 0xBA, 0x61, 0x98, 0x06}};

using EFI_DPC_PROCEDURE = VOID(EFIAPI *)(VOID *DpcContext);

struct EFI_DPC_PROTOCOL;

// Queues DpcProcedure(DpcContext) to run at DpcTpl on the next dispatch.
// EFI_INVALID_PARAMETER for a missing procedure or a level above
// TPL_HIGH_LEVEL; EFI_OUT_OF_RESOURCES when no queue entry can be had.
using EFI_DPC_QUEUE_DPC = EFI_STATUS(EFIAPI *)(EFI_DPC_PROTOCOL *This, EFI_TPL DpcTpl, EFI_DPC_PROCEDURE DpcProcedure, VOID *DpcContext);
// Runs the queued procedures whose level is at or above the caller's
// current level, each once; EFI_NOT_FOUND when there was none to run.
using EFI_DPC_DISPATCH_DPC = EFI_STATUS(EFIAPI *)(EFI_DPC_PROTOCOL *This);

struct EFI_DPC_PROTOCOL {
  EFI_DPC_QUEUE_DPC QueueDpc;
  EFI_DPC_DISPATCH_DPC DispatchDpc;
};
static_assert(sizeof(EFI_DPC_PROTOCOL) == 16);
static_assert(__builtin_offsetof(EFI_DPC_PROTOCOL, DispatchDpc) == 8);

// The deferred-call service under the name the network code uses for it.
using DEFERRED_CALL_PROTOCOL = EFI_DPC_PROTOCOL;
