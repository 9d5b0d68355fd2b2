// A test build's allocation hook: malloc, calloc, realloc and operator new of
// the whole process go through it, and it can make one allocation of the
// calling thread fail (null, or std::bad_alloc from a throwing new). Linked
// into a test program, never into a library.
//
// Typical use: count the allocations a call makes, then make each of them
// fail in turn:
//     failing_allocator::count();  call();  n = failing_allocator::counted();
//     for (i < n) { failing_allocator::fail_at(i); call(); failing_allocator::off(); }
#pragma once

#include <cstdint>

namespace failing_allocator {

// From now on, counts this thread's allocations (none fails).
void count();
// This thread's allocations since count() or fail_at().
uint64_t counted();
// This thread's allocation number index from now (0 the next one) fails,
// once; the others succeed. Counts too.
void fail_at(uint64_t index);
// Whether the allocation fail_at() chose has come.
bool failed();
// Stops counting and failing.
void off();

} // namespace failing_allocator
