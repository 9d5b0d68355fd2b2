// A recording (--record) read back into a store, as the listener would have
// applied its messages live: same sessions, frames, labels, times and
// checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/history/store.h"
#include "system/mapped_file.h"

namespace server {

// A recording is read mapped, through the platform's file mapping.
using MappedFile = sys::MappedFile;

struct ReplayResult {
    uint64_t messages = 0;
    bool unreadable = false; // the file could not be read at all
    bool corrupt = false;    // the format broke: nothing past the offset was applied
    bool truncated = false;  // the file ends inside a record (a viewer killed while writing)
    bool interrupted = false; // pbview was asked to end: nothing past the offset was applied
    std::string problem;      // what and where, for any of them

    bool failed() const { return unreadable || corrupt || interrupted; }
};

// Given each picture as the recording makes it, in order.
using PictureSink = std::function<void(std::shared_ptr<const Picture>)>;

// Applies every record of a recording (size bytes at data) to store, up to
// the last sound one, each message as the live viewer applies it
// (apply_message: the same checks, refusals and counters); each picture also
// goes to sink when there is one. Sessions are checked as the live viewer
// makes them: a message or an end of a session that is not open (never
// opened, or ended), or a session opened twice, breaks the format.
ReplayResult replay(const uint8_t *data, size_t size, Store &store, const PictureSink &sink = {});

// What went wrong with the recording at path, for a message: "cannot read
// PATH: why", "PATH is not a sound recording: offset N: what", or "PATH: read
// up to offset N only: ...".
std::string replay_failure(const std::string &path, const ReplayResult &result);

// The same for the recording at path, mapped for the while (--open, --open
// --out and --compare all read through here). Only a regular file is read;
// one that shrinks while read stops the reading where its bytes went
// (unreadable, the offset named); a request to end the process
// (sys::end_requested) stops it between two records (interrupted).
ReplayResult replay_file(const std::string &path, Store &store, const PictureSink &sink = {});

} // namespace server
