// Wire forms of the overview messages.
#include <cstring>

#include "transport/codec/bytes.h"
#include "transport/codec/control/frame_writer.h"
#include "transport/codec/overview/overview.h"

using namespace tolm::codec;

namespace {

constexpr uint8_t kTopologyTag[4] = {'O', 'V', 'T', 'P'};
constexpr uint8_t kRequestTag[4] = {'O', 'V', 'C', 'R'};
constexpr uint8_t kReplyTag[4] = {'O', 'V', 'C', 'S'};
constexpr uint8_t kVideoTag[4] = {'O', 'V', 'V', 'F'};
constexpr uint64_t kLayoutHeader = 32;
constexpr uint64_t kTileSize = 104;
constexpr uint64_t kMaxLayoutBytes = kLayoutHeader + kTileSize * TOLM_OVERVIEW_MAX_TILES;
constexpr int64_t kTwo31 = int64_t(1) << 31;

bool in_u16(uint32_t v) {
    return v >= 1 && v <= 65535;
}

// Rules every composed layout obeys, in requests and replies alike.
bool composable(const TolmOverviewLayout& l, bool request) {
    if (!tolm_overview_layout_valid(&l) || l.canvas_width > 16384 || l.canvas_height > 16384 ||
        l.canvas_width % 2 != 0 || l.canvas_height % 2 != 0) {
        return false;
    }
    for (uint8_t i = 0; i < l.count; ++i) {
        const TolmOverviewDisplay& d = l.tiles[i].display;
        if (d.index == 255 || int64_t(d.desktop_x) + d.desktop_width > kTwo31 ||
            int64_t(d.desktop_y) + d.desktop_height > kTwo31) {
            return false;
        }
        if (request && (d.first_state != 0 || d.second_state != 0)) return false;
    }
    return true;
}

uint64_t layout_bytes(const TolmOverviewLayout& l) {
    return kLayoutHeader + kTileSize * l.count;
}

void put_rect(uint8_t* p, const TolmOverviewRect& r) {
    put_u32be(p, uint32_t(r.x));
    put_u32be(p + 4, uint32_t(r.y));
    put_u32be(p + 8, r.width);
    put_u32be(p + 12, r.height);
}

TolmOverviewRect get_rect(const uint8_t* p) {
    return {int32_t(get_u32be(p)), int32_t(get_u32be(p + 4)), get_u32be(p + 8), get_u32be(p + 12)};
}

void write_layout(uint8_t* p, const TolmOverviewLayout& l) {
    put_u64be(p, l.id_a);
    put_u64be(p + 8, l.id_b);
    put_u32be(p + 16, l.canvas_width);
    put_u32be(p + 20, l.canvas_height);
    p[24] = l.count;
    p[25] = l.columns;
    for (uint8_t i = 0; i < l.count; ++i) {
        const TolmOverviewTile& t = l.tiles[i];
        const TolmOverviewDisplay& d = t.display;
        uint8_t* w = p + kLayoutHeader + kTileSize * i;
        put_u64be(w, d.identity);
        put_u32be(w + 8, d.width);
        put_u32be(w + 12, d.height);
        put_rect(w + 16, {d.source_x, d.source_y, d.source_width, d.source_height});
        put_rect(w + 32, {d.desktop_x, d.desktop_y, d.desktop_width, d.desktop_height});
        put_rect(w + 48, t.cell);
        put_rect(w + 64, t.label);
        put_rect(w + 80, t.destination);
        w[96] = d.index;
        w[97] = d.first_state;
        w[98] = d.second_state;
    }
}

// Reads a layout of exactly `length` bytes with zero reserved bytes.
bool read_layout(const uint8_t* p, uint64_t length, TolmOverviewLayout* l) {
    std::memset(l, 0, sizeof *l);
    if (length < kLayoutHeader || !all_zero(p + 26, 6)) return false;
    const uint8_t count = p[24];
    if (count < 1 || count > TOLM_OVERVIEW_MAX_TILES ||
        length != kLayoutHeader + kTileSize * count) {
        return false;
    }
    l->id_a = get_u64be(p);
    l->id_b = get_u64be(p + 8);
    l->canvas_width = get_u32be(p + 16);
    l->canvas_height = get_u32be(p + 20);
    l->count = count;
    l->columns = p[25];
    for (uint8_t i = 0; i < count; ++i) {
        const uint8_t* r = p + kLayoutHeader + kTileSize * i;
        if (!all_zero(r + 99, 5)) return false;
        TolmOverviewTile& t = l->tiles[i];
        TolmOverviewDisplay& d = t.display;
        d.identity = get_u64be(r);
        d.width = get_u32be(r + 8);
        d.height = get_u32be(r + 12);
        const TolmOverviewRect source = get_rect(r + 16);
        const TolmOverviewRect desktop = get_rect(r + 32);
        d.source_x = source.x;
        d.source_y = source.y;
        d.source_width = source.width;
        d.source_height = source.height;
        d.desktop_x = desktop.x;
        d.desktop_y = desktop.y;
        d.desktop_width = desktop.width;
        d.desktop_height = desktop.height;
        t.cell = get_rect(r + 48);
        t.label = get_rect(r + 64);
        t.destination = get_rect(r + 80);
        d.index = r[96];
        d.first_state = r[97];
        d.second_state = r[98];
    }
    return true;
}

// Header common to compose requests and replies: tag, version 1, zero bytes 6, 7, 26..31
// (26..27 only when `granted_at_26` is false).
const uint8_t* compose_payload(const TolmControlMessage* m, uint16_t type, const uint8_t* tag,
                               bool granted_at_26) {
    const uint8_t* p = payload_of(m, type);
    if (p == nullptr || m->aux != 0 || m->length < 32 || m->length > 32 + kMaxLayoutBytes ||
        std::memcmp(p, tag, 4) != 0 || p[4] != 1 || p[6] != 0 || p[7] != 0) {
        return nullptr;
    }
    const uint64_t zero_from = granted_at_26 ? 28 : 26;
    return all_zero(p + zero_from, 32 - zero_from) ? p : nullptr;
}

}  // namespace

