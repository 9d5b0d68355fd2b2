// A file's bytes mapped read-only, for --open and --compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sys {

// The bytes of a regular file, mapped read-only; empty when it cannot be
// (error() says why: the path and the system's words, or what the path is
// instead of a file: a directory, a pipe, a device). An empty file maps to no
// bytes.
//
// A file cut shorter while mapped raises no signal: the pages past its new
// end read as zeros. holds() tells whether bytes read can be trusted: ask it
// after reading them (a page past the new end is noticed at once, the rest
// of the page holding it only by asking the file's size). (On Windows a file that is mapped cannot be cut, so it
// never shrinks.)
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
    // Whether the file's first end bytes, as mapped, are still its own: false
    // once any mapped byte was found gone, or (ask_size: a system call) when
    // the file is now shorter than end.
    bool holds(uint64_t end, bool ask_size) const;
    // Where the file's bytes are gone from: the first found gone, or its end.
    uint64_t lost_from() const;

  private:
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
    std::string error_;
    intptr_t handle_ = -1; // the platform's: kept open to ask the size
    int guard_ = -1;       // the platform's watch over the mapping, if any
};

} // namespace sys
