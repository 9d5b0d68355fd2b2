// Memory for one message as it arrives. A large one is pages of its own
// (system/pages.h) and grows without its bytes being copied, so a message can grow with
// the bytes that arrive at little cost; a small one lives on the heap, where
// thousands of small pictures cost no mapping each. A raster's message is
// handed whole to its picture.
#pragma once

#include <cstddef>
#include <cstdint>

namespace server {

class MessageBuffer {
  public:
    MessageBuffer() = default;
    MessageBuffer(MessageBuffer &&other) noexcept;
    MessageBuffer &operator=(MessageBuffer &&other) noexcept;
    MessageBuffer(const MessageBuffer &) = delete;
    MessageBuffer &operator=(const MessageBuffer &) = delete;
    ~MessageBuffer();

    uint8_t *data() { return data_; }
    const uint8_t *data() const { return data_; }
    size_t capacity() const { return capacity_; }

    // Room for at least size bytes, keeping those held; false when there is
    // no memory for it (the buffer is then unchanged).
    bool reserve(size_t size);
    // Gives back the pages past the first size bytes.
    void shrink(size_t size);

    // Keeps a large buffer that is done with (a dropped picture's) for the
    // next large message, whose bytes then land in pages already in memory:
    // faulting in fresh ones costs more than the copy from the socket. One is
    // kept, the newest; a smaller one is simply released.
    static void recycle(MessageBuffer &&done);
    // Takes the kept buffer if it is larger than this one, with the first
    // held bytes of this one copied in; false when there is none.
    bool adopt_spare(size_t held);

  private:
    void release();
    bool mapped() const;

    uint8_t *data_ = nullptr;
    size_t capacity_ = 0;
};

} // namespace server
