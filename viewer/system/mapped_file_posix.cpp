#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mapped_file.h"

namespace sys {

MappedFile::MappedFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info{};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        error_ = path + ": " + std::strerror(errno);
    } else if (S_ISDIR(info.st_mode)) {
        error_ = path + ": a directory, not a recording";
    } else if (info.st_size > 0) {
        size_ = static_cast<size_t>(info.st_size);
        void *at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (at == MAP_FAILED) {
            error_ = path + ": " + std::strerror(errno);
            size_ = 0;
        } else {
            data_ = static_cast<const uint8_t *>(at);
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

MappedFile::~MappedFile()
{
    if (data_ != nullptr) {
        ::munmap(const_cast<uint8_t *>(data_), size_);
    }
}

} // namespace sys
