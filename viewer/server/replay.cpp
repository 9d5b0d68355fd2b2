#include "replay.h"

#include <cstring>
#include <map>

#include "calls.h"
#include "png_writer.h"
#include "record.h"

namespace server {

ReplayResult replay(const MappedFile &file, Store &store, PngWriter *writer)
{
    ReplayResult result;
    wire::RecordReader reader(file.data(), file.size());
    std::map<uint64_t, uint64_t> sessions; // recorded id -> id in this store
    wire::Record record;
    for (;;) {
        const auto read = reader.next(record);
        if (read != wire::RecordReader::Read::record) {
            result.corrupt = read == wire::RecordReader::Read::corrupt;
            result.truncated = read == wire::RecordReader::Read::truncated;
            result.problem = reader.error();
            break;
        }
        const int64_t time_ms = record.time_us / 1000;
        if (record.type == wire::RecordType::open) {
            sessions[record.session] =
                store.open_session(record.client, std::string(record.peer), record.dropped_calls,
                                   record.dropped_bytes, time_ms);
            continue;
        }
        const auto it = sessions.find(record.session);
        if (it == sessions.end()) {
            result.corrupt = true;
            result.problem = "offset " + std::to_string(record.offset) + ": session " +
                             std::to_string(record.session) + " was never opened";
            break;
        }
        if (record.type == wire::RecordType::close) {
            store.close_session(it->second);
            continue;
        }
        // A picture keeps the buffer its message is in, as it does live.
        FrameBuffer frame;
        wire::Message message;
        if (!frame.reserve(record.size)) {
            result.corrupt = true;
            result.problem = "offset " + std::to_string(record.offset) + ": out of memory";
            break;
        }
        std::memcpy(frame.data(), record.payload, record.size);
        (void)wire::decode(frame.data(), record.size, message); // checked by the reader
        auto picture = store.apply(it->second, wire::to_call(message), frame, time_ms);
        if (picture != nullptr && writer != nullptr) {
            writer->add(std::move(picture));
        }
        ++result.messages;
    }
    return result;
}

} // namespace server
