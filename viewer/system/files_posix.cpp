// Files on POSIX systems: names are bytes, taken as they are.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "files.h"

namespace sys {

int last_error()
{
    return errno;
}

std::string error_text(int code)
{
    return std::strerror(code);
}

std::FILE *open_stdio(const std::string &path, const char *mode)
{
    return std::fopen(path.c_str(), mode);
}

bool make_directory(const std::string &path, bool &existed)
{
    const bool made = ::mkdir(path.c_str(), 0777) == 0;
    existed = !made && errno == EEXIST;
    return made;
}

bool replace_file(const std::string &from, const std::string &to)
{
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool remove_file(const std::string &path)
{
    return std::remove(path.c_str()) == 0;
}

std::tm utc_time(std::time_t t)
{
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    return utc;
}

AppendFile::~AppendFile()
{
    close();
}

AppendFile::Opened AppendFile::open_empty(const std::string &path, std::string &error)
{
    close();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = std::strerror(errno);
        return Opened::failed;
    }
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return Opened::failed;
    }
    if (info.st_size != 0) {
        ::close(fd);
        return Opened::not_empty;
    }
    handle_ = fd;
    return Opened::ok;
}

bool AppendFile::write(const Piece *pieces, size_t count, std::string &error)
{
    iovec parts[4];
    if (count > sizeof parts / sizeof parts[0]) {
        error = std::strerror(EINVAL);
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        parts[i] = {const_cast<void *>(pieces[i].data), pieces[i].size};
    }
    // One writev for the whole record; resumed after a partial write.
    iovec *at = parts;
    while (count > 0) {
        const ssize_t wrote = ::writev(static_cast<int>(handle_), at, static_cast<int>(count));
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = std::strerror(errno);
            return false;
        }
        auto left = static_cast<size_t>(wrote);
        while (count > 0 && left >= at->iov_len) {
            left -= at->iov_len;
            ++at;
            --count;
        }
        if (count > 0) {
            at->iov_base = static_cast<uint8_t *>(at->iov_base) + left;
            at->iov_len -= left;
        }
    }
    return true;
}

void AppendFile::close()
{
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

} // namespace sys
