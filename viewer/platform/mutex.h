// The platform's mutex: MinGW's win32 thread model has no std::mutex. Works
// with std::lock_guard.
#pragma once

namespace platform {

class Mutex {
  public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;
    void lock();
    bool try_lock();
    void unlock();

  private:
    void *native_;
};

} // namespace platform
