#include "server/recordings/compare.h"

#include <cinttypes>
#include <vector>

#include "server/recordings/replay.h"
#include "server/render/text.h"

namespace server {
namespace {

struct Shot {
    std::string label;
    uint64_t checksum;
};

// The pictures of a recording in arrival order, each with its label, as
// --open makes them: read through replay(), with the live viewer's checks.
bool pictures_of(const std::string &path, std::vector<Shot> &out, std::FILE *err)
{
    Store store(0); // only what each picture says is kept here
    const ReplayResult result = replay_file(path, store, [&out](std::shared_ptr<const Picture> p) {
        out.push_back({p->label, p->checksum()});
    });
    if (result.failed()) {
        std::fprintf(err, "pbview: %s\n", replay_failure(path, result).c_str());
        return false;
    }
    if (result.truncated) {
        std::fprintf(err, "pbview: %s: %s; compared up to there\n", path.c_str(),
                     result.problem.c_str());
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
        // A label is the client's text: escaped, so that none forges a line.
        const std::string label = log_escaped(l != nullptr ? l->label : r->label);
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
