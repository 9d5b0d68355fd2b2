// --out DIR: each run writes into a folder of its own under DIR, never into
// another run's: pictures as PNG as they arrive (png_writer.h), named by id and
// label; when the run ends, every kept figure as SVG and index.json, the list
// of what was written and of what was not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/history/store.h"

namespace server {

// Creates DIR if need be, then DIR/run-<UTC date and time>-<run id>, a new
// folder (a suffix -2, -3, ... if that name is taken). Returns its path, or
// empty with error set.
std::string make_run_dir(const std::string &out, std::string &error);

// "<id>.png", or "<id>-<label>.png" with the label's characters other than
// letters, digits, '.', '-' and '_' as '_' (at most 60 of them).
std::string picture_file_name(const Picture &picture);

// What index.json says of a picture: its file, or why it has none.
struct PictureFile {
    uint64_t id, session, seq;
    std::string label;
    int32_t width, height, format;
    int64_t time_ms;
    std::string file;  // its name in the run's folder (picture_file_name)
    std::string error; // empty when the file was written; else why it was not
};
PictureFile picture_file(const Picture &picture, std::string error = {});

// Writes figure-<id>[-<label>].svg for every kept figure and index.json:
// {"run","pictures":[{"id","session","seq","label","width","height","format",
// "time_ms","file"}],"unwritten":[{...the same,"error"}],"figures":[{"id",
// "session","seq","picture","label","shapes","time_ms","file"}]}: the
// pictures whose PNG was written, those that have none and why, and the
// figures. Returns what could not be written ("path: reason"), empty when all was.
std::string write_run_index(Store &store, const std::string &dir,
                            const std::vector<PictureFile> &pictures);

} // namespace server
