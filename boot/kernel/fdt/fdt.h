// The flattened device tree format definitions of the system's libfdt.
#pragma once
#include "boot/kernel/fdt/libfdt_env.h"
#include "/usr/include/fdt.h"
