// Address space for large buffers (the messages of large rasters): pages of
// their own, grown in place or moved by the system, never copied, and given
// back from their end.
//
// Contract: map and grow answer null when the system gives no memory (the
// old mapping then unchanged); sizes are rounded up to whole pages, and the
// rounded size is what the caller holds and passes back.
#pragma once

#include <cstddef>

namespace sys::pages {

size_t rounded(size_t size);
// Fresh zero pages for size bytes (rounded).
void *map(size_t size);
// Room for size bytes (rounded) keeping the held ones, at the same or another
// address; the bytes are never copied.
void *grow(void *at, size_t held, size_t size);
// Gives back the pages from size (rounded) to held; false if it could not.
bool trim(void *at, size_t held, size_t size);
void unmap(void *at, size_t held);

} // namespace sys::pages
