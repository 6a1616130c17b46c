// The receiving video channel against a plain model of its rules: seeded random runs of
// full, compact, duplicate, conflicting, old and far-ahead packets, floors and a consumer
// that sometimes refuses. Every consumer call, result and parked count must match.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include "transport/video/video_channel.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using tolm::video::get_be;
using tolm::video::put_be;

constexpr std::uint32_t kSlots = TOLM_BUD_VIDEO_CHANNEL_SLOTS;
constexpr std::uint32_t kRing = TOLM_BUD_VIDEO_CHANNEL_DELIVERED;

bool before(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}

// One consumer call as seen by either side.
struct Call {
    TolmVideoHeader header;
    Bytes payload;
    bool accepted;
    bool operator==(const Call& o) const {
        return std::memcmp(header.bytes, o.header.bytes, sizeof header.bytes) == 0 &&
               payload == o.payload && accepted == o.accepted;
    }
};

// A consumer that refuses calls by a seeded draw; both sides get their own copy with the
// same seed, so as long as the calls line up, so do the refusals.
struct Consumer {
    std::mt19937 rng;
    unsigned refuse_percent;
    std::vector<Call> calls;
};

int consume(void* ctx, const TolmVideoHeader* h, const std::uint8_t* p, std::uint64_t len) {
    auto* c = static_cast<Consumer*>(ctx);
    const bool ok = c->rng() % 100 >= c->refuse_percent;
    c->calls.push_back({*h, Bytes(p, p + len), ok});
    return ok ? 0 : -1;
}

// The receive rules written as plainly as possible: a ring of remembered full headers, a
// parked store filled at its first free slot and retried in slot order after every
// delivery, a ring of delivered sequences, the highest delivered and a floor.
class Model {
  public:
    int receive(std::uint32_t seq, const Bytes& p, Consumer* consumer) {
        if (!framed(p)) return -1;
        if (p[0] & 0x80) {
            TolmVideoHeader h;
            std::memcpy(h.bytes, p.data() + 1, sizeof h.bytes);
            if (auto it = meta_at_.find(seq); it != meta_at_.end()) {
                if (std::memcmp(meta_[it->second]->header.bytes, h.bytes, sizeof h.bytes) != 0)
                    return -1;
            } else {
                if (meta_[cursor_]) meta_at_.erase(meta_[cursor_]->seq);
                meta_[cursor_] = Meta{seq, h};
                meta_at_[seq] = cursor_;
                cursor_ = (cursor_ + 1) % kSlots;
            }
        }
        const int rc = attempt(seq, p, consumer);
        if (rc == 0) {
            for (auto& q : parked_) {
                if (!q) continue;
                const int r = attempt(q->seq, q->bytes, consumer);
                if (r == 0 || r == -1) q.reset();
            }
            return 0;
        }
        if (rc != -6 && rc != -4) return rc;
        std::optional<Parked>* free_slot = nullptr;
        for (auto& q : parked_) {
            if (q && q->seq == seq) return q->bytes == p ? 0 : -1;
            if (!q && free_slot == nullptr) free_slot = &q;
        }
        if (free_slot == nullptr) return -4;
        *free_slot = Parked{seq, p};
        return 0;
    }

    int floor(std::uint32_t f) {
        if (f - floor_ == 0x80000000u) return -1;
        if (!before(floor_, f)) return 0;
        floor_ = f;
        for (auto& q : parked_)
            if (q && before(q->seq, f)) q.reset();
        return 0;
    }

    std::uint32_t parked() const {
        std::uint32_t n = 0;
        for (const auto& q : parked_) n += q ? 1 : 0;
        return n;
    }

    std::vector<std::uint32_t> missing(std::uint32_t capacity) const {
        std::vector<std::uint32_t> out;
        for (const auto& q : parked_) {
            if (out.size() >= capacity) break;
            if (!q) continue;
            const std::uint32_t need = reference(q->seq, q->bytes);
            if (meta_at_.count(need) == 0 && std::find(out.begin(), out.end(), need) == out.end())
                out.push_back(need);
        }
        return out;
    }

  private:
    struct Meta {
        std::uint32_t seq;
        TolmVideoHeader header;
    };
    struct Parked {
        std::uint32_t seq;
        Bytes bytes;
    };

