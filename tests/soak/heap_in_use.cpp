#include "tests/soak/heap_in_use.h"

#include <glib.h>
#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace qv::test {

std::int64_t heap_in_use()
{
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
#endif
}

bool heap_in_use_counted()
{
    return g_strcmp0(g_getenv("QV_TEST_UNDER_VALGRIND"), "1") != 0;
}

} // namespace qv::test
