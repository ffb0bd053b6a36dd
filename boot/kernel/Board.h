// The board interface of the Linux boot application: the processor
// operations of the last steps before the kernel starts, device register
// access (GIC distributor, PL011 UART, secondary-core mailboxes) and the
// jump itself. Firmware code finds the board through a protocol of this
// image's own; an image for real hardware links its board in instead
// (gVesperineLinkedBoard), used when no board protocol is installed.
#pragma once
#include "lib/uefi/UefiBaseType.h"

// {6D2C7A43-1B5E-4F0A-9C3D-8E4B7F21A5D6}
inline EFI_GUID gVesperineBoardProtocolGuid = {0x6D2C7A43, 0x1B5E, 0x4F0A, {0x9C, 0x3D, 0x8E, 0x4B, 0x7F, 0x21, 0xA5, 0xD6}};

inline constexpr UINT32 VESPERINE_BOARD_PROTOCOL_REVISION = 0x00010000;

struct VESPERINE_BOARD_PROTOCOL {
  UINT32 Revision;
  // Cache and MMU operations on the current exception level.
  // CleanDataCache masks IRQ and FIQ first; they stay masked.
  VOID(EFIAPI *CleanDataCache)();
  VOID(EFIAPI *InvalidateDataCache)();
  VOID(EFIAPI *DisableDataCache)();
  VOID(EFIAPI *DisableInstructionCache)();
  VOID(EFIAPI *InvalidateInstructionCache)();
  VOID(EFIAPI *DisableMmu)();
  // Processor identity and counter frequency.
  UINT64(EFIAPI *ReadMpidr)();
  UINT64(EFIAPI *ReadCounterFrequency)();
  // 32-bit device register access.
  UINT32(EFIAPI *MmioRead32)(UINT64 Address);
  VOID(EFIAPI *MmioWrite32)(UINT64 Address, UINT32 Value);
  // Enters the kernel at Entry with x0..x3; never returns.
  VOID(EFIAPI *JumpToKernel)(UINT64 Entry, UINT64 X0, UINT64 X1, UINT64 X2, UINT64 X3);
};
static_assert(__builtin_offsetof(VESPERINE_BOARD_PROTOCOL, CleanDataCache) == 8);
static_assert(sizeof(VESPERINE_BOARD_PROTOCOL) == 8 + 11 * sizeof(VOID *));

// The board linked into this image, or NULL (defined once per image).
extern VESPERINE_BOARD_PROTOCOL *const gVesperineLinkedBoard;

// The installed board protocol, else the linked board, else NULL.
VESPERINE_BOARD_PROTOCOL *BoardLocate();
