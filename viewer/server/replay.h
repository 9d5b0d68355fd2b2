// A recording (--record) read back into a store, as the listener would have
// applied its messages live: same sessions, frames, labels, times and
// checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "store.h"

namespace server {

// The file's bytes, mapped read-only; empty when it cannot be (error says why).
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

struct ReplayResult {
    uint64_t messages = 0;
    bool corrupt = false;   // the format broke: nothing past the offset was applied
    bool truncated = false; // the file ends inside a record (a viewer killed while writing)
    std::string problem;    // what and where, for either
};

class PngWriter;

// Applies every record of the mapped recording to store, up to the last sound
// one; each picture also goes to writer when there is one.
ReplayResult replay(const MappedFile &file, Store &store, PngWriter *writer = nullptr);

} // namespace server
