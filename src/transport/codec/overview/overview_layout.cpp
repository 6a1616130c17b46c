// Tile layout of a monitor overview, its validity rules and pointer hit testing.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "transport/codec/overview/overview.h"

namespace {

bool in_u16(uint32_t v) {
    return v >= 1 && v <= 65535;
}

int64_t right(const TolmOverviewRect& r) {
    return int64_t(r.x) + r.width;
}
int64_t bottom(const TolmOverviewRect& r) {
    return int64_t(r.y) + r.height;
}

bool non_empty(const TolmOverviewRect& r) {
    return r.width >= 1 && r.height >= 1;
}

bool inside(const TolmOverviewRect& r, const TolmOverviewRect& outer) {
    return r.x >= outer.x && r.y >= outer.y && right(r) <= right(outer) &&
           bottom(r) <= bottom(outer);
}

bool intersects(const TolmOverviewRect& a, const TolmOverviewRect& b) {
    return a.x < right(b) && b.x < right(a) && a.y < bottom(b) && b.y < bottom(a);
}

// Identity, sizes, source rectangle and state flags of one display or tile record.
bool display_valid(const TolmOverviewDisplay& d) {
    return d.identity != 0 && in_u16(d.width) && in_u16(d.height) && in_u16(d.desktop_width) &&
           in_u16(d.desktop_height) && d.source_x >= 0 && d.source_y >= 0 && d.source_width >= 1 &&
           d.source_height >= 1 && int64_t(d.source_x) + d.source_width <= d.width &&
           int64_t(d.source_y) + d.source_height <= d.height && d.first_state <= 1 &&
           d.second_state <= 1;
}

bool request_valid(const TolmOverviewLayoutRequest& r) {
    if (r.id_a == 0 || r.id_b == 0 || !in_u16(r.canvas_width) || !in_u16(r.canvas_height) ||
        r.content_x < 0 || r.content_y < 0 || r.content_width < 1 || r.content_height < 1 ||
        int64_t(r.content_x) + r.content_width > r.canvas_width ||
        int64_t(r.content_y) + r.content_height > r.canvas_height || r.gap >= 65536 ||
        r.label_height >= 65536 || r.padding >= 65536 || r.count < 1 ||
        r.count > TOLM_OVERVIEW_MAX_TILES || r.forced_columns > r.count || r.crop > 1 ||
        (r.crop == 1 && r.count != 1) || r.pan > 1 || (r.pan == 1 && r.crop != 1)) {
        return false;
    }
    for (uint8_t i = 0; i < r.count; ++i) {
        const TolmOverviewDisplay& d = r.displays[i];
        if (!display_valid(d)) return false;
        for (uint8_t j = 0; j < i; ++j) {
            if (r.displays[j].identity == d.identity || r.displays[j].index == d.index) {
                return false;
            }
        }
    }
    return true;
}

// Lays out the request in m columns; returns the score (0 when m does not fit).
uint64_t candidate(const TolmOverviewLayoutRequest& r, uint32_t m, TolmOverviewLayout* out) {
    std::memset(out, 0, sizeof *out);
    const int64_t n = r.count;
    const int64_t W = r.content_width;
    const int64_t H = r.content_height;
    const int64_t g = r.gap;
    const int64_t p = r.padding;
    const int64_t L = r.label_height;
    const int64_t rows = (n + m - 1) / m;
    if (g * (m - 1) >= W || g * (rows - 1) >= H) return 0;
    const int64_t cw = (W - g * (m - 1)) / m;
    const int64_t ch = (H - g * (rows - 1)) / rows;
    if (2 * p >= cw || 2 * p + L >= ch) return 0;
    out->id_a = r.id_a;
    out->id_b = r.id_b;
    out->canvas_width = r.canvas_width;
    out->canvas_height = r.canvas_height;
    out->count = r.count;
    out->columns = uint8_t(m);
    uint64_t total = 0;
    uint64_t smallest = UINT64_MAX;
    for (int64_t i = 0; i < n; ++i) {
        TolmOverviewTile& t = out->tiles[i];
        t.display = r.displays[i];
        t.display.rotation = 0;
        t.display.refresh_rate = 0;
        t.display.display_flag = 0;
        const int64_t row = i / m;
        const int64_t in_row = std::min<int64_t>(n - m * row, m);
        const int64_t cx =
            r.content_x + (cw + g) * (i % m) + (W - g * (in_row - 1) - in_row * cw) / 2;
        const int64_t cy = r.content_y + row * (ch + g);
        t.cell = {int32_t(cx), int32_t(cy), uint32_t(cw), uint32_t(ch)};
        t.label = {int32_t(cx + p), int32_t(cy + p), uint32_t(cw - 2 * p), uint32_t(L)};
        const int64_t bw = cw - 2 * p;
        const int64_t bh = ch - L - 2 * p;
        const int64_t sw = t.display.source_width;
        const int64_t sh = t.display.source_height;
        int64_t w;
        int64_t h;
        if (r.crop == 0) {
            if (bh * sw < bw * sh) {
                h = bh;
                w = bh * sw / sh;
            } else {
                w = bw;
                h = bw * sh / sw;
            }
            if (w < 2) w = 1;
            if (h < 2) h = 1;
        } else {
            w = std::min(bw, sw);
            h = std::min(bh, sh);
            const int64_t spare_w = sw - w;
            const int64_t spare_h = sh - h;
            const int64_t dx = r.pan ? std::min<int64_t>(r.pan_x, spare_w) : spare_w / 2;
            const int64_t dy = r.pan ? std::min<int64_t>(r.pan_y, spare_h) : spare_h / 2;
            t.display.source_x = int32_t(t.display.source_x + dx);
            t.display.source_y = int32_t(t.display.source_y + dy);
            t.display.source_width = uint32_t(w);
            t.display.source_height = uint32_t(h);
        }
        t.destination = {int32_t(cx + p + (bw - w) / 2), int32_t(cy + p + L + (bh - h) / 2),
                         uint32_t(w), uint32_t(h)};
        const uint64_t area = uint64_t(w) * uint64_t(h);
        total += area;
        smallest = std::min(smallest, area);
    }
    return total + uint64_t(n) * smallest;
}

double clamp01(double v) {
    return v < 0 ? 0 : v > 1 ? 1 : v;
}

double fraction(double offset, uint32_t size) {
    return size < 2 ? 0.0 : clamp01(offset / double(size - 1));
}

double snap(double v) {
    const double nearest = std::round(v);
    return std::fabs(v - nearest) <= 1e-9 ? nearest : v;
}

}  // namespace

