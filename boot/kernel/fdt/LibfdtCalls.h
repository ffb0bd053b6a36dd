// The libfdt calls of the boot application, declared as the library
// defines them (a host test compiles them next to the library's own header
// to prove that the two agree).
#ifndef VESPERINE_LIBFDT_CALLS_H
#define VESPERINE_LIBFDT_CALLS_H
#include "boot/kernel/fdt/libfdt_env.h"

#define FDT_MAGIC 0xd00dfeed
#define FDT_ERR_NOTFOUND 1
#define FDT_ERR_EXISTS 2
#define FDT_ERR_NOSPACE 3
#define FDT_ERR_TRUNCATED 8
#define FDT_ERR_BADMAGIC 9
#define FDT_ERR_BADVERSION 10
#define FDT_ERR_BADSTRUCTURE 11
#define FDT_ERR_BADLAYOUT 12

#ifdef __cplusplus
extern "C" {
#endif
int fdt_check_header(const void *fdt);
int fdt_check_full(const void *fdt, size_t bufsize);
int fdt_open_into(const void *fdt, void *buf, int bufsize);
int fdt_pack(void *fdt);
const char *fdt_strerror(int errval);
int fdt_subnode_offset(const void *fdt, int parentoffset, const char *name);
int fdt_add_subnode(void *fdt, int parentoffset, const char *name);
const void *fdt_getprop(const void *fdt, int nodeoffset, const char *name, int *lenp);
int fdt_setprop(void *fdt, int nodeoffset, const char *name, const void *val, int len);
int fdt_add_mem_rsv(void *fdt, uint64_t address, uint64_t size);
int fdt_num_mem_rsv(const void *fdt);
#ifdef __cplusplus
}
#endif
#endif