    static bool framed(const Bytes& p) {
        std::uint32_t unused = 0;
        return tolm_bud_video_channel_metadata_sequence(0, p.data(), p.size(), &unused) == 0;
    }
    static std::uint32_t reference(std::uint32_t seq, const Bytes& p) {
        return (p[0] & 0x80) ? seq : seq - static_cast<std::uint32_t>(get_be(p.data() + 1, 2));
    }

    int attempt(std::uint32_t seq, const Bytes& p, Consumer* consumer) {
        const bool full = (p[0] & 0x80) != 0;
        const auto ref = meta_at_.find(reference(seq, p));
        if (before(seq, floor_)) return 0;
        if (highest_ && static_cast<std::int32_t>(*highest_ - seq) > 4095) return 0;
        if (ring_[seq % kRing] == seq) return 0;
        if (ref == meta_at_.end()) return -6;
        TolmVideoHeader h = meta_[ref->second]->header;
        if (!full) {
            const auto index = static_cast<std::uint16_t>(get_be(p.data() + 3, 2));
            const auto ref_index = static_cast<std::uint16_t>(get_be(h.bytes + 12, 2));
            if (index < ref_index) return -1;
            put_be(h.bytes, 4, get_be(h.bytes, 4) + (index - ref_index));
            put_be(h.bytes + 12, 2, index);
            h.bytes[17] = p[0] & 0x0F;
            if (tolm_bud_video_channel_validate_header(&h) != 0) return -1;
        }
        const std::size_t prefix = full ? 31 : 5;
        if (consume(consumer, &h, p.data() + prefix, p.size() - prefix) != 0) return -4;
        ring_[seq % kRing] = seq;
        if (!highest_ || before(*highest_, seq)) highest_ = seq;
        return 0;
    }

    std::vector<std::optional<Meta>> meta_ = std::vector<std::optional<Meta>>(kSlots);
    std::map<std::uint32_t, std::uint32_t> meta_at_;
    std::uint32_t cursor_ = 0;
    std::vector<std::optional<Parked>> parked_ = std::vector<std::optional<Parked>>(kSlots);
    std::vector<std::optional<std::uint32_t>> ring_ =
        std::vector<std::optional<std::uint32_t>>(kRing);
    std::optional<std::uint32_t> highest_;
    std::uint32_t floor_ = 0;
};

struct ChannelDeleter {
    void operator()(TolmBudVideoChannel* c) const { tolm_bud_video_channel_destroy(c); }
};

// Packet shapes for the runs.
Bytes full_packet(std::mt19937& rng, std::uint32_t frame) {
    TolmVideoHeader h{};
    const std::uint16_t count = static_cast<std::uint16_t>(1 + rng() % 40);
    const bool parity = rng() % 8 == 0;
    const std::uint8_t kind = static_cast<std::uint8_t>(parity ? 8 + rng() % 8 : rng() % 8);
    const std::uint16_t index = static_cast<std::uint16_t>(
        parity ? count + rng() % 4 : rng() % std::min<unsigned>(count, 4));
    put_be(h.bytes, 4, rng() % 1000);
    put_be(h.bytes + 4, 4, frame);
    put_be(h.bytes + 12, 2, index);
    put_be(h.bytes + 14, 2, count);
    h.bytes[16] = static_cast<std::uint8_t>(rng() % 2);
    h.bytes[17] = kind;
    Bytes p{static_cast<std::uint8_t>(0x80 | kind)};
    p.insert(p.end(), h.bytes, h.bytes + sizeof h.bytes);
    p.resize(p.size() + rng() % 12, static_cast<std::uint8_t>(rng()));
    return p;
}

Bytes compact_packet(std::mt19937& rng, std::uint16_t delta) {
    Bytes p(5 + rng() % 12, static_cast<std::uint8_t>(rng()));
    p[0] = static_cast<std::uint8_t>(rng() % 16);
    put_be(p.data() + 1, 2, delta);
    put_be(p.data() + 3, 2, rng() % 12);
    return p;
}

struct RunShape {
    unsigned seed;
    unsigned steps;
    std::uint32_t window;     // spread of sequences around the moving base
    unsigned orphan_percent;  // compact packets whose reference is never sent
    unsigned refuse_percent;
    unsigned jump_percent;  // moves of the base past the delivered ring and beyond
    unsigned floor_percent;
    std::uint32_t prefill;  // orphans parked first, around the start of the run
};

