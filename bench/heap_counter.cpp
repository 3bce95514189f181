/*
 * Takes the place of the C library's allocation functions, passes each request on to a __libc_
 * function and keeps running totals of usable bytes. New blocks go through counted, which adds
 * their size with grow, and free takes the size off with uncount. Both totals are atomics shared
 * by all threads; grow raises the peak when the live total passes it.
 */
#include "bench/heap_counter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
}

namespace qv::bench {

namespace {

// Threads of the process (GDBus's worker) allocate too.
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void grow(std::int64_t bytes)
{
    const std::int64_t now = live_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::int64_t peak = peak_bytes.load(std::memory_order_relaxed);
    // A failed exchange loads the current peak into peak, so the test runs again against what
    // another thread stored. With live 100, peak 120 and bytes 50, now is 150 and becomes the
    // peak.
    while (now > peak &&
           !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void *counted(void *block)
{
    if (block)
        grow(static_cast<std::int64_t>(malloc_usable_size(block)));
    return block;
}

void uncount(void *block)
{
    if (block)
        live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)),
                             std::memory_order_relaxed);
}

} // namespace

std::int64_t heap_live_bytes()
{
    return live_bytes.load(std::memory_order_relaxed);
}

std::int64_t heap_peak_bytes()
{
    return peak_bytes.load(std::memory_order_relaxed);
}

void reset_heap_peak()
{
    peak_bytes.store(live_bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

} // namespace qv::bench

using qv::bench::counted;
using qv::bench::grow;
using qv::bench::uncount;

extern "C" {

void *malloc(size_t size)
{
    return counted(__libc_malloc(size));
}

void *calloc(size_t count, size_t size)
{
    return counted(__libc_calloc(count, size));
}

void *realloc(void *block, size_t size)
{
    // Read before the call, as block may be gone after it. Going from 64 to 96 usable bytes adds
    // 32; a failed call with a nonzero size leaves the old block and the count as they were.
    const std::int64_t before = block ? static_cast<std::int64_t>(malloc_usable_size(block)) : 0;
    void *moved = __libc_realloc(block, size);
    if (moved) {
        grow(static_cast<std::int64_t>(malloc_usable_size(moved)) - before);
    } else if (block && size == 0) {
        qv::bench::live_bytes.fetch_sub(before, std::memory_order_relaxed); // freed
    }
    return moved;
}

void free(void *block)
{
    // The size can be read only while the block is still allocated, so this comes before the
    // release.
    uncount(block);
    __libc_free(block);
}

void *memalign(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size));
}

void *aligned_alloc(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size));
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    // With 8-byte pointers an alignment of 24 passes the first test, but 24 & 23 is 16, so it is
    // refused as no power of two. On either error *out stays untouched.
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *block = counted(__libc_memalign(alignment, size));
    if (!block)
        return ENOMEM;
    *out = block;
    return 0;
}

void *valloc(size_t size)
{
    return counted(__libc_valloc(size));
}

void *pvalloc(size_t size)
{
    return counted(__libc_pvalloc(size));
}

} // extern "C"
