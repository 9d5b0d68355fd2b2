/*
 * Any thread queues records, and one background thread started by open() appends them in queue
 * order, each as its 24-byte head followed by its body. The queue, its byte count, and the stop
 * and failure flags share one mutex and one condition variable, which wakes both the writing
 * thread and any caller waiting for room. close() sets the stop flag, joins the thread once the
 * queue is drained, then closes the file. RecordReader walks a file held in memory: it checks the
 * header on the first call, then checks one record per call, and moves its offset only past a
 * record that is sound.
 */
#include "recording/record.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "wire/protocol.h"

namespace recording {
namespace {

// Little-endian read of four bytes: 01 02 03 04 gives 0x04030201. The caller must ensure the four
// bytes exist.
uint32_t get32(const uint8_t *at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

uint64_t get64(const uint8_t *at)
{
    return static_cast<uint64_t>(get32(at)) | static_cast<uint64_t>(get32(at + 4)) << 32;
}

} // namespace

RecordWriter::~RecordWriter()
{
    close();
}

void RecordWriter::close()
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        // Set under the lock so that run()'s wait predicate cannot miss it between its check and
        // its sleep.
        stopping_ = true;
    }
    changed_.notify_all();
    // Not joinable when open() never started a thread (it failed or was never called) or when
    // close() has already run, so a second close() is harmless.
    if (thread_.joinable()) {
        thread_.join();
    }
    const std::lock_guard<std::mutex> hold(lock_);
    file_.close();
    open_ = false;
}

int RecordWriter::open(const std::string &path)
{
    using Taken = platform::RecordFile::Taken;
    const Taken taken = file_.open(path.c_str());
    if (taken != Taken::ok) {
        error_ = file_.reason();
        // Only a file that is not empty maps to EEXIST; every other refusal is -1, with the reason
        // kept in error_.
        return taken == Taken::not_empty ? EEXIST : -1;
    }
    uint8_t header[record_file_header];
    encode_file_header(header);
    const platform::Chunk piece{header, sizeof header};
    // The header is written before the thread exists, so a successful open() leaves a file that
    // already begins with a whole header.
    if (!file_.append(&piece, 1)) {
        error_ = file_.reason();
        file_.close();
        return -1;
    }
    open_ = true;
    path_ = path;
    written_ = sizeof header;
    // Started last, so the thread sees open_, path_ and written_ already set.
    thread_ = std::thread([this] { run(); });
    return 0;
}

void RecordWriter::run()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
        // The queue is empty on waking only when stopping, so close() lets every queued record be
        // written before run() returns.
        if (queue_.empty()) {
            return; // stopping, and all written
        }
        Queued q = std::move(queue_.front());
        queue_.pop_front();
        const size_t bytes = q.size;
        // Read under the lock; after a failure, records are still popped but discarded unwritten,
        // so queued_bytes_ keeps falling and callers waiting for room are released.
        const bool failed = failed_;
        hold.unlock();
        const platform::Chunk pieces[2] = {{q.head, sizeof q.head}, {q.body, q.size}};
        // The write happens without the lock, so queue() callers never wait on the disk, only on
        // the byte bound.
        const bool wrote = failed || file_.append(pieces, 2);
        const std::string error = wrote ? std::string() : file_.reason();
        // Frees the copied body, or drops the owner's reference, before relocking, so any release
        // of a large buffer runs without the lock.
        q = Queued{}; // the owner lets go outside the lock
        hold.lock();
        queued_bytes_ -= bytes;
        // Only the first failure sets error_ and prints. written_ is not advanced here, so the
        // printed offset is where the failed record would have started.
        if (!wrote && !failed_) {
            failed_ = true;
            error_ = error;
            std::fprintf(stderr,
                         "pbview: recording to %s stopped: cannot write the record at offset"
                         " %llu: %s\n",
                         path_.c_str(), static_cast<unsigned long long>(written_), error.c_str());
        }
        // Counts head plus body: after the 16-byte header, a 100-byte message puts written_ at 16
        // + 24 + 100 = 140.
        if (wrote && !failed) {
            written_ += sizeof q.head + bytes;
        }
        changed_.notify_all();
    }
}

void RecordWriter::queue(RecordType type, uint64_t session, int64_t time_us, Queued q)
{
    encode_record_head(q.head, type, session, time_us, q.size);
    std::unique_lock<std::mutex> hold(lock_);
    // Records are dropped without notice when the writer is not open or has failed.
    if (!open_ || failed_) {
        return;
    }
    // The newest always goes in; past the bound the caller waits for room.
    changed_.wait(hold, [this] { return queued_bytes_ < max_queued || failed_; });
    queued_bytes_ += q.size;
    queue_.push_back(std::move(q));
    changed_.notify_all();
}

void RecordWriter::session_open(uint64_t session, int64_t time_us, std::string_view client,
                                std::string_view peer, uint64_t dropped_calls,
                                uint64_t dropped_bytes)
{
    const std::string payload = open_payload(client, peer, dropped_calls, dropped_bytes);
    Queued q;
    // The payload string is local, so its bytes are copied. body points into copy, and moving a
    // vector keeps its buffer, so the pointer survives the moves into the deque.
    q.copy.assign(payload.begin(), payload.end());
    q.body = q.copy.data();
    q.size = q.copy.size();
    queue(RecordType::open, session, time_us, std::move(q));
}

void RecordWriter::message(uint64_t session, int64_t time_us, const uint8_t *body, size_t size)
{
    Queued q;
    q.copy.assign(body, body + size);
    q.body = q.copy.data();
    q.size = size;
    queue(RecordType::message, session, time_us, std::move(q));
}

