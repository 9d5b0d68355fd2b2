// The rows /status and a run's index.json both list, made in one place so that
// a picture or figure reads the same in both.
#pragma once

#include <nlohmann/json.hpp>

#include "server/history/store.h"

namespace server {

// What names a picture wherever it is listed: a Picture, or a PictureFile
// made from one.
template <class P>
nlohmann::json picture_row(const P &p)
{
    return {{"id", p.id},         {"session", p.session}, {"seq", p.seq},
            {"format", p.format}, {"width", p.width},     {"height", p.height},
            {"time_ms", p.time_ms}, {"label", p.label}};
}

inline nlohmann::json figure_row(const StatusSnapshot::FigureRow &f)
{
    return {{"id", f.id},         {"session", f.session}, {"seq", f.seq},
            {"picture", f.picture}, {"shapes", f.shapes}, {"time_ms", f.time_ms},
            {"label", f.label}};
}

} // namespace server
