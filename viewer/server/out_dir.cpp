#include "out_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "run_id.h"
#include "svg.h"

namespace server {
namespace {

std::string safe_label(const std::string &label)
{
    std::string out;
    for (const char c : label.substr(0, 60)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        out += plain ? c : '_';
    }
    return out;
}

// Empty on success, else "path: reason".
std::string write_file(const std::string &path, const std::string &bytes)
{
    const std::string temporary = path + ".part";
    errno = 0;
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out || std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        std::remove(temporary.c_str());
        return path + ": " + (error != 0 ? std::strerror(error) : "write failed");
    }
    return {};
}

} // namespace

std::string make_run_dir(const std::string &out, std::string &error)
{
    if (::mkdir(out.c_str(), 0777) != 0 && errno != EEXIST) {
        error = out + ": " + std::strerror(errno);
        return {};
    }
    char when[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &utc);
    const std::string base = out + "/run-" + when + "-" + run_id();
    for (int n = 1; n < 1000; ++n) {
        const std::string path = n == 1 ? base : base + "-" + std::to_string(n);
        if (::mkdir(path.c_str(), 0777) == 0) {
            return path;
        }
        if (errno != EEXIST) {
            error = path + ": " + std::strerror(errno);
            return {};
        }
    }
    error = base + ": taken";
    return {};
}

PictureFile picture_file(const Picture &p, std::string error)
{
    return {p.id,      p.session, p.seq, p.label, p.width, p.height, p.format, p.time_ms,
            picture_file_name(p), std::move(error)};
}

std::string picture_file_name(const Picture &picture)
{
    const std::string label = safe_label(picture.label);
    return std::to_string(picture.id) + (label.empty() ? "" : "-" + label) + ".png";
}

std::string write_run_index(Store &store, const std::string &dir,
                            const std::vector<PictureFile> &files)
{
    using nlohmann::json;
    std::string failed;
    const auto note = [&failed](std::string error) {
        if (!error.empty()) {
            failed += (failed.empty() ? "" : "; ") + error;
        }
    };
    json pictures = json::array(), unwritten = json::array();
    for (const PictureFile &p : files) {
        json row = {{"id", p.id},           {"session", p.session}, {"seq", p.seq},
                    {"label", p.label},     {"width", p.width},     {"height", p.height},
                    {"format", p.format},   {"time_ms", p.time_ms}, {"file", p.file}};
        if (!p.error.empty()) {
            row["error"] = p.error;
        }
        (p.error.empty() ? pictures : unwritten).push_back(std::move(row));
    }
    json figures = json::array();
    for (const auto &f : store.status(SIZE_MAX).figures) {
        const std::string label = safe_label(f.label);
        const std::string file =
            "figure-" + std::to_string(f.id) + (label.empty() ? "" : "-" + label) + ".svg";
        const auto svg = figure_svg(store, f.id);
        if (svg == nullptr) {
            continue;
        }
        note(write_file(dir + "/" + file, *svg));
        figures.push_back({{"id", f.id},
                           {"session", f.session},
                           {"seq", f.seq},
                           {"picture", f.picture},
                           {"label", f.label},
                           {"shapes", f.shapes},
                           {"time_ms", f.time_ms},
                           {"file", file}});
    }
    const json index = {{"run", run_id()},
                        {"pictures", pictures},
                        {"unwritten", unwritten},
                        {"figures", figures}};
    note(write_file(dir + "/index.json",
                    index.dump(1, ' ', false, json::error_handler_t::replace)));
    return failed;
}

} // namespace server
