// Shared memory on POSIX systems: a shm_open object, readable and writable by
// its owner alone (0600), made with O_EXCL so that a name is never shared by
// mistake with a region someone else made first.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/shared_memory.h"

namespace platform {
namespace {

std::atomic<uint32_t> g_made{0};

// Bits no other process is likely to draw: names are guessed by nobody, and
// two viewers never pick the same one.
uint64_t fresh_bits()
{
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        bits = static_cast<uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15u ^
               static_cast<uint64_t>(now.tv_sec);
    }
    return bits;
}

uint8_t *map(int fd, size_t size)
{
    void *at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return at == MAP_FAILED ? nullptr : static_cast<uint8_t *>(at);
}

} // namespace

bool SharedMemory::create(size_t size)
{
    close();
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::snprintf(name_, sizeof name_, "/pbview-%ld-%u-%016llx", static_cast<long>(::getpid()),
                      g_made.fetch_add(1), static_cast<unsigned long long>(fresh_bits()));
        const int fd = ::shm_open(name_, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            break;
        }
        named_ = true;
        if (::ftruncate(fd, static_cast<off_t>(size)) == 0) {
            data_ = map(fd, size);
        }
        ::close(fd);
        if (data_ == nullptr) {
            break;
        }
        size_ = size;
        return true;
    }
    unlink();
    name_[0] = '\0';
    return false;
}

bool SharedMemory::open(const char *name, size_t size)
{
    close();
    if (!take_name(name)) {
        return false;
    }
    const int fd = ::shm_open(name_, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        name_[0] = '\0';
        return false;
    }
    struct stat about {};
    // Smaller than said: touching its end would raise SIGBUS.
    if (::fstat(fd, &about) == 0 && about.st_size >= 0 &&
        static_cast<uint64_t>(about.st_size) >= size) {
        data_ = map(fd, size);
    }
    ::close(fd);
    if (data_ == nullptr) {
        name_[0] = '\0';
        return false;
    }
    size_ = size;
    return true;
}

void SharedMemory::unlink()
{
    if (named_) {
        (void)::shm_unlink(name_);
        named_ = false;
    }
}

void SharedMemory::sweep()
{
    // Where Linux keeps shm_open's names; elsewhere nothing is swept.
    DIR *names = ::opendir("/dev/shm");
    if (names == nullptr) {
        return;
    }
    constexpr char prefix[] = "pbview-";
    while (const dirent *entry = ::readdir(names)) {
        if (std::strncmp(entry->d_name, prefix, sizeof prefix - 1) != 0) {
            continue;
        }
        const long pid = std::strtol(entry->d_name + sizeof prefix - 1, nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            char name[sizeof entry->d_name + 1] = "/";
            std::memcpy(name + 1, entry->d_name, std::strlen(entry->d_name) + 1);
            (void)::shm_unlink(name);
        }
    }
    ::closedir(names);
}

void SharedMemory::close()
{
    unlink();
    if (data_ != nullptr) {
        (void)::munmap(data_, size_);
    }
    data_ = nullptr;
    size_ = 0;
    name_[0] = '\0';
}

} // namespace platform
