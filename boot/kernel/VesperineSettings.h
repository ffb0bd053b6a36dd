// Build-time settings of the Linux boot application.
#pragma once
#include "lib/uefi/UefiBaseType.h"

// The secondary-core holding pen (and the spin-table edits of the device
// tree) is a build choice; the build makes a second variant with it on.
#ifndef VESPERINE_SECONDARY_CORE_SPIN_TABLE
#define VESPERINE_SECONDARY_CORE_SPIN_TABLE 0
#endif

// The kernel, the RAM disk and a device tree file are placed below
// SystemMemoryBase + this offset.
inline constexpr UINT64 PcdImageMaxOffset = 0x8000000;
// A compressed kernel unpacks to at most this many bytes: it must fit the
// placement window the kernel is put in.
inline constexpr UINT64 PcdKernelUnpackedMaxSize = PcdImageMaxOffset;
// The kernel image lies this far above a 2 MiB boundary.
inline constexpr UINT64 PcdKernelTextOffset = 0x80000;
inline constexpr UINT64 PcdKernelAlignment = 0x200000;
// Install the secondary-core holding pen and give spin-table processors a
// release address.
inline constexpr BOOLEAN PcdSecondaryCoreSpinTable = VESPERINE_SECONDARY_CORE_SPIN_TABLE != 0;
// GICv2 distributor and the interrupt that wakes the secondary processors,
// and the PL011 UART of the boot-time report: the shipped board's, or
// those of QEMU's virt machine when the image is built for it.
#if defined(VESPERINE_BOARD_QEMU_VIRT) && VESPERINE_BOARD_QEMU_VIRT
inline constexpr UINT64 PcdGicDistributorBase = 0x08000000;
inline constexpr UINT64 PcdSerialPortBase = 0x09000000;
#else
inline constexpr UINT64 PcdGicDistributorBase = 0xF6801000;
inline constexpr UINT64 PcdSerialPortBase = 0xF7113000;
#endif
inline constexpr UINT32 PcdGicSgiId = 0;
// Expected counter frequency; only checked to be at least 1 MHz.
inline constexpr UINT64 PcdArmArchTimerFreqInHz = 1200000;
// The boot-time report written to the serial port before the jump.
inline constexpr BOOLEAN PcdPerformanceMeasurement = TRUE;

// The rewritten device tree: placed below SystemMemoryBase + FdtMaxOffset
// (0: anywhere), aligned to FdtAlignment (0: page aligned), with
// FdtExtraSpace bytes of room for the new nodes and properties.
inline constexpr UINT64 PcdFdtMaxOffset = 0x20000000;
inline constexpr UINT64 PcdFdtAlignment = 0x200000;
inline constexpr UINT64 PcdFdtExtraSpace = 0x300;

// ExitBootServices is retried when the memory map changed in between;
// after this many attempts the last status is returned.
inline constexpr UINTN PcdExitBootServicesAttempts = 16;

// Console messages are formatted into buffers of this many characters.
inline constexpr UINTN PcdConsolePrintChars = 320;
