// The bytes of calls waiting to be sent together. Grows by doubling and never
// shrinks: an engine keeps its two batches (one filling, one being sent) for
// the life of the process, so appending in steady state is a copy.
//
// append() and reserve() return false, and change nothing, when memory runs
// out; nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace client {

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
    struct Free {
        void operator()(uint8_t *p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> bytes_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

} // namespace client
