// Memory that two processes of one machine map together: the viewer makes a
// region under a fresh name, a client on the same system opens it by that
// name. One file per platform, chosen by the build (shared_memory_posix.cpp:
// shm_open; shared_memory_windows.cpp: a named file mapping).
//
// Contract: create() makes and maps a new region of size bytes, zeroed, under
// a name no other region has; open() maps the region of that name, which must
// be size bytes at least; both are false, with nothing mapped, when the
// system refuses. unlink() takes the name away (what is mapped stays mapped
// in both processes; on Windows the name lives as long as a handle does, so
// it does nothing); close() unmaps, as does the destructor. None throws or
// allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform {

class SharedMemory {
  public:
    // A name's longest text, its terminator included.
    static constexpr size_t name_capacity = 64;

    SharedMemory() = default;
    ~SharedMemory() { close(); }
    SharedMemory(const SharedMemory &) = delete;
    SharedMemory &operator=(const SharedMemory &) = delete;
    // Moving hands the mapping over; the source is left with none.
    SharedMemory(SharedMemory &&other) noexcept { take(other); }
    SharedMemory &operator=(SharedMemory &&other) noexcept
    {
        if (this != &other) {
            close();
            take(other);
        }
        return *this;
    }

    bool create(size_t size);
    bool open(const char *name, size_t size);
    void unlink();
    void close();

    // Takes away the names of regions that processes now gone made and never
    // saw taken (a viewer killed in the middle of its offer). Nothing to do
    // on Windows, where a region ends with its last handle.
    static void sweep();

    uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    bool mapped() const { return data_ != nullptr; }
    // The name create() gave or open() took; empty when nothing is mapped.
    const char *name() const { return name_; }

  private:
    // Keeps name for open(); false (none kept) when it is too long to be one.
    bool take_name(const char *name)
    {
        const size_t length = std::strlen(name);
        if (length >= sizeof name_) {
            name_[0] = '\0';
            return false;
        }
        std::memcpy(name_, name, length + 1);
        return true;
    }

    void take(SharedMemory &other) noexcept
    {
        data_ = other.data_;
        size_ = other.size_;
        handle_ = other.handle_;
        named_ = other.named_;
        std::memcpy(name_, other.name_, sizeof name_);
        other.data_ = nullptr;
        other.size_ = 0;
        other.handle_ = 0;
        other.named_ = false;
        other.name_[0] = '\0';
    }

    uint8_t *data_ = nullptr;
    size_t size_ = 0;
    [[maybe_unused]] intptr_t handle_ = 0; // Windows: the mapping's handle
    [[maybe_unused]] bool named_ = false;  // POSIX: the name still exists, made here
    char name_[name_capacity] = "";
};

} // namespace platform
