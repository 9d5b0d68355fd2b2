// The file DG_CLIENT_RECORD names, held by this process alone: opened new or
// empty and locked for as long as the process lives, so a second writer is
// refused rather than mixing its records in. One file per platform, chosen by
// the build (record_file_posix.cpp, record_file_windows.cpp).
//
// Contract: open() is Taken::ok with the file held, or says why not, with
// the system's reason in reason(); append() writes every chunk, in order, or
// returns false (reason() says why) having written some unknown part of
// them; cut() gives the file back its first size bytes. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "socket.h" // wire::net::Chunk

namespace client {

class RecordFile {
  public:
    enum class Taken {
        ok,
        busy,      // another process writes it
        not_empty, // a recording already, or another file
        not_file,  // a directory, a pipe, a device
        failed,    // cannot be opened or created: reason()
    };

    RecordFile() = default;
    RecordFile(const RecordFile &) = delete;
    RecordFile &operator=(const RecordFile &) = delete;
    // Never closed: the lock goes with the process.

    Taken open(const char *path);
    bool append(const wire::net::Chunk *chunks, size_t count);
    bool cut(uint64_t size);
    // The system's words for the last failure.
    const char *reason() const { return reason_; }

  private:
    intptr_t handle_ = -1;
    char reason_[160] = ""; // a fixed array: saying why never allocates
};

} // namespace client
