// The bytes of calls waiting to be sent together. Grows by doubling and never
// shrinks: an engine keeps its two batches (one filling, one being sent) for
// the life of the process, so appending in steady state is a copy.
//
// append() and reserve() return false, and change nothing, when memory runs
// out; nothing here throws.
//
// Appending claims the cache line claim_ahead bytes on for writing. The lines
// of a batch were last read by a send on another core; a store into such a
// line waits for that core to let go of it, and the caller's next atomic
// instruction (the buffer lock) waits for the store, about twice per small
// call. Claimed a kilobyte early, the line is this core's by the time it is
// written: 10,000 lines into a live viewer took half the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace client {

// A hint, never a fault: x86 processors without prefetchw run its opcode as a
// no-op (64-bit Windows has required it since 8.1). Elsewhere the compiler's
// write prefetch stands in.
inline void claim_for_write(const uint8_t *line)
{
#if defined(__x86_64__) || defined(__i386__)
    // __builtin_prefetch(line, 1) is a read prefetch unless built for a CPU
    // known to have prefetchw.
    __asm__ volatile("prefetchw %0" ::"m"(*line));
#else
    __builtin_prefetch(line, 1);
#endif
}

class Batch {
  public:
    const uint8_t *data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }
    void swap(Batch &other) noexcept
    {
        bytes_.swap(other.bytes_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    bool append(const void *bytes, size_t count)
    {
        if (count > capacity_ - size_ && !reserve(size_ + count)) {
            return false;
        }
        std::memcpy(bytes_.get() + size_, bytes, count);
        size_ += count;
        if (claim_ahead < capacity_ - size_) {
            claim_for_write(bytes_.get() + size_ + claim_ahead);
        }
        return true;
    }

    bool reserve(size_t wanted)
    {
        if (wanted <= capacity_) {
            return true;
        }
        size_t capacity = capacity_ < 4096 ? 4096 : capacity_;
        while (capacity < wanted) {
            if (capacity > SIZE_MAX / 2) {
                return false;
            }
            capacity *= 2;
        }
        void *grown = std::realloc(bytes_.get(), capacity);
        if (grown == nullptr) {
            return false;
        }
        (void)bytes_.release(); // realloc took it
        bytes_.reset(static_cast<uint8_t *>(grown));
        capacity_ = capacity;
        return true;
    }

  private:
    static constexpr size_t claim_ahead = 1024;

    struct Free {
        void operator()(uint8_t *p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> bytes_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

} // namespace client
