#include "server/ingest/message_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/socket.h"
#include "wire/protocol.h"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

// Where a message's buffer starts, and how much larger than the messages it holds
// it may stay, for how many messages, before it is given back.
constexpr size_t first_capacity = size_t{64} << 10;
constexpr size_t kept_slack = 4;
constexpr unsigned kept_frames = 16;
static_assert(first_capacity >= MessageReader::staging_size,
              "what is staged of a body fits the buffer it starts with");

// The most one read asks for: its count must fit a long, 32 bits or 64.
constexpr size_t max_read = size_t{1} << 30;

MessageReader::Result failure(long read)
{
    return read == platform::receive_timed_out ? MessageReader::timed_out : MessageReader::broken;
}

} // namespace

bool ReceiveBudget::take(size_t more)
{
    size_t held = held_.load();
    do {
        if (held + more > limit_) {
            return false;
        }
    } while (!held_.compare_exchange_weak(held, held + more));
    return true;
}

MessageReader::MessageReader(ReceiveBudget &budget, ReadSome read)
    : budget_(budget), read_(std::move(read))
{
}

MessageReader::~MessageReader()
{
    buffer_ = MessageBuffer();
    settle();
    if (staged_ != nullptr) {
        budget_.give(staging_size);
    }
}

// Takes room in the budget for the buffer to grow to capacity.
bool MessageReader::count(size_t capacity)
{
    const size_t more = capacity > counted_ ? capacity - counted_ : 0;
    if (!budget_.take(more)) {
        return false;
    }
    counted_ += more;
    return true;
}

bool MessageReader::grow(size_t capacity)
{
    return count(capacity) && buffer_.reserve(capacity);
}

void MessageReader::settle()
{
    const size_t capacity = buffer_.capacity();
    if (capacity < counted_) {
        budget_.give(counted_ - capacity);
        counted_ = capacity;
    }
}

long MessageReader::fill(Time deadline)
{
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (begin_ > 0) { // a few bytes of a length: moved to the front
        std::memmove(staged_.get(), staged_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    const long got = read_(staged_.get() + end_, staging_size - end_, deadline);
    if (got > 0) {
        end_ += static_cast<size_t>(got);
    }
    return got;
}

MessageReader::Result MessageReader::next(Time deadline)
{
    if (staged_ == nullptr) {
        if (!budget_.take(staging_size)) {
            return no_room;
        }
        staged_.reset(new (std::nothrow) uint8_t[staging_size]);
        if (staged_ == nullptr) {
            budget_.give(staging_size);
            return no_room;
        }
    }
    // The first byte may wait until the deadline; once a message has begun,
    // each read waits progress_deadline at most.
    const auto next_deadline = [deadline] {
        return std::min(deadline, Clock::now() + progress_deadline);
    };
    while (end_ - begin_ < wire::length_size) {
        const bool begun = end_ > begin_;
        const long got = fill(begun ? next_deadline() : deadline);
        // A reset between messages ends the stream as its end would: a client
        // that ends with acknowledgements unread resets its connection.
        if (got == 0 || (got == platform::receive_failed && !begun)) {
            return begun ? broken : end;
        }
        if (got < 0) {
            return failure(got);
        }
    }
    uint32_t body_size = 0;
    if (!wire::read_length(staged_.get() + begin_, body_size)) {
        return broken;
    }
    begin_ += wire::length_size;

    // A buffer much larger than the messages it has held for a while goes back.
    oversized_ = body_size * kept_slack < buffer_.capacity() ? oversized_ + 1 : 0;
    if (oversized_ > kept_frames && buffer_.capacity() > first_capacity) {
        buffer_.shrink(std::max<size_t>(body_size, first_capacity));
        oversized_ = 0;
        settle();
    }
    // The buffer grows with the bytes that arrive, doubling, not with the
    // length the message declares.
    if (buffer_.capacity() < std::min<size_t>(body_size, first_capacity) && !grow(first_capacity)) {
        return no_room;
    }
    // A body staged whole is read where it lies.
    if (end_ - begin_ >= body_size) {
        body_ = staged_.get() + begin_;
        begin_ += body_size;
        size_ = body_size;
        return message;
    }
    size_t got = 0;
    while (got < body_size) {
        if (got == buffer_.capacity()) {
            const size_t grown = std::min<size_t>(body_size, std::max(first_capacity, 2 * got));
            // A spare buffer is taken only where the budget has room for it.
            if (!(buffer_.adopt_spare(got) && count(buffer_.capacity())) && !grow(grown)) {
                return no_room;
            }
        }
        const size_t room = std::min<size_t>(body_size, buffer_.capacity()) - got;
        // The end of a body goes through the staging buffer, with the messages
        // behind it; a large rest is read straight into its buffer.
        if (begin_ == end_ && body_size - got < staging_size) {
            const long read = fill(next_deadline());
            if (read <= 0) {
                return read == 0 ? broken : failure(read);
            }
        }
        if (begin_ < end_) {
            const size_t step = std::min(room, end_ - begin_);
            std::memcpy(buffer_.data() + got, staged_.get() + begin_, step);
            begin_ += step;
            got += step;
            continue;
        }
        const long read = read_(buffer_.data() + got, std::min(room, max_read), next_deadline());
        if (read <= 0) {
            return read == 0 ? broken : failure(read);
        }
        got += static_cast<size_t>(read);
    }
    body_ = buffer_.data();
    size_ = body_size;
    return message;
}

MessageReader::ReadSome memory_reader(const uint8_t *bytes, size_t size, size_t &at, size_t piece)
{
    return [bytes, size, &at, piece](uint8_t *to, size_t room, MessageReader::Time) -> long {
        const size_t step = std::min({room, size - at, piece, max_read});
        if (step > 0) {
            std::memcpy(to, bytes + at, step);
            at += step;
        }
        return static_cast<long>(step);
    };
}

long decode_stream(const uint8_t *bytes, size_t size, size_t piece)
{
    ReceiveBudget budget(SIZE_MAX);
    size_t at = 0;
    MessageReader reader(budget, memory_reader(bytes, size, at, piece));
    long messages = 0;
    for (;;) {
        const MessageReader::Result read = reader.next(MessageReader::no_deadline);
        if (read == MessageReader::end) {
            return messages;
        }
        wire::Message message;
        if (read != MessageReader::message ||
            wire::decode(reader.body(), reader.size(), message) != nullptr) {
            return -1;
        }
        (void)wire::check_arguments(message);
        ++messages;
    }
}

} // namespace server