int tolm_overview_encode_topology_request(uint8_t* out, uint64_t capacity, uint64_t* needed) {
    return tolm_overview_encode_topology_request_with_capabilities(0, out, capacity, needed);
}

int tolm_overview_encode_topology_request_with_capabilities(uint8_t capabilities, uint8_t* out,
                                                            uint64_t capacity, uint64_t* needed) {
    if (capabilities != 0 && capabilities != 2) {
        if (needed != nullptr) *needed = 0;
        return TOLM_ERR_INVALID;
    }
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_OVERVIEW_TOPOLOGY_REQUEST_CS, 4, out, capacity,
                                       needed, &p);
    if (rc != TOLM_OK) return rc;
    p[0] = 1;
    p[1] = capabilities;
    return TOLM_OK;
}

int tolm_overview_is_topology_request(const TolmControlMessage* m) {
    const uint8_t* p = payload_of(m, TOLM_CONTROL_OVERVIEW_TOPOLOGY_REQUEST_CS);
    return p != nullptr && m->aux == 0 && m->length == 4 && p[0] == 1 && (p[1] & ~0x02) == 0 &&
                   p[2] == 0 && p[3] == 0
               ? 1
               : 0;
}

uint8_t tolm_overview_topology_request_capabilities(const TolmControlMessage* m) {
    return tolm_overview_is_topology_request(m) ? m->payload[1] : 0;
}

int tolm_overview_topology_valid(const TolmOverviewTopology* t) {
    if (t == nullptr || t->id == 0 || (t->flags != 0 && t->flags != 1 && t->flags != 3)) return 0;
    for (uint16_t i = 0; i < t->count; ++i) {
        const TolmOverviewDisplay& d = t->displays[i];
        if (d.identity == 0 || !in_u16(d.width) || !in_u16(d.height) || !in_u16(d.desktop_width) ||
            !in_u16(d.desktop_height) || int64_t(d.desktop_x) + d.desktop_width > kTwo31 ||
            int64_t(d.desktop_y) + d.desktop_height > kTwo31 || d.source_x != 0 ||
            d.source_y != 0 || d.source_width != d.width || d.source_height != d.height ||
            d.first_state > 1 || d.second_state > 1 || d.display_flag > 1 || d.rotation % 90 != 0 ||
            d.rotation > 270 || d.refresh_rate > 1000) {
            return 0;
        }
        for (uint16_t j = 0; j < i; ++j) {
            if (t->displays[j].identity == d.identity || t->displays[j].index == d.index) return 0;
        }
    }
    return 1;
}

