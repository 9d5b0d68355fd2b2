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

bool write_file(const std::string &path, const std::string &bytes)
{
    const std::string temporary = path + ".part";
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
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

WrittenPicture written_picture(const Picture &p)
{
    return {p.id,     p.session, p.seq,     p.label, p.width, p.height, p.format,
            p.time_ms, picture_file_name(p)};
}

std::string picture_file_name(const Picture &picture)
{
    const std::string label = safe_label(picture.label);
    return std::to_string(picture.id) + (label.empty() ? "" : "-" + label) + ".png";
}

bool write_run_index(Store &store, const std::string &dir,
                     const std::vector<WrittenPicture> &written)
{
    using nlohmann::json;
    bool ok = true;
    json pictures = json::array();
    for (const WrittenPicture &p : written) {
        pictures.push_back({{"id", p.id},
                            {"session", p.session},
                            {"seq", p.seq},
                            {"label", p.label},
                            {"width", p.width},
                            {"height", p.height},
                            {"format", p.format},
                            {"time_ms", p.time_ms},
                            {"file", p.file}});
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
        ok = write_file(dir + "/" + file, *svg) && ok;
        figures.push_back({{"id", f.id},
                           {"session", f.session},
                           {"seq", f.seq},
                           {"picture", f.picture},
                           {"label", f.label},
                           {"shapes", f.shapes},
                           {"time_ms", f.time_ms},
                           {"file", file}});
    }
    const json index = {{"run", run_id()}, {"pictures", pictures}, {"figures", figures}};
    return write_file(dir + "/index.json",
                      index.dump(1, ' ', false, json::error_handler_t::replace)) &&
           ok;
}

} // namespace server
