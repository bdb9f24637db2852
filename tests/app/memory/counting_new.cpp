// SPDX-License-Identifier: Apache-2.0
// The program's operator new and delete, counting the bytes in use and
// their peak (what a test of memory measures, whatever the allocator or
// the sanitizers keep aside).
#include "counting_new.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace mrn::test {
namespace {

// Routes each replaced operator new through counted() and each operator delete through
// uncounted(), which share a running total and its highest value in two atomics. Both sides use
// what malloc_usable_size reports for the block, so the subtraction matches the addition without a
// size from the caller, and the total may exceed the bytes asked for. To measure, call
// start_peak(), do the work, then read peak_bytes().
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void* counted(size_t size) {
    // malloc(0) may return null, which the next line would take for a failed allocation.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    const long long live = g_live += static_cast<long long>(::malloc_usable_size(p));
    long long peak = g_peak.load();
    // A failed exchange reloads peak, so the loop ends once this total or a higher one is stored.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {}
    return p;
}

void uncounted(void* p) {
    if (p == nullptr) return;
    // The size must be read while the block still exists, so before free().
    g_live -= static_cast<long long>(::malloc_usable_size(p));
    std::free(p);
}

}  // namespace

long long bytes_in_use() { return g_live.load(); }

long long start_peak() {
    g_peak = g_live.load();
    return g_peak.load();
}

long long peak_bytes() { return g_peak.load(); }

}  // namespace mrn::test

void* operator new(size_t size) { return mrn::test::counted(size); }
void* operator new[](size_t size) { return mrn::test::counted(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return mrn::test::counted(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    try {
        return mrn::test::counted(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { mrn::test::uncounted(p); }
void operator delete[](void* p) noexcept { mrn::test::uncounted(p); }
void operator delete(void* p, size_t) noexcept { mrn::test::uncounted(p); }
void operator delete[](void* p, size_t) noexcept { mrn::test::uncounted(p); }