int tolm_overview_encode_topology(const TolmOverviewTopology* t, uint8_t* out, uint64_t capacity,
                                  uint64_t* needed) {
    if (needed == nullptr) return TOLM_ERR_INVALID;
    *needed = 0;
    if (!tolm_overview_topology_valid(t)) return TOLM_ERR_INVALID;
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_OVERVIEW_TOPOLOGY_SS,
                                       16 + 40 * uint64_t(t->count), out, capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    std::memcpy(p, kTopologyTag, 4);
    p[4] = 1;
    p[5] = t->count;
    p[6] = t->flags;
    put_u64be(p + 8, t->id);
    for (uint16_t i = 0; i < t->count; ++i) {
        const TolmOverviewDisplay& d = t->displays[i];
        uint8_t* w = p + 16 + 40 * i;
        put_u64be(w, d.identity);
        w[8] = d.index;
        w[9] = uint8_t(d.display_flag | (d.second_state << 1));
        put_u32be(w + 12, d.width);
        put_u32be(w + 16, d.height);
        put_u32be(w + 20, uint32_t(d.desktop_x));
        put_u32be(w + 24, uint32_t(d.desktop_y));
        put_u32be(w + 28, d.desktop_width);
        put_u32be(w + 32, d.desktop_height);
        put_u16be(w + 36, d.rotation);
        put_u16be(w + 38, d.refresh_rate);
    }
    return TOLM_OK;
}

int tolm_overview_decode_topology(const TolmControlMessage* m, TolmOverviewTopology* t) {
    if (t == nullptr) return TOLM_ERR_INVALID;
    std::memset(t, 0, sizeof *t);
    const uint8_t* p = payload_of(m, TOLM_CONTROL_OVERVIEW_TOPOLOGY_SS);
    if (p == nullptr || m->aux != 0 || m->length < 16 || std::memcmp(p, kTopologyTag, 4) != 0 ||
        p[4] != 1 || p[6] > 3 || p[7] != 0 || m->length != 16 + 40 * uint64_t(p[5])) {
        return TOLM_ERR_INVALID;
    }
    t->count = p[5];
    t->flags = p[6];
    t->id = get_u64be(p + 8);
    for (uint16_t i = 0; i < t->count; ++i) {
        const uint8_t* r = p + 16 + 40 * i;
        if (r[9] > 3 || r[10] != 0 || r[11] != 0) {
            std::memset(t, 0, sizeof *t);
            return TOLM_ERR_INVALID;
        }
        TolmOverviewDisplay& d = t->displays[i];
        d.identity = get_u64be(r);
        d.index = r[8];
        d.display_flag = r[9] & 1;
        d.second_state = (r[9] >> 1) & 1;
        d.width = d.source_width = get_u32be(r + 12);
        d.height = d.source_height = get_u32be(r + 16);
        d.desktop_x = int32_t(get_u32be(r + 20));
        d.desktop_y = int32_t(get_u32be(r + 24));
        d.desktop_width = get_u32be(r + 28);
        d.desktop_height = get_u32be(r + 32);
        d.rotation = get_u16be(r + 36);
        d.refresh_rate = get_u16be(r + 38);
    }
    if (!tolm_overview_topology_valid(t)) {
        std::memset(t, 0, sizeof *t);
        return TOLM_ERR_INVALID;
    }
    return TOLM_OK;
}

int tolm_overview_compose_request_valid(const TolmOverviewComposeRequest* r) {
    if (r == nullptr || r->request_id == 0 || r->mode > 3) return 0;
    if ((r->mode == 2) != (r->stream != 0)) return 0;
    if (r->mode == 1) return r->fps >= 1 && r->fps <= 240 && composable(r->layout, true) ? 1 : 0;
    return r->fps == 0 ? 1 : 0;
}

int tolm_overview_encode_compose_request(const TolmOverviewComposeRequest* r, uint8_t* out,
                                         uint64_t capacity, uint64_t* needed) {
    if (needed == nullptr) return TOLM_ERR_INVALID;
    *needed = 0;
    if (!tolm_overview_compose_request_valid(r)) return TOLM_ERR_INVALID;
    const uint64_t extra = r->mode == 1 ? layout_bytes(r->layout) : 0;
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_OVERVIEW_COMPOSE_REQUEST_CS, 32 + extra, out,
                                       capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    std::memcpy(p, kRequestTag, 4);
    p[4] = 1;
    p[5] = r->mode;
    put_u64be(p + 8, r->request_id);
    put_u64be(p + 16, r->stream);
    put_u16be(p + 24, r->fps);
    if (r->mode == 1) write_layout(p + 32, r->layout);
    return TOLM_OK;
}

int tolm_overview_decode_compose_request(const TolmControlMessage* m,
                                         TolmOverviewComposeRequest* r) {
    if (r == nullptr) return TOLM_ERR_INVALID;
    std::memset(r, 0, sizeof *r);
    const uint8_t* p =
        compose_payload(m, TOLM_CONTROL_OVERVIEW_COMPOSE_REQUEST_CS, kRequestTag, false);
    if (p == nullptr) return TOLM_ERR_INVALID;
    TolmOverviewComposeRequest out{};
    out.mode = p[5];
    out.request_id = get_u64be(p + 8);
    out.stream = get_u64be(p + 16);
    out.fps = get_u16be(p + 24);
    if (out.mode == 1 ? !read_layout(p + 32, m->length - 32, &out.layout) : m->length != 32) {
        return TOLM_ERR_INVALID;
    }
    if (!tolm_overview_compose_request_valid(&out)) return TOLM_ERR_INVALID;
    *r = out;
    return TOLM_OK;
}

