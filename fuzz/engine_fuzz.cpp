// libFuzzer target for the whole viewer engine in memory: an arbitrary stream
// of messages goes through the parser, the history, and then out as SVG,
// /status JSON, the page's figure JSON and PNG, as pbview would take and show
// it. Beyond the sanitizers, it requires that every picture kept encodes as
// PNG, and that the JSON and SVG are valid UTF-8 that XML allows (valid_text
// leaves them as they are).
//
// Input: one byte picks the history limit (1 to 8 times 64 KiB, so that
// trimming runs), then the messages of one session, after its hello.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "server/history/store.h"
#include "server/ingest/apply.h"
#include "server/ingest/message_reader.h"
#include "server/ingest/ingest.h"
#include "server/render/figure_json.h"
#include "server/render/picture_png.h"
#include "server/render/status_json.h"
#include "server/render/svg.h"
#include "server/render/text.h"

namespace {

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "engine_fuzz: %s\n", what);
        std::abort();
    }
}

void check_outputs(server::Store &store)
{
    const std::string status = server::status_json(store.status(SIZE_MAX));
    const auto parsed = nlohmann::json::parse(status, nullptr, false);
    require(!parsed.is_discarded(), "/status is not JSON");
    require(server::valid_text(status) == status, "/status is not valid text");
    for (const auto &figure : parsed["figures"]) {
        const auto svg = server::figure_svg(store, figure["id"].get<uint64_t>());
        require(svg != nullptr && svg->rfind("<svg", 0) == 0, "a listed figure has no SVG");
        require(server::valid_text(*svg) == *svg, "an SVG is not valid text");
        const uint64_t id = figure["id"].get<uint64_t>();
        const std::string calls = server::figure_json(id, store.figure(id));
        require(!nlohmann::json::parse(calls, nullptr, false).is_discarded(),
                "a figure's calls are not JSON");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    server::Store store((size_t{data[0]} % 8 + 1) << 16);
    const uint64_t session = store.open_session("fuzz", "127.0.0.1:1");
    size_t at = 1;
    // The messages come through pbview's reader, in pieces of up to 64 KiB,
    // and are taken as a connection takes them: vector calls in runs, each
    // run kept before the reader reads again.
    server::ReceiveBudget budget(SIZE_MAX);
    server::Ingest ingest(store);
    ingest.start(session);
    server::MessageReader reader(budget, ingest.flushing(server::memory_reader(data, size, at)));
    // A malformed stream ends there, as its connection would.
    while (reader.next(server::MessageReader::no_deadline) == server::MessageReader::message) {
        wire::Message message;
        if (wire::decode(reader.body(), reader.size(), message) != nullptr) {
            break;
        }
        const server::Applied applied = ingest.take(message, reader.landing(), -1);
        reader.settle();
        if (applied.what == server::Applied::end || applied.what == server::Applied::broken) {
            break;
        }
        if (const auto &picture = applied.picture) {
            require(server::encode_png(*picture).rfind("\x89PNG", 0) == 0,
                    "a picture kept does not encode");
        }
    }
    ingest.flush();
    check_outputs(store);
    store.close_session(session);
    return 0;
}
