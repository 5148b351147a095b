// Counts allocations (the tests are single-threaded); linked with --wrap so calls from
// the code under test land here first.
#include <cstddef>

long g_alloc_calls = 0;

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t size);

void *__wrap_malloc(size_t size)
{
    g_alloc_calls++;
    return __real_malloc(size);
}
void *__wrap_calloc(size_t n, size_t size)
{
    g_alloc_calls++;
    return __real_calloc(n, size);
}
void *__wrap_realloc(void *p, size_t size)
{
    g_alloc_calls++;
    return __real_realloc(p, size);
}
}
