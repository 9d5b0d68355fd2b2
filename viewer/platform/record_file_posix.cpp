// The recording's file on POSIX: an advisory lock (flock) that every writer of
// a recording takes, released by the system when the file is closed or the
// process ends, however it ends.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/record_file.h"

namespace platform {

RecordFile::Taken RecordFile::open(const char *path)
{
    close();
    // Not blocking: a pipe with no reader would hold the caller.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) {
        say(std::strerror(errno));
        return Taken::failed;
    }
    struct stat file {};
    Taken taken = Taken::ok;
    if (::fstat(fd, &file) != 0) {
        say(std::strerror(errno));
        taken = Taken::failed;
    } else if (!S_ISREG(file.st_mode)) {
        taken = refuse(Taken::not_file);
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            taken = refuse(Taken::busy);
        } else {
            say(std::strerror(error));
            taken = Taken::failed;
        }
    } else if (::fstat(fd, &file) != 0 || file.st_size != 0) {
        // Looked at again once held: another writer may have begun before.
        taken = refuse(Taken::not_empty);
    }
    if (taken != Taken::ok) {
        ::close(fd);
        return taken;
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    handle_ = fd;
    return Taken::ok;
}

bool RecordFile::append(const Chunk *chunks, size_t count)
{
    iovec parts[4];
    if (count > sizeof parts / sizeof parts[0]) {
        say(std::strerror(EINVAL));
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        parts[i].iov_base = const_cast<void *>(chunks[i].data);
        parts[i].iov_len = chunks[i].size;
    }
    size_t first = 0;
    while (first < count) {
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        const ssize_t wrote =
            ::writev(static_cast<int>(handle_), parts + first, static_cast<int>(count - first));
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            say(std::strerror(wrote < 0 ? errno : ENOSPC));
            return false;
        }
        auto left = static_cast<size_t>(wrote);
        while (left > 0) {
            const size_t step = left < parts[first].iov_len ? left : parts[first].iov_len;
            parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + step;
            parts[first].iov_len -= step;
            left -= step;
            first += parts[first].iov_len == 0 ? 1 : 0;
        }
    }
    return true;
}

bool RecordFile::cut(uint64_t size)
{
    int result;
    while ((result = ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size))) != 0 &&
           errno == EINTR) {
    }
    if (result != 0) {
        say(std::strerror(errno));
    }
    return result == 0;
}

void RecordFile::close()
{
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_)); // and the lock with it
        handle_ = -1;
    }
}

} // namespace platform
