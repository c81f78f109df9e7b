// The counting allocator over glibc: malloc and its family interposed (each
// forwards to glibc's own __libc_ entry), operator new counted apart and
// served by glibc directly so it is not counted twice.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "bench/alloc_count.h"

extern "C" {
void* __libc_malloc(std::size_t);                 // NOLINT(bugprone-reserved-identifier)
void* __libc_calloc(std::size_t, std::size_t);    // NOLINT(bugprone-reserved-identifier)
void* __libc_realloc(void*, std::size_t);         // NOLINT(bugprone-reserved-identifier)
void* __libc_memalign(std::size_t, std::size_t);  // NOLINT(bugprone-reserved-identifier)
void __libc_free(void*);                          // NOLINT(bugprone-reserved-identifier)
}

namespace korvat::bench {
namespace {
thread_local bool t_on = false;
thread_local Allocations t_counted;
}  // namespace

void CountAllocations(bool on) {
    t_on = on;
}
Allocations CountedAllocations() {
    return t_counted;
}

}  // namespace korvat::bench

namespace {
using korvat::bench::t_counted;
using korvat::bench::t_on;

void* New(std::size_t n, std::size_t align) {
    if (t_on) ++t_counted.news;
    if (n == 0) n = 1;
    void* p = align <= alignof(std::max_align_t) ? __libc_malloc(n) : __libc_memalign(align, n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

extern "C" {
void* malloc(std::size_t n) {
    if (t_on) ++t_counted.mallocs;
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    if (t_on) ++t_counted.mallocs;
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    if (t_on) ++t_counted.mallocs;
    return __libc_realloc(p, n);
}
void* memalign(std::size_t align, std::size_t n) {
    if (t_on) ++t_counted.mallocs;
    return __libc_memalign(align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
    if (t_on) ++t_counted.mallocs;
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
    if (t_on) ++t_counted.mallocs;
    *out = __libc_memalign(align, n);
    return *out == nullptr ? 12 /* ENOMEM */ : 0;
}
void free(void* p) {
    __libc_free(p);
}
}

void* operator new(std::size_t n) {
    return New(n, 0);
}
void* operator new[](std::size_t n) {
    return New(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a) {
    return New(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return New(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return New(n, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return New(n, 0);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    __libc_free(p);
}
void operator delete[](void* p) noexcept {
    __libc_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    __libc_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    __libc_free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    __libc_free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    __libc_free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    __libc_free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    __libc_free(p);
}
