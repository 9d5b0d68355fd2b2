// A file's bytes mapped read-only, for --open and --compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sys {

// The file's bytes, mapped read-only; empty when it cannot be (error() says
// why: the path and the system's words). An empty file maps to no bytes.
class MappedFile {
  public:
    explicit MappedFile(const std::string &path);
    ~MappedFile();
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    const std::string &error() const { return error_; }
    bool ok() const { return error_.empty(); }

  private:
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
    std::string error_;
};

} // namespace sys
