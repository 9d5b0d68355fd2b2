#include "server/output/png_writer.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "server/render/picture_png.h"
#include "system/priority.h"

namespace server {

PngWriter::PngWriter(Store &store, std::string dir, size_t max_queued_bytes, WhenFull when_full)
    : store_(store), dir_(std::move(dir)), max_bytes_(max_queued_bytes), when_full_(when_full),
      thread_([this] { run(); })
{
}

PngWriter::~PngWriter()
{
    stop();
}

void PngWriter::unwritten(const Picture &picture, const std::string &why)
{
    try {
        files_.push_back(picture_file(picture, why));
    } catch (const std::bad_alloc &) { // counted all the same
    }
}

void PngWriter::add(std::shared_ptr<const Picture> picture)
{
    size_t pushed_out = 0;
    {
        std::unique_lock<std::mutex> hold(lock_);
        const auto fits = [&] {
            return queue_.empty() || queued_bytes_ + picture->size <= max_bytes_;
        };
        if (when_full_ == WhenFull::wait) {
            room_.wait(hold, fits);
        }
        while (!fits()) {
            unwritten(*queue_.front(), "pushed out of the --out queue: pictures arrived faster"
                                       " than they could be written");
            queued_bytes_ -= queue_.front()->size;
            queue_.pop_front();
            ++pushed_out;
        }
        try {
            queue_.push_back(picture);
            queued_bytes_ += picture->size;
        } catch (const std::bad_alloc &) {
            unwritten(*picture, "no memory to queue it");
            ++pushed_out;
        }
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
        std::string error = write_png_file(dir_, *picture);
        if (!error.empty()) {
            store_.count(Counter::failed_writes);
            std::fprintf(stderr, "pbview: picture %llu: %s\n",
                         static_cast<unsigned long long>(picture->id), error.c_str());
        }
        {
            const std::lock_guard<std::mutex> hold(lock_);
            queued_bytes_ -= picture->size;
            if (error.empty()) {
                try {
                    files_.push_back(picture_file(*picture));
                } catch (const std::bad_alloc &) {
                }
            } else {
                unwritten(*picture, error);
            }
        }
        room_.notify_all();
    }
}

std::vector<PictureFile> PngWriter::files()
{
    std::vector<PictureFile> files;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        files = files_;
    }
    // Kept as each outcome came; listed in the pictures' order.
    std::sort(files.begin(), files.end(),
              [](const PictureFile &a, const PictureFile &b) { return a.id < b.id; });
    return files;
}

} // namespace server
