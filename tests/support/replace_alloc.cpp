// The replacement itself: malloc and free, with every allocation shown to the
// installed observer first. Over-aligned blocks are aligned by hand (not every
// C library has aligned_alloc).
#include "support/replace_alloc.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVAT_FOREIGN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define KORVAT_FOREIGN_ALLOCATOR 1
#endif
#endif
#ifndef KORVAT_FOREIGN_ALLOCATOR
#define KORVAT_FOREIGN_ALLOCATOR 0
#endif
#ifndef KORVAT_REPLACE_UNDER_SANITIZERS
#define KORVAT_REPLACE_UNDER_SANITIZERS 0
#endif
// Comes to 0 only when a sanitizer was detected and the program did not ask for the replacement.
// It serves both the preprocessor and AllocationsReplaced, so the two cannot disagree.
#define KORVAT_REPLACED (!KORVAT_FOREIGN_ALLOCATOR || KORVAT_REPLACE_UNDER_SANITIZERS)

namespace korvat::test {

namespace {
// Constant-initialised, so allocations made while other files' statics are being constructed
// already read a valid null here.
std::atomic<AllocationObserver> g_observer{nullptr};
}  // namespace

// An allocation under way on another thread may still call the previous observer after this
// returns.
void ObserveAllocations(AllocationObserver observer) {
    g_observer.store(observer);
}

bool AllocationsReplaced() {
    return KORVAT_REPLACED;
}

}  // namespace korvat::test

#if KORVAT_REPLACED
namespace {

// Returns null both when the observer refuses and when malloc fails; the callers decide whether
// that becomes an exception. An align of 0 means no special alignment was requested.
void* Allocate(std::size_t n, bool array, std::size_t align = 0) {
    if (const auto observer = korvat::test::g_observer.load(std::memory_order_relaxed))
        if (!observer(n, array)) return nullptr;
    // Operator new must give a non-null pointer even for size 0, while malloc(0) may return null.
    // The observer has already seen the true size.
    if (n == 0) n = 1;
    if (align <= alignof(std::max_align_t)) return std::malloc(n);
    // The block malloc gave sits just before the aligned pointer, for FreeAligned.
    void* raw = std::malloc(n + align + sizeof(void*));
    if (raw == nullptr) return nullptr;
    void* p = static_cast<char*>(raw) + sizeof(void*);
    // With 8-byte pointers, n 100 and align 64, malloc gets 172 bytes. If raw is 0x1010, p starts
    // at 0x1018 and moves up to 0x1040, and raw is stored at 0x1038. The move is less than align,
    // so the block still fits.
    std::size_t space = n + align;
    std::align(align, n, p, space);
    static_cast<void**>(p)[-1] = raw;
    return p;
}

void* AllocateOrThrow(std::size_t n, bool array, std::size_t align = 0) {
    if (void* p = Allocate(n, array, align)) return p;
    throw std::bad_alloc();
}

// The null check comes first because deleting null is allowed and p[-1] would be read otherwise.
void FreeAligned(void* p) {
    if (p != nullptr) std::free(static_cast<void**>(p)[-1]);
}

std::size_t Align(std::align_val_t a) {
    return static_cast<std::size_t>(a);
}

}  // namespace

void* operator new(std::size_t n) {
    return AllocateOrThrow(n, false);
}
void* operator new[](std::size_t n) {
    return AllocateOrThrow(n, true);
}
void* operator new(std::size_t n, std::align_val_t a) {
    return AllocateOrThrow(n, false, Align(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return AllocateOrThrow(n, true, Align(a));
}
// The nothrow forms hand the null straight back, so a refusal by the observer reaches the caller
// as a null pointer.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return Allocate(n, false);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return Allocate(n, true);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return Allocate(n, false, Align(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return Allocate(n, true, Align(a));
}
// Pairs with the forms of new that take no alignment: their pointer is the one malloc gave, with
// nothing stored before it.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    FreeAligned(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    FreeAligned(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    FreeAligned(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    FreeAligned(p);
}
// The nothrow forms of delete run when a constructor throws inside a nothrow new expression.
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    FreeAligned(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    FreeAligned(p);
}
#endif
