// Figures as SVG: made from a snapshot of the figure outside the history's
// lock, and kept with the figure until a later call changes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/history/store.h"

namespace server {

// A figure drawn with more points and corners than this is drawn up to them,
// with a note saying how many shapes were left out: a page must not wait on
// (nor hold memory for) an SVG of millions of points.
constexpr size_t max_svg_vertices = 250000;

// The SVG of figure id, made once for each state of the figure; null when
// there is no figure of that id in the history.
std::shared_ptr<const std::string> figure_svg(Store &store, uint64_t id);

// The SVG of the shapes of a snapshot (for the fuzzer and the tests).
std::string render_svg(const FigureSnapshot &figure);

// A COLORREF value (0x00BBGGRR) as an HTML colour, #RRGGBB.
std::string css_colour(uint32_t colorref);

} // namespace server
