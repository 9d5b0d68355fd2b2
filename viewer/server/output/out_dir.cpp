#include "server/output/out_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "server/history/run_id.h"
#include "server/render/json_rows.h"
#include "server/render/svg.h"
#include "system/files.h"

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
    std::FILE *out = sys::open_stdio(temporary, "wb");
    if (out == nullptr) {
        return temporary + ": " + sys::error_text(sys::last_error());
    }
    errno = 0;
    const bool wrote = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    const bool closed = std::fclose(out) == 0;
    std::string error;
    if (!wrote || !closed) {
        error = path + ": " + (errno != 0 ? std::strerror(errno) : "write failed");
    } else if (!sys::replace_file(temporary, path)) {
        error = path + ": " + sys::error_text(sys::last_error());
    }
    if (!error.empty()) {
        sys::remove_file(temporary);
        return error;
    }
    return {};
}

} // namespace

std::string make_run_dir(const std::string &out, std::string &error)
{
    bool existed = false;
    if (!sys::make_directory(out, existed) && !existed) {
        error = out + ": " + sys::error_text(sys::last_error());
        return {};
    }
    char when[32];
    const std::tm utc = sys::utc_time(std::time(nullptr));
    std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &utc);
    const std::string base = out + "/run-" + when + "-" + run_id();
    for (int n = 1; n < 1000; ++n) {
        const std::string path = n == 1 ? base : base + "-" + std::to_string(n);
        if (sys::make_directory(path, existed)) {
            return path;
        }
        if (!existed) {
            error = path + ": " + sys::error_text(sys::last_error());
            return {};
        }
    }
    error = base + ": taken, as is every name from it to -999";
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
        json row = picture_row(p);
        row["file"] = p.file;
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
        json row = figure_row(f);
        row["file"] = file;
        figures.push_back(std::move(row));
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
