// The libdeflate calls of the boot application, declared as the library
// defines them (a host test compiles them next to the library's own header
// to prove that the two agree). The library is the system's: Debian's
// libdeflate-dev on the host, its arm64 libdeflate.a in the images.
#ifndef VESPERINE_LIBDEFLATE_CALLS_H
#define VESPERINE_LIBDEFLATE_CALLS_H
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
#ifndef LIBDEFLATE_H
enum libdeflate_result {
  LIBDEFLATE_SUCCESS = 0,
  LIBDEFLATE_BAD_DATA = 1,
  LIBDEFLATE_SHORT_OUTPUT = 2,
  LIBDEFLATE_INSUFFICIENT_SPACE = 3,
};
#endif
struct libdeflate_decompressor;
struct libdeflate_decompressor *libdeflate_alloc_decompressor(void);
enum libdeflate_result libdeflate_gzip_decompress_ex(struct libdeflate_decompressor *decompressor, const void *in, size_t in_nbytes,
                                                     void *out, size_t out_nbytes_avail, size_t *actual_in_nbytes_ret,
                                                     size_t *actual_out_nbytes_ret);
void libdeflate_free_decompressor(struct libdeflate_decompressor *decompressor);
#ifdef __cplusplus
}
#endif
#endif
