/* The packaged libstdc++ was built for a four-byte mbstate_t; the universal C runtime's has eight bytes. */
#pragma once

#define mbstate_t ucrt_mbstate_t
#include_next <wchar.h>
#undef mbstate_t

typedef int mbstate_t;
