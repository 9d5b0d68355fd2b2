// Control interface of the recording test double of the client library.
// The double exports the 14 client entries plus these functions; tests reach
// them by looking them up in the loaded client library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
// The linker exports the double's names (see tests/CMakeLists.txt), so that a
// variant can leave entries out; a dllexport would pin them in.
#define DG_DOUBLE_API
#else
#define DG_DOUBLE_API __attribute__((visibility("default")))
#endif

extern "C" {

// How CreateDotGazerEngine answers from now on: result 0 writes handle through
// its last argument; any other result is returned and nothing is written.
// The default is result 0 with handle 7.
DG_DOUBLE_API void dgtest_set_create(int32_t result, int32_t handle);

// Forgets the calls and images recorded so far.
DG_DOUBLE_API void dgtest_clear(void);

// Every call so far, one line each, e.g. "DrawLine(7,20,150,23,150,0,255)".
// Strings are quoted, pointers written as 0x..., floats with %g.
DG_DOUBLE_API const char *dgtest_log(void);

// The bytes the index-th DrawMemImage call was given; null past the last one.
DG_DOUBLE_API const unsigned char *dgtest_image(int32_t index, int32_t *size);

using dgtest_clear_fn = void (*)(void);
using dgtest_set_create_fn = void (*)(int32_t, int32_t);
using dgtest_log_fn = const char *(*)(void);
using dgtest_image_fn = const unsigned char *(*)(int32_t, int32_t *);
}