int tolm_overview_compose_reply_valid(const TolmOverviewComposeReply* r) {
    if (r == nullptr || r->request_id == 0 || r->status > 6) return 0;
    if (r->status == 1) {
        return r->stream_id != 0 && r->fps >= 1 && r->fps <= 240 && r->granted == 1 &&
                       composable(r->layout, false)
                   ? 1
                   : 0;
    }
    return r->stream_id == 0 && r->fps == 0 && r->granted == (r->status == 0 ? 1 : 0) ? 1 : 0;
}

int tolm_overview_encode_compose_reply(const TolmOverviewComposeReply* r, uint8_t* out,
                                       uint64_t capacity, uint64_t* needed) {
    if (needed == nullptr) return TOLM_ERR_INVALID;
    *needed = 0;
    if (!tolm_overview_compose_reply_valid(r)) return TOLM_ERR_INVALID;
    const uint64_t extra = r->status == 1 ? layout_bytes(r->layout) : 0;
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(TOLM_CONTROL_OVERVIEW_COMPOSE_REPLY_SS, 32 + extra, out,
                                       capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    std::memcpy(p, kReplyTag, 4);
    p[4] = 1;
    p[5] = r->status;
    put_u64be(p + 8, r->request_id);
    put_u64be(p + 16, r->stream_id);
    put_u16be(p + 24, r->fps);
    put_u16be(p + 26, r->granted);
    if (r->status == 1) write_layout(p + 32, r->layout);
    return TOLM_OK;
}

int tolm_overview_decode_compose_reply(const TolmControlMessage* m, TolmOverviewComposeReply* r) {
    if (r == nullptr) return TOLM_ERR_INVALID;
    std::memset(r, 0, sizeof *r);
    const uint8_t* p = compose_payload(m, TOLM_CONTROL_OVERVIEW_COMPOSE_REPLY_SS, kReplyTag, true);
    if (p == nullptr) return TOLM_ERR_INVALID;
    TolmOverviewComposeReply out{};
    out.status = p[5];
    out.request_id = get_u64be(p + 8);
    out.stream_id = get_u64be(p + 16);
    out.fps = get_u16be(p + 24);
    out.granted = get_u16be(p + 26);
    if (out.status == 1 ? !read_layout(p + 32, m->length - 32, &out.layout) : m->length != 32) {
        return TOLM_ERR_INVALID;
    }
    if (!tolm_overview_compose_reply_valid(&out)) return TOLM_ERR_INVALID;
    *r = out;
    return TOLM_OK;
}

int tolm_overview_encode_video_header(uint64_t first_id, uint64_t second_id, uint8_t slot,
                                      uint8_t* out, uint64_t capacity) {
    if (slot > 15 || first_id == 0 || second_id == 0 || out == nullptr ||
        capacity < TOLM_OVERVIEW_VIDEO_HEADER_SIZE) {
        return TOLM_ERR_INVALID;
    }
    std::memcpy(out, kVideoTag, 4);
    out[4] = 1;
    out[5] = slot;
    put_u16be(out + 6, uint16_t(TOLM_OVERVIEW_VIDEO_HEADER_SIZE));
    put_u64be(out + 8, first_id);
    put_u64be(out + 16, second_id);
    return TOLM_OK;
}

int tolm_overview_decode_video(const uint8_t* bytes, uint64_t length, TolmOverviewVideo* video) {
    if (bytes == nullptr || video == nullptr || length <= TOLM_OVERVIEW_VIDEO_HEADER_SIZE ||
        std::memcmp(bytes, kVideoTag, 4) != 0 || bytes[4] != 1 || bytes[5] > 15 ||
        get_u16be(bytes + 6) != TOLM_OVERVIEW_VIDEO_HEADER_SIZE) {
        return TOLM_ERR_INVALID;
    }
    const uint64_t first = get_u64be(bytes + 8);
    const uint64_t second = get_u64be(bytes + 16);
    if (first == 0 || second == 0) return TOLM_ERR_INVALID;
    *video = {first, second, bytes[5], bytes + TOLM_OVERVIEW_VIDEO_HEADER_SIZE,
              length - TOLM_OVERVIEW_VIDEO_HEADER_SIZE};
    return TOLM_OK;
}
