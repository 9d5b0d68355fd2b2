// A recording's file, held by one writer alone: opened new or empty and
// locked until closed (or the process ends), so that a second writer, of this
// process or another, is refused rather than mixing its records in. The
// client library (DG_CLIENT_RECORD) and pbview (--record) both write through
// it. One file per platform, chosen by the build (record_file_posix.cpp,
// record_file_windows.cpp).
//
// Contract: the path is UTF-8 (Windows takes it through the wide calls).
// open() is Taken::ok with the file held, or says why not in reason(): the
// system's words, or the rule the file breaks. append() writes every chunk,
// in order, or returns false (reason() says why) having written some unknown
// part of them; cut() gives the file back its first size bytes. Nothing
// throws, nor allocates to say why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/socket.h" // Chunk

namespace platform {

class RecordFile {
  public:
    enum class Taken {
        ok,
        busy,      // another writer holds it
        not_empty, // a recording already, or another file
        not_file,  // a directory, a pipe, a device
        failed,    // cannot be opened or created
    };

    RecordFile() = default;
    ~RecordFile() { close(); }
    RecordFile(const RecordFile &) = delete;
    RecordFile &operator=(const RecordFile &) = delete;

    Taken open(const char *path);
    bool append(const Chunk *chunks, size_t count);
    bool cut(uint64_t size);
    // Lets the file go, to the next writer.
    void close();
    // Why open() refused, or the system's words for the last failure.
    const char *reason() const { return reason_; }

  private:
    void say(const char *why) { std::snprintf(reason_, sizeof reason_, "%s", why); }
    // Says which rule a refused file breaks; gives taken back.
    Taken refuse(Taken taken)
    {
        say(taken == Taken::busy        ? "another process is recording to it"
            : taken == Taken::not_empty ? "it is not empty, and is left as it is (a recording is"
                                          " never overwritten)"
                                        : "it is not a regular file");
        return taken;
    }

    intptr_t handle_ = -1;
    char reason_[160] = ""; // a fixed array: saying why never allocates
};

} // namespace platform