int tolm_overview_layout(const TolmOverviewLayoutRequest* request, TolmOverviewLayout* layout) {
    if (layout == nullptr) return 0;
    std::memset(layout, 0, sizeof *layout);
    if (request == nullptr || !request_valid(*request)) return 0;
    uint32_t first = 1;
    uint32_t last = request->count;
    if (request->forced_columns != 0) {
        first = last = request->forced_columns;
    } else if (request->count == 4) {
        first = last = 2;
    }
    uint64_t best_score = 0;
    uint32_t best_columns = 0;
    uint64_t preferred_score = 0;
    bool preferred_tried = false;
    TolmOverviewLayout scratch;
    for (uint32_t m = first; m <= last; ++m) {
        const uint64_t score = candidate(*request, m, &scratch);
        if (m == request->preferred_columns) {
            preferred_tried = true;
            preferred_score = score;
        }
        if (score > best_score) {
            best_score = score;
            best_columns = m;
        }
    }
    if (best_score == 0) return 0;
    uint32_t chosen = best_columns;
    if (preferred_tried &&
        (unsigned __int128)preferred_score * 108 >= (unsigned __int128)best_score * 100) {
        chosen = request->preferred_columns;
    }
    candidate(*request, chosen, layout);
    return 1;
}

int tolm_overview_layout_valid(const TolmOverviewLayout* l) {
    if (l == nullptr || l->id_a == 0 || l->id_b == 0 || !in_u16(l->canvas_width) ||
        !in_u16(l->canvas_height) || l->count < 1 || l->count > TOLM_OVERVIEW_MAX_TILES ||
        l->columns < 1 || l->columns > l->count) {
        return 0;
    }
    const TolmOverviewRect canvas = {0, 0, l->canvas_width, l->canvas_height};
    for (uint8_t i = 0; i < l->count; ++i) {
        const TolmOverviewTile& t = l->tiles[i];
        if (!display_valid(t.display) || !non_empty(t.cell) || !inside(t.cell, canvas)) return 0;
        if (t.label.width == 0 || !inside(t.label, t.cell)) return 0;
        if (!non_empty(t.destination) || !inside(t.destination, t.cell)) return 0;
        if (t.label.height != 0 && intersects(t.destination, t.label)) return 0;
        for (uint8_t j = 0; j < i; ++j) {
            const TolmOverviewTile& earlier = l->tiles[j];
            if (intersects(t.cell, earlier.cell) ||
                earlier.display.identity == t.display.identity ||
                earlier.display.index == t.display.index) {
                return 0;
            }
        }
    }
    return 1;
}

int tolm_overview_hit_test(const TolmOverviewLayout* layout, uint64_t expected_id_b,
                           uint64_t expected_id_a, TolmOverviewHit* hit, double x, double y) {
    if (hit == nullptr) return 0;
    std::memset(hit, 0, sizeof *hit);
    if (!tolm_overview_layout_valid(layout) || layout->id_b != expected_id_b ||
        layout->id_a != expected_id_a || !std::isfinite(x) || !std::isfinite(y)) {
        return 0;
    }
    for (uint8_t i = 0; i < layout->count; ++i) {
        const TolmOverviewTile& t = layout->tiles[i];
        const TolmOverviewDisplay& d = t.display;
        const TolmOverviewRect& dest = t.destination;
        if (!d.first_state || !d.second_state) continue;
        if (!(dest.x <= x && x < double(right(dest)) && dest.y <= y && y < double(bottom(dest)))) {
            continue;
        }
        const double sx =
            d.source_x + fraction(x - dest.x, dest.width) * (double(d.source_width) - 1);
        const double sy =
            d.source_y + fraction(y - dest.y, dest.height) * (double(d.source_height) - 1);
        const double gx = fraction(sx, d.width);
        const double gy = fraction(sy, d.height);
        *hit = {d.identity,
                layout->id_b,
                layout->id_a,
                d.index,
                sx,
                sy,
                d.desktop_x + gx * (double(d.desktop_width) - 1),
                d.desktop_y + gy * (double(d.desktop_height) - 1)};
        return 1;
    }
    return 0;
}

int tolm_overview_map_window_point(const TolmOverviewLayout* layout, uint64_t expected_id_b,
                                   uint64_t expected_id_a, TolmOverviewHit* hit,
                                   double window_width, double window_height, double window_x,
                                   double window_y) {
    if (hit != nullptr) std::memset(hit, 0, sizeof *hit);
    if (layout == nullptr || !std::isfinite(window_width) || window_width <= 0 ||
        !std::isfinite(window_height) || window_height <= 0) {
        return 0;
    }
    const double x = snap(window_x * layout->canvas_width / window_width);
    const double y = snap(window_y * layout->canvas_height / window_height);
    return tolm_overview_hit_test(layout, expected_id_b, expected_id_a, hit, x, y);
}