void RecordWriter::message(uint64_t session, int64_t time_us, std::shared_ptr<const void> owner,
                           const uint8_t *body, size_t size)
{
    Queued q;
    // owner keeps the bytes at body alive until run() resets the entry after writing it.
    q.owner = std::move(owner);
    q.body = body;
    q.size = size;
    queue(RecordType::message, session, time_us, std::move(q));
}

void RecordWriter::session_close(uint64_t session, int64_t time_us)
{
    queue(RecordType::close, session, time_us, Queued{});
}

bool RecordWriter::failed() const
{
    const std::lock_guard<std::mutex> hold(lock_);
    return failed_;
}

std::string RecordWriter::error() const
{
    const std::lock_guard<std::mutex> hold(lock_);
    return error_;
}

RecordReader::Read RecordReader::fail(Read kind, uint64_t at, const std::string &why)
{
    // Gives messages such as "offset 12: header size 20"; the returned kind is what next()
    // reports.
    error_ = "offset " + std::to_string(at) + ": " + why;
    return kind;
}

RecordReader::Read RecordReader::next(Record &out)
{
    // offset_ is still 0 until the header has passed, so a failure in it repeats on every later
    // call.
    if (offset_ == 0) {
        // With no whole header there is no recording to show, not even an empty one.
        if (size_ == 0) {
            return fail(Read::corrupt, 0, "the file is empty: no recording in it");
        }
        if (size_ < record_file_header) {
            // A short file that matches the magic as far as it goes counts as cut inside the
            // header. For example, 5 bytes "PBREC" compare equal over those 5 bytes.
            return std::memcmp(data_, record_magic, std::min(size_, sizeof record_magic)) == 0
                       ? fail(Read::corrupt, 0, "the file ends inside its header: no recording in it")
                       : fail(Read::corrupt, 0, "not a pbview recording (no PBREC header)");
        }
        if (std::memcmp(data_, record_magic, sizeof record_magic) != 0) {
            return fail(Read::corrupt, 0, "not a pbview recording (no PBREC header)");
        }
        if (get32(data_ + 8) != record_version) {
            return fail(Read::corrupt, 8,
                        "format version " + std::to_string(get32(data_ + 8)) +
                            ", this pbview reads version " + std::to_string(record_version));
        }
        if (get32(data_ + 12) != record_file_header) {
            return fail(Read::corrupt, 12, "header size " + std::to_string(get32(data_ + 12)));
        }
        offset_ = record_file_header;
    }
    const size_t at = offset_;
    if (at == size_) {
        return Read::end;
    }
    // The subtraction cannot wrap, because offset_ only ever reaches bytes that were checked to
    // lie inside the file.
    if (size_ - at < record_head) {
        return fail(Read::truncated, at, "the file ends inside a record's head");
    }
    const uint8_t *head = data_ + at;
    const uint32_t size = get32(head);
    const uint32_t type = get32(head + 4);
    out.session = get64(head + 8);
    out.time_us = static_cast<int64_t>(get64(head + 16));
    out.offset = at;
    out.client = {};
    out.peer = {};
    // Each type's size limit is checked before the bytes left, so a wild size reads as corrupt
    // rather than truncated.
    switch (static_cast<RecordType>(type)) {
    case RecordType::open:
        if (size > max_open_payload) {
            return fail(Read::corrupt, at, "a session record of " + std::to_string(size) + " bytes");
        }
        break;
    case RecordType::message:
        if (size < 4 || size > wire::max_body) {
            return fail(Read::corrupt, at, "a message of " + std::to_string(size) + " bytes");
        }
        break;
    case RecordType::close:
        if (size != 0) {
            return fail(Read::corrupt, at, "a session end with a payload");
        }
        break;
    default:
        return fail(Read::corrupt, at, "unknown record type " + std::to_string(type));
    }
    // Written as a subtraction, so that a huge size cannot overflow at + record_head + size.
    if (size_ - at - record_head < size) {
        return fail(Read::truncated, at,
                    "the file ends inside a record of " + std::to_string(size) + " bytes");
    }
    out.type = static_cast<RecordType>(type);
    out.payload = head + record_head;
    out.size = size;
    if (out.type == RecordType::open) {
        // Two names, each a length and its bytes, filling the payload exactly.
        size_t used = 0;
        std::string_view *names[2] = {&out.client, &out.peer};
        for (std::string_view *name : names) {
            // Each length word must fit, then its name must fit. Example with size 30: a client of
            // 3 bytes leaves used at 7, and a peer of 7 bytes leaves used at 18. The remaining 12
            // bytes are not 16, so the record is corrupt.
            if (size - used < 4 || size - used - 4 < get32(out.payload + used)) {
                return fail(Read::corrupt, at, "a session record whose names overrun it");
            }
            const size_t n = get32(out.payload + used);
            *name = {reinterpret_cast<const char *>(out.payload + used + 4), n};
            used += 4 + n;
        }
        if (size - used != 16) {
            return fail(Read::corrupt, at, "a session record of the wrong size");
        }
        out.dropped_calls = get64(out.payload + used);
        out.dropped_bytes = get64(out.payload + used + 8);
    } else if (out.type == RecordType::message) {
        wire::Message m;
        // Decoded only to validate the body; m is then discarded.
        if (const char *why = wire::decode(out.payload, size, m)) {
            return fail(Read::corrupt, at, std::string("a malformed message: ") + why);
        }
    }
    // Reached only on success, so after any failure offset() marks the end of the sound part.
    offset_ = at + record_head + size;
    return Read::record;
}

} // namespace recording
