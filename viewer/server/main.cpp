// pbview: the viewer that engines connect to. Receives what hosts draw
// through the client library, keeps it, and shows it in a page; optionally
// writes every picture as a PNG file as it arrives.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/listen.h"
#include "recording/record.h"
#include "server/http/web.h"
#include "server/ingest/listener.h"
#include "server/output/out_dir.h"
#include "server/output/png_writer.h"
#include "server/recordings/compare.h"
#include "server/recordings/replay.h"
#include "system/files.h"
#include "system/process.h"

namespace {

struct Options {
    uint16_t port = 8000;
    uint16_t http_port = 8001;
    std::string out_dir;
    std::string log_path;
    std::string record_path; // --record: every accepted message to this file
    std::string open_path;   // --open: serve this recording instead of the engine port
    std::string compare[2];  // --compare A B
    size_t history_mb = 256;
    bool browser = false; // open the page in the default browser
    bool shared_memory = true; // offer clients on this machine a ring
};

void usage()
{
    std::fprintf(stderr, "usage: pbview [--port N] [--http-port N] [--out DIR] [--history-mb N]"
                         " [--log FILE|-] [--record FILE] [--browser|--no-browser]\n"
                         "                   [--no-shared-memory]\n"
                         "       pbview --open FILE [--http-port N] [--out DIR] [--history-mb N]"
                         " [--browser|--no-browser]\n"
                         "       pbview --compare A B\n"
                         "  --port N        engine port on 127.0.0.1 (default 8000, 0 = any)\n"
                         "  --http-port N   page port on 127.0.0.1 (default 8001, 0 = any)\n"
                         "  --out DIR       write every picture as DIR/<id>.png as it arrives\n"
                         "  --history-mb N  memory kept for pictures and figures (default 256)\n"
                         "  --log FILE      append one line per message received (- for stdout)\n"
                         "  --record FILE   append every accepted message to FILE, a new file\n"
                         "  --open FILE     show a recording, read-only (with --out: export only)\n"
                         "  --compare A B   list the pictures of two recordings that differ\n"
                         "  --browser       open the page in the default browser (the default on"
                         " Windows\n"
                         "                  when started with no arguments)\n"
                         "  --no-browser    do not\n"
                         "  --no-shared-memory  clients on this machine send over TCP too,\n"
                         "                  rather than through shared memory\n");
}

bool number(const char *text, unsigned long max, unsigned long &out)
{
    char *end = nullptr;
    errno = 0;
    out = std::strtoul(text, &end, 10);
    return end != text && *end == '\0' && errno == 0 && out <= max && text[0] != '-';
}

// The options, or what is wrong with them (empty when nothing is).
std::string parse(const std::vector<std::string> &args, Options &o)
{
    const size_t argc = args.size();
    o.browser = sys::browser_by_default(static_cast<int>(argc));
    for (size_t i = 1; i < argc; ++i) {
        const std::string &flag = args[i];
        if (flag == "--browser" || flag == "--no-browser") {
            o.browser = flag == "--browser";
            continue;
        }
        if (flag == "--no-shared-memory") {
            o.shared_memory = false;
            continue;
        }
        const char *value = i + 1 < argc ? args[i + 1].c_str() : nullptr;
        const bool known = flag == "--port" || flag == "--http-port" || flag == "--history-mb" ||
                           flag == "--out" || flag == "--log" || flag == "--record" ||
                           flag == "--open" || flag == "--compare";
        if (!known) {
            return "unknown option " + flag;
        }
        if (value == nullptr || (flag == "--compare" && i + 2 >= argc)) {
            return flag + " needs " + (flag == "--compare" ? "two files" : "a value");
        }
        unsigned long n = 0;
        if (flag == "--port" || flag == "--http-port") {
            if (!number(value, 65535, n)) {
                return flag + " " + value + ": not a port (0 to 65535)";
            }
            (flag == "--port" ? o.port : o.http_port) = static_cast<uint16_t>(n);
        } else if (flag == "--history-mb") {
            if (!number(value, 1u << 20, n) || n == 0) {
                return flag + " " + value + ": not a number of MiB from 1 to 1048576";
            }
            o.history_mb = n;
        } else if (flag == "--out") {
            o.out_dir = value;
        } else if (flag == "--log") {
            o.log_path = value;
        } else if (flag == "--record") {
            o.record_path = value;
        } else if (flag == "--open") {
            o.open_path = value;
        } else {
            o.compare[0] = value;
            o.compare[1] = args[i + 2];
            ++i;
        }
        ++i;
    }
    // A recording shown is read-only: nothing is received, so nothing recorded.
    if (!o.open_path.empty() && !o.record_path.empty()) {
        return "--open and --record do not go together: a recording shown receives nothing";
    }
    return {};
}

// The page's address, said on the start line, opened in the browser if asked.
void announce(const Options &options, uint16_t engine_port, uint16_t page_port,
              const std::string &suffix)
{
    const std::string page = "http://127.0.0.1:" + std::to_string(page_port) + "/";
    std::printf("pbview: engine 127.0.0.1:%u page %s%s\n", engine_port, page.c_str(),
                suffix.c_str());
    std::fflush(stdout);
    std::string error;
    if (options.browser && !sys::open_browser(page, error)) {
        std::fprintf(stderr, "pbview: cannot open a browser (%s): open %s yourself\n",
                     error.c_str(), page.c_str());
    }
}

// --out DIR, as pbview ends: what is queued written, then the figures and
// index.json. False, said on stderr, when any picture or file was not written.
bool finish_out_dir(server::Store &store, server::PngWriter &writer, const std::string &out_dir)
{
    writer.stop(); // writes what is queued
    const std::vector<server::PictureFile> files = writer.files();
    const std::string failed = server::write_run_index(store, out_dir, files);
    if (!failed.empty()) {
        std::fprintf(stderr, "pbview: cannot write %s\n", failed.c_str());
    }
    const auto unwritten = std::count_if(files.begin(), files.end(), [](const auto &f) {
        return !f.error.empty();
    });
    if (unwritten > 0) {
        std::fprintf(stderr, "pbview: %ld of %zu pictures not written to %s (index.json says"
                             " which, and why)\n",
                     static_cast<long>(unwritten), files.size(), out_dir.c_str());
    }
    return failed.empty() && unwritten == 0;
}

// --open: the recording read into the store, then served read-only (no
// engine: the start line gives engine port 0) until SIGTERM or SIGINT; with
// --out, its pictures written there and nothing served. SIGTERM or SIGINT
// while it is read stops the reading there, ends with exit code 1, and with
// --out writes the pictures read so far and index.json first (as it does
// when the recording breaks off).
int show_recording(const Options &options, server::Store &store, server::PngWriter *writer,
                   const std::string &out_dir)
{
    server::PictureSink sink;
    if (writer != nullptr) {
        sink = [writer](std::shared_ptr<const server::Picture> picture) {
            writer->add(std::move(picture));
        };
    }
    const server::ReplayResult result = server::replay_file(options.open_path, store, sink);
    if (result.failed()) {
        std::fprintf(stderr, "pbview: %s\n",
                     server::replay_failure(options.open_path, result).c_str());
        if (writer != nullptr) {
            // What was read before the fault, or before the end was asked
            // for, gets its files and its index.
            (void)finish_out_dir(store, *writer, out_dir);
        }
        return 1;
    }
    if (result.truncated) {
        std::fprintf(stderr, "pbview: %s: %s; showing the %llu messages before it\n",
                     options.open_path.c_str(), result.problem.c_str(),
                     static_cast<unsigned long long>(result.messages));
    }
    if (writer != nullptr) {
        return finish_out_dir(store, *writer, out_dir) ? 0 : 1;
    }
    server::Web web(store);
    if (!web.bind(options.http_port)) {
        std::fprintf(stderr, "pbview: cannot serve the page on 127.0.0.1:%u: %s\n",
                     options.http_port, platform::last_error_text().c_str());
        return 1;
    }
    web.start();
    announce(options, 0, web.port(), " recording " + options.open_path);
    sys::wait_for_end();
    web.stop();
    return 0;
}

int run(const std::vector<std::string> &args)
{
    Options options;
    if (const std::string wrong = parse(args, options); !wrong.empty()) {
        std::fprintf(stderr, "pbview: %s\n", wrong.c_str());
        usage();
        return 2;
    }
    if (!options.compare[0].empty()) {
        return server::compare_recordings(options.compare[0], options.compare[1], stdout, stderr);
    }

    std::FILE *log = nullptr;
    if (options.log_path == "-") {
        log = stdout;
    } else if (!options.log_path.empty() &&
               (log = sys::open_stdio(options.log_path, "ab")) == nullptr) {
        std::fprintf(stderr, "pbview: cannot open %s for --log: %s\n", options.log_path.c_str(),
                     sys::error_text(sys::last_error()).c_str());
        return 1;
    }

    const size_t history = options.history_mb << 20;
    server::Store store(history);
    // Pictures waiting for their file may hold as much again as the history.
    std::unique_ptr<server::PngWriter> writer;
    std::string out_dir;
    if (!options.out_dir.empty()) {
        std::string error;
        if ((out_dir = server::make_run_dir(options.out_dir, error)).empty()) {
            std::fprintf(stderr, "pbview: cannot create the --out folder %s\n", error.c_str());
            return 1;
        }
        // Live, receiving never waits for files; a recording read back waits
        // for every picture's.
        writer = std::make_unique<server::PngWriter>(store, out_dir, history,
                                                     options.open_path.empty()
                                                         ? server::PngWriter::WhenFull::push_out
                                                         : server::PngWriter::WhenFull::wait);
    }
    if (!options.open_path.empty()) {
        return show_recording(options, store, writer.get(), out_dir);
    }
    recording::RecordWriter record;
    if (!options.record_path.empty()) {
        if (record.open(options.record_path) != 0) {
            std::fprintf(stderr, "pbview: cannot record to %s: %s\n", options.record_path.c_str(),
                         record.error().c_str());
            return 1;
        }
    }
    // Partly received frames together: one raster as large as the history
    // fits, and a frame of the client's usual size beside it.
    const size_t receive_budget = history + (size_t{64} << 20);
    server::Listener listener(store, {options.port, writer.get(), log,
                                      options.record_path.empty() ? nullptr : &record,
                                      receive_budget, options.shared_memory});
    server::Web web(store);
    if (!listener.bind()) {
        std::fprintf(stderr, "pbview: cannot listen on 127.0.0.1:%u: %s\n", options.port,
                     platform::last_error_text().c_str());
        return 1;
    }
    if (!web.bind(options.http_port)) {
        std::fprintf(stderr, "pbview: cannot serve the page on 127.0.0.1:%u: %s\n",
                     options.http_port, platform::last_error_text().c_str());
        return 1;
    }
    listener.start();
    web.start();
    announce(options, listener.port(), web.port(), "");

    sys::wait_for_end();
    web.stop();
    listener.stop();
    if (writer != nullptr) {
        (void)finish_out_dir(store, *writer, out_dir); // said on stderr; a live run ends as asked
    }
    if (log != nullptr && log != stdout) {
        std::fclose(log);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Before any thread starts: the ending requests then wait for
    // sys::wait_for_end, whose caller writes every file before it returns.
    sys::prepare_process();
    return sys::finish(run(sys::arguments(argc, argv)));
}
