// An answer whose body is held elsewhere (a cached PNG or SVG), sent as it is,
// with no copy per request.
#pragma once

#include <httplib.h>
#include <memory>
#include <string>

namespace server {

inline void send_shared(httplib::Response &res, std::shared_ptr<const std::string> bytes,
                        const char *type)
{
    const size_t size = bytes->size();
    res.set_content_provider(size, type,
                             [bytes](size_t offset, size_t length, httplib::DataSink &sink) {
                                 return sink.write(bytes->data() + offset, length);
                             });
}

} // namespace server
