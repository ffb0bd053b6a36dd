// The freestanding C runtime of an image: the few C library functions the
// compiler emits calls to (block copies and fills, stack protector) and
// that the device tree library imports. Host programs use the host's C
// library; the host test builds these under other names through
// FW_RUNTIME_NAME so both can live in one program.
#pragma once
#include "lib/uefi/UefiBaseType.h"

#ifndef FW_RUNTIME_NAME
#define FW_RUNTIME_NAME(Name) Name
#endif

extern "C" {
void *FW_RUNTIME_NAME(memcpy)(void *Destination, const void *Source, __SIZE_TYPE__ Count);
void *FW_RUNTIME_NAME(memmove)(void *Destination, const void *Source, __SIZE_TYPE__ Count);
void *FW_RUNTIME_NAME(memset)(void *Destination, int Value, __SIZE_TYPE__ Count);
int FW_RUNTIME_NAME(memcmp)(const void *First, const void *Second, __SIZE_TYPE__ Count);
void *FW_RUNTIME_NAME(memchr)(const void *Buffer, int Value, __SIZE_TYPE__ Count);
__SIZE_TYPE__ FW_RUNTIME_NAME(strlen)(const char *String);
__SIZE_TYPE__ FW_RUNTIME_NAME(strnlen)(const char *String, __SIZE_TYPE__ MaxLength);
char *FW_RUNTIME_NAME(strchr)(const char *String, int Char);
char *FW_RUNTIME_NAME(strrchr)(const char *String, int Char);
// Bases 0 (prefix decides: "0x" hex, "0" octal, else decimal) and 2..36;
// leading white space and a sign are accepted; overflow gives ULONG_MAX.
unsigned long FW_RUNTIME_NAME(strtoul)(const char *String, char **EndPointer, int Base);
extern UINTN FW_RUNTIME_NAME(__stack_chk_guard);
[[noreturn]] void FW_RUNTIME_NAME(__stack_chk_fail)(void);
}
