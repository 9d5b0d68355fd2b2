#include "server/recordings/replay.h"

#include <cstring>
#include <map>

#include "recording/record.h"
#include "server/ingest/apply.h"
#include "system/process.h"

namespace server {

namespace {

// Between records: whether to stop there, and why (result filled), because
// bytes just read (up to end) are no longer the file's, or the process was
// asked to end. Both questions cost a system call, so they are asked every
// few MiB read (a record counting 4 KiB beside its bytes), when asked to
// look now (a picture about to leave, the reading over), and otherwise only
// whether a lost page was met, which costs nothing.
class Watch {
  public:
    Watch(const std::string &path, const MappedFile *file) : path_(path), file_(file) {}

    bool stop(ReplayResult &result, uint64_t offset, uint64_t end, bool look_now)
    {
        read_ += (end > offset ? end - offset : 0) + 4096;
        const bool look = look_now || read_ >= look_every;
        if (file_ != nullptr && !file_->holds(end, look)) {
            result.unreadable = true;
            result.problem = path_ + ": offset " + std::to_string(offset) +
                             ": the file shrank while it was read (to " +
                             std::to_string(file_->lost_from()) + " bytes, from " +
                             std::to_string(file_->size()) + ")";
            return true;
        }
        if (!look) {
            return false;
        }
        read_ = 0;
        if (sys::end_requested()) {
            result.interrupted = true;
            result.problem = "offset " + std::to_string(offset);
            return true;
        }
        return false;
    }

  private:
    static constexpr uint64_t look_every = uint64_t{4} << 20;
    const std::string &path_;
    const MappedFile *file_;
    uint64_t read_ = 0;
};

ReplayResult broken(ReplayResult result, uint64_t offset, const std::string &why)
{
    result.corrupt = true;
    result.problem = "offset " + std::to_string(offset) + ": " + why;
    return result;
}

ReplayResult replay_watched(const uint8_t *data, size_t size, Store &store,
                            const PictureSink &sink, Watch &watch)
{
    ReplayResult result;
    recording::RecordReader reader(data, size);
    // Recorded id -> id in this store while the session is open; 0 once it ended.
    std::map<uint64_t, uint64_t> sessions;
    recording::Record record;
    for (;;) {
        const uint64_t at = reader.offset();
        const auto read = reader.next(record);
        const bool whole = read == recording::RecordReader::Read::record;
        const uint64_t end = whole ? record.offset + recording::record_head + record.size : size;
        // A message is looked at once copied; the rest as read, and the
        // reading's end (whatever stopped it) with the system asked.
        if ((!whole || record.type != recording::RecordType::message) &&
            watch.stop(result, at, end, !whole)) {
            return result;
        }
        if (read != recording::RecordReader::Read::record) {
            result.corrupt = read == recording::RecordReader::Read::corrupt;
            result.truncated = read == recording::RecordReader::Read::truncated;
            result.problem = reader.error();
            return result;
        }
        const int64_t time_ms = record.time_us / 1000;
        const std::string session = "session " + std::to_string(record.session);
        const auto it = sessions.find(record.session);
        if (record.type == recording::RecordType::open) {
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
        if (record.type == recording::RecordType::close) {
            store.close_session(it->second);
            it->second = 0;
            continue;
        }
        // A picture keeps the buffer its message is in, as it does live.
        MessageBuffer buffer;
        wire::Message message;
        if (!buffer.reserve(record.size)) {
            return broken(result, record.offset,
                          "no memory for a message of " + std::to_string(record.size) + " bytes");
        }
        std::memcpy(buffer.data(), record.payload, record.size);
        if (watch.stop(result, record.offset, end, false)) {
            return result; // the copy may hold zeros for lost bytes
        }
        // Checked by the reader already, but the file may have changed since.
        if (const char *why = wire::decode(buffer.data(), record.size, message)) {
            return broken(result, record.offset, std::string("a malformed message: ") + why);
        }
        Applied applied = apply_message(store, it->second, message, buffer, time_ms);
        if (applied.what == Applied::end || applied.what == Applied::broken) {
            // A live viewer ends the connection there.
            store.close_session(it->second);
            it->second = 0;
        }
        if (applied.picture != nullptr && sink) {
            if (watch.stop(result, record.offset, end, true)) {
                return result; // its bytes may be zeros where the file lost them
            }
            sink(std::move(applied.picture));
        }
        ++result.messages;
    }
}

} // namespace

ReplayResult replay(const uint8_t *data, size_t size, Store &store, const PictureSink &sink)
{
    static const std::string in_memory;
    Watch watch(in_memory, nullptr);
    return replay_watched(data, size, store, sink, watch);
}

std::string replay_failure(const std::string &path, const ReplayResult &result)
{
    if (result.interrupted) {
        return path + ": read up to " + result.problem +
               " only: pbview was asked to end before the rest";
    }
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
    Watch watch(path, &file);
    return replay_watched(file.data(), file.size(), store, sink, watch);
}

} // namespace server
