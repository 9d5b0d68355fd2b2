// A recording (--record) read back into a store, as the listener would have
// applied its messages live: same sessions, frames, labels, times and
// checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mapped_file.h"
#include "store.h"

namespace server {

// A recording is read mapped, through the platform's file mapping.
using MappedFile = sys::MappedFile;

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
