#include "replay.h"

#include <cstring>
#include <map>

#include "apply.h"
#include "record.h"

namespace server {

namespace {

ReplayResult broken(ReplayResult result, uint64_t offset, const std::string &why)
{
    result.corrupt = true;
    result.problem = "offset " + std::to_string(offset) + ": " + why;
    return result;
}

} // namespace

ReplayResult replay(const uint8_t *data, size_t size, Store &store, const PictureSink &sink)
{
    ReplayResult result;
    wire::RecordReader reader(data, size);
    // Recorded id -> id in this store while the session is open; 0 once it ended.
    std::map<uint64_t, uint64_t> sessions;
    wire::Record record;
    for (;;) {
        const auto read = reader.next(record);
        if (read != wire::RecordReader::Read::record) {
            result.corrupt = read == wire::RecordReader::Read::corrupt;
            result.truncated = read == wire::RecordReader::Read::truncated;
            result.problem = reader.error();
            return result;
        }
        const int64_t time_ms = record.time_us / 1000;
        const std::string session = "session " + std::to_string(record.session);
        const auto it = sessions.find(record.session);
        if (record.type == wire::RecordType::open) {
            if (it != sessions.end()) {
                return broken(result, record.offset, session + " opened twice");
            }
            sessions[record.session] =
                store.open_session(record.client, std::string(record.peer), record.dropped_calls,
                                   record.dropped_bytes, time_ms);
            continue;
        }
        if (it == sessions.end()) {
            return broken(result, record.offset, session + " was never opened");
        }
        if (it->second == 0) {
            return broken(result, record.offset, session + " had ended");
        }
        if (record.type == wire::RecordType::close) {
            store.close_session(it->second);
            it->second = 0;
            continue;
        }
        // A picture keeps the buffer its message is in, as it does live.
        FrameBuffer frame;
        wire::Message message;
        if (!frame.reserve(record.size)) {
            return broken(result, record.offset,
                          "no memory for a message of " + std::to_string(record.size) + " bytes");
        }
        std::memcpy(frame.data(), record.payload, record.size);
        (void)wire::decode(frame.data(), record.size, message); // checked by the reader
        Applied applied = apply_message(store, it->second, message, frame, time_ms);
        if (applied.what == Applied::end || applied.what == Applied::broken) {
            // A live viewer ends the connection there.
            store.close_session(it->second);
            it->second = 0;
        }
        if (applied.picture != nullptr && sink) {
            sink(std::move(applied.picture));
        }
        ++result.messages;
    }
}

std::string replay_failure(const std::string &path, const ReplayResult &result)
{
    return result.unreadable ? "cannot read " + result.problem
                             : path + " is not a sound recording: " + result.problem;
}

ReplayResult replay_file(const std::string &path, Store &store, const PictureSink &sink)
{
    const MappedFile file(path);
    if (!file.ok()) {
        ReplayResult result;
        result.unreadable = true;
        result.problem = file.error();
        return result;
    }
    return replay(file.data(), file.size(), store, sink);
}

} // namespace server
