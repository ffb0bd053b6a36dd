# Toolchain for the AArch64 UEFI images: the GNU cross compiler builds
# freestanding ELF objects, linked position-independent and converted to
# PE32+ by scripts/elf2pe.py.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_OBJCOPY aarch64-linux-gnu-objcopy)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(FW_CROSS ON CACHE BOOL "Building the AArch64 images" FORCE)