// Drives a channel and the model with the same steps and compares everything visible.
void run(const RunShape& shape) {
    std::mt19937 rng(shape.seed);
    std::unique_ptr<TolmBudVideoChannel, ChannelDeleter> channel(tolm_bud_video_channel_create());
    ASSERT_NE(channel, nullptr);
    Model model;
    Consumer real{std::mt19937(shape.seed * 7 + 1), shape.refuse_percent, {}};
    Consumer expect{std::mt19937(shape.seed * 7 + 1), shape.refuse_percent, {}};
    std::vector<std::pair<std::uint32_t, Bytes>> history;
    std::uint32_t base = rng() % 0x40000000u;  // clear of the initial floor
    for (std::uint32_t i = 0; i < shape.prefill; ++i) {
        const std::uint32_t seq = base - 2000 + i;
        const Bytes p = compact_packet(rng, static_cast<std::uint16_t>(40000 + rng() % 20000));
        ASSERT_EQ(tolm_bud_video_channel_receive(channel.get(), seq, p.data(), p.size(), nullptr,
                                                 consume, &real),
                  model.receive(seq, p, &expect));
    }
    ASSERT_EQ(tolm_bud_video_channel_pending_count(channel.get()), model.parked());
    for (unsigned step = 0; step < shape.steps; ++step) {
        if (rng() % 100 < shape.floor_percent) {
            const std::uint32_t f = base - shape.window + rng() % (2 * shape.window);
            ASSERT_EQ(tolm_bud_video_channel_receive_floor(channel.get(), f), model.floor(f));
            continue;
        }
        if (rng() % 100 < shape.jump_percent) {
            // Jumps: a little ahead, past the delivered ring, or most of the way round.
            const std::uint32_t jumps[] = {500, 4200, 0x7FFF0000u};
            base += jumps[rng() % 3];
        }
        const unsigned pick = rng() % 100;
        std::uint32_t seq = base + rng() % shape.window;
        Bytes p;
        if (pick < 20 && !history.empty()) {
            std::tie(seq, p) = history[rng() % history.size()];
            if (!p.empty() && rng() % 4 == 0) p.back() ^= 1;  // conflicting copy
        } else if (pick < 45) {
            p = full_packet(rng, seq / 8);
        } else if (rng() % 100 < shape.orphan_percent) {
            p = compact_packet(rng, static_cast<std::uint16_t>(40000 + rng() % 20000));
        } else {
            p = compact_packet(rng, static_cast<std::uint16_t>(rng() % 24));  // 0 is malformed
        }
        if (rng() % 16 == 0) p.resize(rng() % 6);  // truncated
        history.emplace_back(seq, p);
        if (history.size() > 512) history.erase(history.begin());
        if (rng() % 8 == 0) ++base;
        const int got = tolm_bud_video_channel_receive(channel.get(), seq, p.data(), p.size(),
                                                       nullptr, consume, &real);
        ASSERT_EQ(got, model.receive(seq, p, &expect)) << "step " << step;
        ASSERT_EQ(real.calls.size(), expect.calls.size()) << "step " << step;
        ASSERT_TRUE(real.calls.empty() || real.calls.back() == expect.calls.back())
            << "step " << step;
        ASSERT_EQ(tolm_bud_video_channel_pending_count(channel.get()), model.parked())
            << "step " << step;
        if (step % 97 == 0) {
            for (std::uint32_t capacity : {3u, kSlots}) {
                std::vector<std::uint32_t> list(capacity);
                list.resize(tolm_bud_video_channel_missing_metadata(channel.get(), nullptr,
                                                                    list.data(), capacity));
                ASSERT_EQ(list, model.missing(capacity)) << "step " << step;
            }
        }
    }
    EXPECT_TRUE(real.calls == expect.calls);
}

TEST(VideoChannelModel, RandomRunsMatchThePlainRules) {
    const RunShape shapes[] = {
        {1, 6000, 64, 5, 10, 1, 2, 0},        // dense, mostly resolvable
        {2, 6000, 300, 20, 25, 1, 1, 0},      // wider spread, more refusals
        {3, 4000, 5000, 40, 5, 3, 0, 0},      // far drops and jumps round the sequence space
        {4, 12000, 4096, 90, 10, 0, 0, 0},    // mostly orphans
        {5, 6000, 2000, 70, 30, 0, 0, 4100},  // full store, refused packets retried
        {6, 3000, 2000, 20, 10, 0, 1, 4100},  // full store drained by floors and far drops
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.seed);
        run(s);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
