/*
 * Keeps a message's bytes on the heap below 256 KiB and in pages of their own from 256 KiB up;
 * mapped() judges by capacity alone, so capacity must always match how data_ was obtained. reserve
 * grows in place, moving a heap buffer into pages once; shrink gives memory back and returns below
 * the threshold to the heap. One process-wide spare large buffer, guarded by spare_lock, passes
 * between connection threads: recycle stores the newest, adopt_spare takes it when larger.
 */
#include "server/ingest/message_buffer.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "system/pages.h"

namespace server {
namespace {

namespace pages = sys::pages;

// Buffers from this size up are pages of their own.
constexpr size_t map_from = size_t{256} << 10;

std::mutex spare_lock;

MessageBuffer &spare()
{
    // Never destroyed: threads may outlive main.
    static MessageBuffer *const kept = new MessageBuffer;
    return *kept;
}

} // namespace

void MessageBuffer::recycle(MessageBuffer &&done)
{
    if (!done.mapped()) {
        return;
    }
    MessageBuffer old;
    {
        const std::lock_guard<std::mutex> hold(spare_lock);
        // The displaced spare lands in old and is released when old leaves scope, after the lock
        // is dropped, so unmapping holds up no other thread.
        old = std::exchange(spare(), std::move(done));
    }
    // old goes here, outside the lock.
}

bool MessageBuffer::adopt_spare(size_t held)
{
    MessageBuffer taken;
    {
        const std::lock_guard<std::mutex> hold(spare_lock);
        // Only a strictly larger spare is worth the copy; otherwise the spare stays kept for
        // someone else.
        if (spare().capacity_ <= capacity_) {
            return false;
        }
        taken = std::move(spare());
    }
    // The taken buffer is larger than this one, so held bytes (at most this capacity) fit; the
    // assignment then frees the old memory.
    std::memcpy(taken.data_, data_, held);
    *this = std::move(taken);
    return true;
}

MessageBuffer::MessageBuffer(MessageBuffer &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0))
{
}

MessageBuffer &MessageBuffer::operator=(MessageBuffer &&other) noexcept
{
    // Without this guard, a self-move would free the memory it is about to keep.
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

MessageBuffer::~MessageBuffer()
{
    release();
}

bool MessageBuffer::mapped() const
{
    return capacity_ >= map_from;
}

bool MessageBuffer::reserve(size_t size)
{
    if (size <= capacity_) {
        return true;
    }
    // E.g. 100000 bytes: realloc on the heap; 300000 from a 65536-byte heap buffer: pages mapped,
    // 65536 bytes copied, heap freed.
    if (size < map_from) {
        void *grown = std::realloc(data_, size);
        if (grown == nullptr) {
            return false;
        }
        data_ = static_cast<uint8_t *>(grown);
        capacity_ = size;
        return true;
    }
    void *grown = nullptr;
    if (mapped()) {
        grown = pages::grow(data_, capacity_, size);
    } else if ((grown = pages::map(size)) != nullptr && data_ != nullptr) {
        std::memcpy(grown, data_, capacity_); // a small buffer, copied once
        std::free(data_);
    }
    if (grown == nullptr) {
        return false;
    }
    data_ = static_cast<uint8_t *>(grown);
    // Rounded up to whole pages, which keeps mapped() true since it is at least size.
    capacity_ = pages::rounded(size);
    return true;
}

void MessageBuffer::shrink(size_t size)
{
    if (size == 0) {
        release();
    } else if (!mapped()) {
        if (size < capacity_) {
            // A failed realloc leaves the buffer unchanged, still valid.
            if (void *shrunk = std::realloc(data_, size)) {
                data_ = static_cast<uint8_t *>(shrunk);
                capacity_ = size;
            }
        }
    } else if (size < map_from) {
        // Back onto the heap: a mapping of a page or more would outweigh it.
        if (void *copy = std::malloc(size)) {
            std::memcpy(copy, data_, size);
            release();
            data_ = static_cast<uint8_t *>(copy);
            capacity_ = size;
        }
    } else if (const size_t rounded = pages::rounded(size);
               rounded < capacity_ && pages::trim(data_, capacity_, size)) {
        capacity_ = rounded;
    }
}

void MessageBuffer::release()
{
    if (mapped()) {
        pages::unmap(data_, capacity_);
    } else {
        std::free(data_);
    }
    data_ = nullptr;
    capacity_ = 0;
}

} // namespace server
