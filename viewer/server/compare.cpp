#include "compare.h"

#include <cinttypes>
#include <map>
#include <vector>

#include "protocol.h"
#include "record.h"
#include "replay.h"

namespace server {
namespace {

struct Shot {
    std::string label;
    uint64_t checksum;
};

// The rasters of a recording in arrival order, each with the label its
// session gave it, as the viewer would have kept them (well-formed ones only).
bool pictures_of(const std::string &path, std::vector<Shot> &out, std::FILE *err)
{
    const MappedFile file(path);
    if (!file.ok()) {
        std::fprintf(err, "pbview: %s\n", file.error().c_str());
        return false;
    }
    wire::RecordReader reader(file.data(), file.size());
    std::map<uint64_t, std::string> labels; // pending, by session
    wire::Record record;
    wire::RecordReader::Read read;
    while ((read = reader.next(record)) == wire::RecordReader::Read::record) {
        wire::Message m;
        if (record.type != wire::RecordType::message ||
            wire::decode(record.payload, record.size, m) != nullptr ||
            wire::check_arguments(m) != nullptr) {
            continue;
        }
        if (m.kind == wire::Kind::ExecuteCommand && m.text.substr(0, 6) == "label ") {
            labels[record.session] = std::string(m.text.substr(6, 200));
        } else if (m.kind == wire::Kind::DrawMemImage) {
            out.push_back({std::move(labels[record.session]), wire::fnv1a(m.blob, m.blob_size)});
            labels[record.session].clear();
        }
    }
    if (read == wire::RecordReader::Read::corrupt) {
        std::fprintf(err, "pbview: %s: %s\n", path.c_str(), reader.error().c_str());
        return false;
    }
    if (read == wire::RecordReader::Read::truncated) {
        std::fprintf(err, "pbview: %s: %s; compared up to there\n", path.c_str(),
                     reader.error().c_str());
    }
    return true;
}

} // namespace

int compare_recordings(const std::string &a, const std::string &b, std::FILE *out,
                       std::FILE *err)
{
    std::vector<Shot> left, right;
    if (!pictures_of(a, left, err) || !pictures_of(b, right, err)) {
        return 2;
    }
    size_t differ = 0;
    const size_t n = std::max(left.size(), right.size());
    for (size_t i = 0; i < n; ++i) {
        const Shot *l = i < left.size() ? &left[i] : nullptr;
        const Shot *r = i < right.size() ? &right[i] : nullptr;
        if (l != nullptr && r != nullptr && l->checksum == r->checksum) {
            continue;
        }
        ++differ;
        const std::string &label = l != nullptr ? l->label : r->label;
        std::fprintf(out, "picture %zu%s%s%s: ", i + 1, label.empty() ? "" : " \"",
                     label.c_str(), label.empty() ? "" : "\"");
        if (l == nullptr || r == nullptr) {
            std::fprintf(out, "only in %s\n", l != nullptr ? "A" : "B");
        } else {
            std::fprintf(out, "A %016" PRIx64 " B %016" PRIx64 "%s\n", l->checksum, r->checksum,
                         l->label == r->label ? "" : " (labels differ)");
        }
    }
    std::fprintf(out, "%zu of %zu pictures differ\n", differ, n);
    return differ == 0 ? 0 : 1;
}

} // namespace server
