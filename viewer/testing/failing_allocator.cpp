// Built without the sanitizers' instrumentation (their runtimes allocate
// through here while they start, before they can instrument anything). Each
// function forwards to the next definition in the lookup order: the C
// library's, or a sanitizer's.
#include "testing/failing_allocator.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// This thread's state; plain words in static TLS, which allocate nothing.
__thread bool counting = false;
__thread uint64_t seen = 0;
__thread int64_t fail_index = -1;
__thread bool has_failed = false;

bool fails()
{
    if (!counting) {
        return false;
    }
    const uint64_t index = seen++;
    if (fail_index >= 0 && index == static_cast<uint64_t>(fail_index)) {
        has_failed = true;
        errno = ENOMEM; // as the C library's would: some callers rely on it
        return true;
    }
    return false;
}

using Malloc = void *(*)(size_t);
using Calloc = void *(*)(size_t, size_t);
using Realloc = void *(*)(void *, size_t);
Malloc next_malloc = nullptr;
Calloc next_calloc = nullptr;
Realloc next_realloc = nullptr;

// While the next definitions are looked up, dlsym may allocate: from here.
alignas(16) char early[8192];
size_t early_used = 0;
bool resolving = false;

void *early_block(size_t size)
{
    const size_t rounded = (size + 15) & ~size_t{15};
    if (rounded > sizeof early - early_used) {
        return nullptr;
    }
    void *block = early + early_used;
    early_used += rounded;
    return block;
}

void resolve()
{
    if (next_malloc != nullptr) {
        return;
    }
    resolving = true;
    next_calloc = reinterpret_cast<Calloc>(dlsym(RTLD_NEXT, "calloc"));
    next_realloc = reinterpret_cast<Realloc>(dlsym(RTLD_NEXT, "realloc"));
    next_malloc = reinterpret_cast<Malloc>(dlsym(RTLD_NEXT, "malloc"));
    resolving = false;
}

void *allocate(size_t size)
{
    if (resolving) {
        return early_block(size);
    }
    resolve();
    return fails() ? nullptr : next_malloc(size);
}

} // namespace

namespace failing_allocator {

void count()
{
    seen = 0;
    fail_index = -1;
    has_failed = false;
    counting = true;
}

uint64_t counted()
{
    return seen;
}

void fail_at(uint64_t index)
{
    count();
    fail_index = static_cast<int64_t>(index);
}

bool failed()
{
    return has_failed;
}

void off()
{
    counting = false;
    fail_index = -1;
}

} // namespace failing_allocator

extern "C" {

void *malloc(size_t size)
{
    return allocate(size);
}

void *calloc(size_t count, size_t size)
{
    if (resolving) {
        return early_block(count * size); // zeroed: static storage, used once
    }
    resolve();
    return fails() ? nullptr : next_calloc(count, size);
}

void *realloc(void *block, size_t size)
{
    resolve();
    return fails() ? nullptr : next_realloc(block, size);
}

} // extern "C"

void *operator new(size_t size)
{
    void *block = allocate(size != 0 ? size : 1);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void *operator new[](size_t size)
{
    return operator new(size);
}

void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return allocate(size != 0 ? size : 1);
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return allocate(size != 0 ? size : 1);
}

void operator delete(void *block) noexcept
{
    std::free(block);
}

void operator delete[](void *block) noexcept
{
    std::free(block);
}

void operator delete(void *block, size_t) noexcept
{
    std::free(block);
}

void operator delete[](void *block, size_t) noexcept
{
    std::free(block);
}
