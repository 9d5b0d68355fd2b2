// A file mapped read-only on POSIX systems. A file cut shorter while mapped
// makes its reader's access past the new end raise SIGBUS: the handler here
// puts a page of zeros in place of the lost one, marks the mapping, and lets
// the access go on, so that the reader stops on its own at its next check
// rather than the process dying or jumping out of the middle of a read.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system/mapped_file.h"

namespace sys {

namespace {

// The mappings watched: few at a time (--compare maps one file, then the
// other). Read by the handler, so lock-free: an address range, and the
// offset of the first page found lost (UINTPTR_MAX while none is).
struct Watched {
    std::atomic<bool> taken{false};
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<uintptr_t> lost_from{UINTPTR_MAX};
};
Watched watched[16];
uintptr_t page_size = 4096;
struct sigaction earlier {}; // whoever handled SIGBUS before (a sanitizer)

void on_bus_error(int signal_number, siginfo_t *info, void *context)
{
    const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Watched &w : watched) {
        const uintptr_t begin = w.begin.load();
        if (begin == 0 || at < begin || at >= w.end.load()) {
            continue;
        }
        const uintptr_t page = at & ~(page_size - 1);
        if (::mmap(reinterpret_cast<void *>(page), page_size, PROT_READ,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
            break;
        }
        uintptr_t first = w.lost_from.load();
        while (page - begin < first && !w.lost_from.compare_exchange_weak(first, page - begin)) {
        }
        return; // the access is made again, and reads zeros
    }
    // Not a mapping of ours: as if this handler were not there.
    if ((earlier.sa_flags & SA_SIGINFO) != 0 && earlier.sa_sigaction != nullptr) {
        earlier.sa_sigaction(signal_number, info, context);
    } else {
        ::sigaction(SIGBUS, &earlier, nullptr); // the fault comes again, to it
    }
}

void watch_bus_errors()
{
    static std::once_flag once;
    std::call_once(once, [] {
        page_size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = on_bus_error;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &earlier);
    });
}

// What the path is when it is not a regular file.
const char *kind_of(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a pipe";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return S_ISCHR(mode) || S_ISBLK(mode) ? "a device" : "not a regular file";
}

} // namespace

MappedFile::MappedFile(const std::string &path)
{
    // Not blocking: opening a pipe would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info{};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        error_ = path + ": " + std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        error_ = path + ": " + kind_of(info.st_mode) + ", not a recording";
    } else if (info.st_size > 0) {
        watch_bus_errors();
        size_ = static_cast<size_t>(info.st_size);
        void *at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (at == MAP_FAILED) {
            error_ = path + ": " + std::strerror(errno);
            size_ = 0;
        } else {
            data_ = static_cast<const uint8_t *>(at);
            for (int i = 0; i < static_cast<int>(sizeof watched / sizeof watched[0]); ++i) {
                bool idle = false;
                if (watched[i].taken.compare_exchange_strong(idle, true)) {
                    watched[i].lost_from = UINTPTR_MAX;
                    watched[i].end = reinterpret_cast<uintptr_t>(at) + size_;
                    watched[i].begin = reinterpret_cast<uintptr_t>(at);
                    guard_ = i;
                    break;
                }
            }
            if (guard_ < 0) {
                error_ = path + ": too many recordings open at once";
            }
        }
    }
    if (data_ != nullptr) {
        handle_ = fd;
    } else if (fd >= 0) {
        ::close(fd);
    }
}

MappedFile::~MappedFile()
{
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
    }
    if (guard_ >= 0) {
        watched[guard_].begin = 0;
        watched[guard_].end = 0;
        watched[guard_].taken = false;
    }
    if (data_ != nullptr) {
        ::munmap(const_cast<uint8_t *>(data_), size_);
    }
}

bool MappedFile::holds(uint64_t end, bool ask_size) const
{
    if (end > size_ || (guard_ >= 0 && watched[guard_].lost_from.load() != UINTPTR_MAX)) {
        return false;
    }
    struct stat info{};
    return !ask_size || handle_ < 0 ||
           (::fstat(static_cast<int>(handle_), &info) == 0 &&
            static_cast<uint64_t>(info.st_size) >= end);
}

uint64_t MappedFile::lost_from() const
{
    uint64_t from = size_;
    struct stat info{};
    if (handle_ >= 0 && ::fstat(static_cast<int>(handle_), &info) == 0 &&
        static_cast<uint64_t>(info.st_size) < from) {
        from = static_cast<uint64_t>(info.st_size);
    }
    const uintptr_t lost = guard_ >= 0 ? watched[guard_].lost_from.load() : UINTPTR_MAX;
    return lost < from ? lost : from;
}

} // namespace sys
