#include "png_writer.h"

#include <cstdio>
#include <new>

#include "picture_png.h"
#include "priority.h"

namespace server {

PngWriter::PngWriter(Store &store, std::string dir, size_t max_queued_bytes)
    : store_(store), dir_(std::move(dir)), max_bytes_(max_queued_bytes), thread_([this] { run(); })
{
}

PngWriter::~PngWriter()
{
    stop();
}

void PngWriter::add(std::shared_ptr<const Picture> picture)
{
    size_t pushed_out = 0;
    try {
        const std::lock_guard<std::mutex> hold(lock_);
        while (!queue_.empty() && queued_bytes_ + picture->size > max_bytes_) {
            queued_bytes_ -= queue_.front()->size;
            queue_.pop_front();
            ++pushed_out;
        }
        queued_bytes_ += picture->size;
        queue_.push_back(std::move(picture));
    } catch (const std::bad_alloc &) {
        ++pushed_out;
    }
    wake_.notify_one();
    for (; pushed_out > 0; --pushed_out) {
        store_.count(Counter::unwritten_pictures);
    }
}

void PngWriter::stop()
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void PngWriter::run()
{
    yield_to_receivers();
    for (;;) {
        std::shared_ptr<const Picture> picture;
        {
            std::unique_lock<std::mutex> hold(lock_);
            wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            picture = std::move(queue_.front());
            queue_.pop_front();
            // Still counted while it is written: its bytes are held until then.
        }
        const bool wrote = write_png_file(dir_, *picture);
        if (!wrote) {
            store_.count(Counter::failed_writes);
            std::fprintf(stderr, "pbview: cannot write picture %llu to %s\n",
                         static_cast<unsigned long long>(picture->id), dir_.c_str());
        }
        const std::lock_guard<std::mutex> hold(lock_);
        queued_bytes_ -= picture->size;
        if (wrote) {
            written_.push_back(written_picture(*picture));
        }
    }
}

std::vector<WrittenPicture> PngWriter::written()
{
    const std::lock_guard<std::mutex> hold(lock_);
    return written_;
}

} // namespace server
