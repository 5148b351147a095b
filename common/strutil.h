// Bounded string helpers with BSD strlcpy/strlcat semantics (glibc on
// Debian 12 lacks them; musl has them under the plain names).
#pragma once

#include <cstddef>

// Copies at most size-1 bytes and always terminates when size > 0.
// Returns strlen(src): a result >= size means the copy was cut.
size_t acc_strlcpy(char *dst, const char *src, size_t size);
// Appends src to dst within size bytes in total. Returns the length the
// result would have had without the cut.
size_t acc_strlcat(char *dst, const char *src, size_t size);
