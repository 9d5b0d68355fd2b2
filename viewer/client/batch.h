// The bytes of calls waiting to be sent together. Grows by doubling and never
// shrinks: an engine keeps its two batches (one filling, one being sent, which
// change places) for the life of the process, so appending in steady state is
// a copy.
//
// append() and reserve() return false, and change nothing, when memory runs
// out; nothing here throws.
//
// A thread stopped anywhere inside append() or reserve() (a Windows process
// ending stops its threads wherever they are) leaves data() and size() as
// they were or as they are after: the bytes are copied before the size that
// covers them is stored, and a larger buffer is filled before it replaces
// the old one, which is freed only then. So the exit can write out the whole
// messages of a batch whose lock a stopped thread still holds.
//
// Appending claims the cache line claim_ahead bytes on for writing. The lines
// of a batch were last read by a send on another core; a store into such a
// line waits for that core to let go of it, and the caller's next atomic
// instruction (the buffer lock) waits for the store, about twice per small
// call. Claimed a kilobyte early, the line is this core's by the time it is
// written: 10,000 lines into a live viewer took half the time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
    Batch() = default;
    ~Batch() { std::free(bytes_.load(std::memory_order_relaxed)); }
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;

    const uint8_t *data() const { return bytes_.load(std::memory_order_acquire); }
    size_t size() const { return size_.load(std::memory_order_acquire); }
    bool empty() const { return size() == 0; }
    void clear() { size_.store(0, std::memory_order_release); }
    bool append(const void *bytes, size_t count)
    {
        const size_t size = size_.load(std::memory_order_relaxed);
        if (count > capacity_ - size && !reserve(size + count)) {
            return false;
        }
        uint8_t *const at = bytes_.load(std::memory_order_relaxed);
        std::memcpy(at + size, bytes, count);
        size_.store(size + count, std::memory_order_release);
        if (claim_ahead < capacity_ - size - count) {
            claim_for_write(at + size + count + claim_ahead);
        }
        return true;
    }

    // Appends what write(at) puts at at, at most count bytes; write returns
    // how many it put. False, and nothing changed, when memory runs out.
    template <typename Write> bool append_with(size_t count, Write write)
    {
        const size_t size = size_.load(std::memory_order_relaxed);
        if (count > capacity_ - size && !reserve(size + count)) {
            return false;
        }
        const size_t put = write(bytes_.load(std::memory_order_relaxed) + size);
        size_.store(size + put, std::memory_order_release);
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
        auto *grown = static_cast<uint8_t *>(std::malloc(capacity));
        if (grown == nullptr) {
            return false;
        }
        uint8_t *const old = bytes_.load(std::memory_order_relaxed);
        if (old != nullptr) {
            std::memcpy(grown, old, size_.load(std::memory_order_relaxed));
        }
        bytes_.store(grown, std::memory_order_release);
        capacity_ = capacity;
        std::free(old);
        return true;
    }

  private:
    static constexpr size_t claim_ahead = 1024;

    std::atomic<uint8_t *> bytes_{nullptr};
    std::atomic<size_t> size_{0};
    size_t capacity_ = 0;
};

} // namespace client
