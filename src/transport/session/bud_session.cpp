#include "transport/session/bud_session.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "transport/packet/packet_header.h"
#include "transport/packet/packet_policy.h"
#include "transport/packet/reliability.h"
#include "transport/security/bud_ticket.h"
#include "transport/session/latest_input.h"
#include "transport/session/session_clock.h"
#include "transport/session/session_dispatch.h"
#include "transport/session/session_feedback.h"
#include "transport/session/session_receive_feedback.h"
#include "transport/session/session_state.h"
#include "transport/session/session_upload.h"

namespace tolm::bud {
namespace {

constexpr uint64_t kResumeTimeoutUs = 500000;
constexpr uint64_t kLateRetransmitWindowUs = 1800000;
constexpr uint64_t kControlProbeUs = 2000000;
constexpr uint8_t kHelloClient = 1;
constexpr uint8_t kHelloServer = 2;
constexpr uint8_t kHelloFinished = 3;
constexpr uint8_t kHelloResume = 4;

}  // namespace

uint64_t now_us() {
    return tolm_bud_socket_now_us() + clock_offset_us();
}

bool crypto_ready(TolmBudSession* s) {
    std::lock_guard<std::mutex> lock(s->crypto_mu);
    return s->crypto != nullptr && tolm_bud_crypto_is_ready(s->crypto);
}

bool crypto_early_ready(TolmBudSession* s) {
    std::lock_guard<std::mutex> lock(s->crypto_mu);
    return s->crypto != nullptr && tolm_bud_crypto_is_early_ready(s->crypto);
}

bool crypto_is_resume(TolmBudSession* s) {
    std::lock_guard<std::mutex> lock(s->crypto_mu);
    return s->crypto != nullptr && tolm_bud_crypto_is_resume(s->crypto);
}

bool current_endpoint(TolmBudSession* s, TolmBudEndpoint* out) {
    std::lock_guard<std::mutex> lock(s->path_mu);
    *out = s->endpoint;
    return s->has_endpoint;
}

void set_endpoint(TolmBudSession* s, const TolmBudEndpoint& e) {
    std::lock_guard<std::mutex> lock(s->path_mu);
    s->endpoint = e;
    s->has_endpoint = true;
}

uint32_t next_sequence(TolmBudSession* s, uint8_t type) {
    TolmBudPacketTypePolicy policy{};
    if (tolm_bud_packet_type_policy(type, &policy) != 0 || policy.sequence_space > 8) return 0;
    return ++s->sequence[policy.sequence_space];
}

uint64_t wire_size(TolmBudSession* s, uint64_t len) {
    TolmBudEndpoint to{};
    current_endpoint(s, &to);
    return len + (to.family == TOLM_BUD_FAMILY_IPV6 ? 48 : 28);
}

void charge_wire(TolmBudSession* s, uint64_t len) {
    const uint64_t wire = wire_size(s, len);
    const uint64_t now = now_us();
    {
        std::lock_guard<std::mutex> lock(s->pacer_mu);
        tolm_bud_wire_pacer_charge(&s->video_pacer, wire, now);
        if (s->bulk_free) tolm_bud_wire_pacer_charge(&s->saved_pacer, wire, now);
    }
    __atomic_add_fetch(&s->counters.wire_bytes, wire, __ATOMIC_RELAXED);
}

int send_to(TolmBudSession* s, const TolmBudEndpoint& to, const uint8_t* data, uint64_t len) {
    const int rc = tolm_bud_socket_send(s->socket, &to, data, len);
    if (rc == 0) {
        __atomic_add_fetch(&s->counters.bytes_sent, len, __ATOMIC_RELAXED);
        charge_wire(s, len);
    }
    return rc;
}

int send_raw_now(TolmBudSession* s, const uint8_t* data, uint64_t len) {
    TolmBudEndpoint to{};
    if (!current_endpoint(s, &to)) return -1;
    if (data[0] == TOLM_BUD_PACKET_VIDEO && upload_holds_video(s)) {
        __atomic_add_fetch(&s->counters.video_upload_holds, 1, __ATOMIC_RELAXED);
        return -4;
    }
    TolmBudLinkReservation reservation{};
    const uint64_t wire = wire_size(s, len);
    {
        // Sessions sharing a link take their turn from its pacer; only bulk may be
        // refused, the rest is reserved even when it leaves the pacer in debt.
        std::lock_guard<std::mutex> lock(s->pacer_mu);
        if (s->link_seat != nullptr &&
            tolm_bud_link_budget_reserve(s->link_seat, &wire, 1, data[0] != TOLM_BUD_PACKET_BULK,
                                         now_us(), &reservation) == 0) {
            return -4;
        }
    }
    const int rc = send_to(s, to, data, len);
    if (reservation.link != nullptr) {
        std::lock_guard<std::mutex> lock(s->pacer_mu);
        tolm_bud_link_budget_finish(&reservation, rc == 0 ? wire : 0, now_us());
    }
    return rc;
}

int send_raw(TolmBudSession* s, const uint8_t* data, uint64_t len) {
    return coalesce_or_send(s, data, len);
}

uint64_t seal_into(TolmBudSession* s, const TolmBudHeader& h, const uint8_t* payload, uint64_t len,
                   bool early, uint8_t* out) {
    uint32_t hlen = 0;
    if (tolm_bud_header_encode(&h, 0, out, kMaxDatagram, &hlen) != 0) return 0;
    if (hlen + len + TOLM_BUD_SEAL_OVERHEAD > kMaxDatagram) return 0;
    uint64_t sealed = 0;
    std::lock_guard<std::mutex> lock(s->crypto_mu);
    if (s->crypto == nullptr) return 0;
    const int rc = early ? tolm_bud_crypto_seal_early(s->crypto, out, hlen, payload, len,
                                                      out + hlen, kMaxDatagram - hlen, &sealed)
                         : tolm_bud_crypto_seal(s->crypto, out, hlen, payload, len, out + hlen,
                                                kMaxDatagram - hlen, &sealed);
    return rc == 0 ? hlen + sealed : 0;
}

int send_sealed(TolmBudSession* s, uint8_t type, const uint8_t* payload, uint64_t len, bool early) {
    TolmBudHeader h{};
    h.type = type;
    if (tolm_bud_packet_default_flags(type, TOLM_BUD_FLAG_SEALED, &h.flags) != 0) return -5;
    if (TOLM_BUD_HEADER_BASE + len + TOLM_BUD_SEAL_OVERHEAD > kMaxDatagram) return -3;
    h.sequence = next_sequence(s, type);
    h.connection_id = s->peer_id.load();
    uint8_t buf[kMaxDatagram];
    const uint64_t n = seal_into(s, h, payload, len, early, buf);
    if (n == 0) return -5;
    return send_raw(s, buf, n);
}

uint64_t seal_reliable_packet(TolmBudSession* s, const uint8_t* datagram, uint64_t len,
                              uint8_t* out) {
    TolmBudHeader h{};
    const uint8_t* payload = nullptr;
    uint64_t plen = 0;
    if (tolm_bud_packet_decode(datagram, len, &h, &payload, &plen) != 0) return 0;
    h.flags |= TOLM_BUD_FLAG_SEALED;
    h.connection_id = s->peer_id.load();
    return seal_into(s, h, payload, plen, false, out);
}

int fill_media_metadata(uint8_t type, const uint8_t* payload, uint64_t len, TolmBudHeader* h) {
    TolmBudPacketTypePolicy policy{};
    if (tolm_bud_packet_type_policy(type, &policy) != 0 || !policy.media_metadata_allowed) {
        return -1;
    }
    h->type = type;
    if (tolm_bud_packet_default_flags(type, TOLM_BUD_FLAG_MEDIA, &h->flags) != 0) return -1;
    h->flags |= TOLM_BUD_FLAG_MEDIA;
    h->timestamp = now_us();
    TolmVideoHeader vh{};
    const uint8_t* vp = nullptr;
    uint64_t vlen = 0;
    if (type == TOLM_BUD_PACKET_VIDEO &&
        tolm_video_decode_datagram(payload, len, &vh, &vp, &vlen) == 0 &&
        tolm_video_header_timestamp(&vh) != 0) {
        h->timestamp = tolm_video_header_timestamp(&vh);
    }
    uint64_t deadline = 0;
    if (tolm_bud_packet_default_deadline_micros(type, h->timestamp, &deadline) == 0) {
        h->deadline = deadline;
    }
    h->media_signal = policy.default_signal;
    if (type == TOLM_BUD_PACKET_INPUT_REALTIME || type == TOLM_BUD_PACKET_INPUT_RELIABLE) {
        h->media_signal = tolm_bud_input_signal(payload, len, policy.default_signal);
    }
    h->media_flags = TOLM_BUD_MEDIA_FLAG_PRESENT;
    h->has_media_metadata = 1;
    return 0;
}

}  // namespace tolm::bud

namespace {

using namespace tolm::bud;

uint64_t unix_now() {
    return static_cast<uint64_t>(std::time(nullptr));
}

// Resume hellos already accepted by this process, kept until their ticket expires,
// so that early data cannot be replayed into another session while the ticket lives.
class ResumeReplayGuard {
  public:
    static constexpr size_t kMaxEntries = 65536;
    // true when the pair is new and now recorded; false for a replay or when full.
    bool admit(const uint8_t pair[32], uint64_t expires_unix) {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t now = unix_now();
        for (auto it = seen_.begin(); it != seen_.end();) {
            it = it->second <= now ? seen_.erase(it) : std::next(it);
        }
        Key key;
        std::memcpy(key.bytes, pair, 32);
        if (seen_.count(key) != 0 || seen_.size() >= kMaxEntries) return false;
        seen_.emplace(key, expires_unix);
        return true;
    }

  private:
    struct Key {
        uint8_t bytes[32];
        bool operator<(const Key& o) const { return std::memcmp(bytes, o.bytes, 32) < 0; }
    };
    std::mutex mutex_;
    std::map<Key, uint64_t> seen_;
};

ResumeReplayGuard& replay_guard() {
    static ResumeReplayGuard guard;
    return guard;
}

}  // namespace

namespace {

using namespace tolm::bud;

void wipe_secrets(TolmBudSession* s) {
    OPENSSL_cleanse(&s->identity, sizeof(s->identity));
    OPENSSL_cleanse(s->pinned, sizeof(s->pinned));
    OPENSSL_cleanse(&s->binding, sizeof(s->binding));
    OPENSSL_cleanse(s->ticket_key, sizeof(s->ticket_key));
    OPENSSL_cleanse(s->resume_ticket_id, sizeof(s->resume_ticket_id));
    OPENSSL_cleanse(s->opening, sizeof(s->opening));
}

void destroy(TolmBudSession* s) {
    upload_unregister(s);
    destroy_video(s);
    if (s->link_seat != nullptr) tolm_bud_link_budget_leave(s->link_seat, now_us());
    for (auto*& r : s->rel) {
        tolm_bud_reliability_destroy(r);
        r = nullptr;
    }
    tolm_bud_crypto_destroy(s->crypto);
    tolm_bud_socket_close(s->socket);
    wipe_secrets(s);
    delete s;
}

// The reliability layer's only way to the wire: seal what it built and send it. Bulk
// data waits in the bulk send queue for its pacer; its acknowledgements go at once.
int reliability_intercept(void* user, const uint8_t* datagram, uint64_t len, int) {
    return intercept_reliable(static_cast<TolmBudSession*>(user), datagram, len);
}

uint64_t reliability_clock(void*, const TolmBudHeader*) {
    return now_us();
}

int make_reliability(TolmBudSession* s, TolmBudReliability* out[3]) {
    static const uint8_t types[3] = {TOLM_BUD_PACKET_INPUT_RELIABLE, TOLM_BUD_PACKET_CONTROL,
                                     TOLM_BUD_PACKET_BULK};
    for (int i = 0; i < 3; ++i) {
        TolmBudReliabilityConfig c{};
        c.packet_type = types[i];
        c.window_slots = i == kRelBulk ? 1024 : 256;
        c.initial_timeout_us = 100000;
        c.min_timeout_us = 5000;
        c.max_timeout_us = i == kRelBulk ? 5000000 : 1000000;
        c.ack_every = 8;
        c.ack_delay_us = 5000;
        c.max_payload = kMaxReliablePayload;
        c.tail_probe_interval_us = 200000;
        c.dup_ack_threshold = 3;
        c.send = reliability_intercept;
        c.clock = reliability_clock;
        c.user = s;
        c.deferred = i == kRelBulk ? 1 : 0;
        if (tolm_bud_reliability_create(&c, &out[i]) != 0) {
            for (int j = 0; j < i; ++j) tolm_bud_reliability_destroy(out[j]);
            return -2;
        }
    }
    return 0;
}

int new_routing_id(uint64_t* out) {
    for (int i = 0; i < 4; ++i) {
        uint64_t v = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof(v)) != 1) return -5;
        if (v != 0) {
            *out = v;
            return 0;
        }
    }
    return -5;
}

// A full-handshake context for this session's role, with its binding.
int make_full_context(TolmBudSession* s, TolmBudCrypto** out) {
    const bool initiator = s->role == TOLM_BUD_ROLE_INITIATOR;
    int rc =
        tolm_bud_crypto_create(s->role, s->has_identity ? &s->identity : nullptr,
                               initiator && s->has_pinned ? s->pinned_fingerprint : nullptr, out);
    if (rc != 0) return rc;
    if (s->has_binding) {
        rc = tolm_bud_crypto_set_session_binding(*out, &s->binding);
        if (rc != 0) {
            tolm_bud_crypto_destroy(*out);
            *out = nullptr;
        }
    }
    return rc;
}

uint8_t payload_kind(const uint8_t* p, uint64_t len) {
    if (len < 8 || std::memcmp(p, "TBUD", 4) != 0 || p[4] != 0 || p[5] != 14) return 0;
    return p[6];
}

bool is_full_client_hello(const TolmBudSession* s, const uint8_t* p, uint64_t len) {
    return payload_kind(p, len) == kHelloClient && len == (s->has_binding ? 105u : 57u);
}

bool is_resume_hello(const TolmBudSession* s, const uint8_t* p, uint64_t len) {
    const uint64_t fixed = s->has_binding ? 91 : 43;
    if (payload_kind(p, len) != kHelloResume || len < fixed) return false;
    const uint64_t ticket = (uint64_t{p[8]} << 8) | p[9];
    return ticket >= 16 && ticket <= 74 && len == ticket + fixed;
}

bool is_opening(const TolmBudSession* s, uint8_t type, const uint8_t* p, uint64_t len) {
    return type == TOLM_BUD_PACKET_HANDSHAKE ? is_full_client_hello(s, p, len)
                                             : is_resume_hello(s, p, len);
}

void remember_opening(TolmBudSession* s, uint8_t type, const uint8_t* p, uint64_t len) {
    if (len == 0 || len > kOpeningMax) return;
    OPENSSL_cleanse(s->opening, sizeof(s->opening));
    std::memcpy(s->opening, p, len);
    s->opening_len = len;
    s->opening_type = type;
}

bool same_opening(const TolmBudSession* s, uint8_t type, const uint8_t* p, uint64_t len) {
    return s->opening_len != 0 && s->opening_type == type && s->opening_len == len &&
           CRYPTO_memcmp(s->opening, p, len) == 0;
}

// Sends the last flight again; the caller holds the receive mutex.
int resend_flight(TolmBudSession* s, const TolmBudEndpoint* to) {
    if (s->flight_len == 0) return -6;
    const int rc = to != nullptr ? send_to(s, *to, s->flight, s->flight_len)
                                 : send_raw(s, s->flight, s->flight_len);
    if (rc == 0) ++s->counters.handshake_sends;
    return rc;
}

void pump_handshake(TolmBudSession* s, int steps) {
    const uint64_t now = now_us();
    TolmBudEndpoint to{};
    const bool has_endpoint = current_endpoint(s, &to);
    for (int sent = 0; sent < steps && has_endpoint && !crypto_ready(s); ++sent) {
        uint8_t message[256];
        uint64_t mlen = 0;
        bool resume = false;
        {
            std::lock_guard<std::mutex> lock(s->crypto_mu);
            if (s->crypto == nullptr ||
                tolm_bud_crypto_handshake_produce(s->crypto, message, sizeof(message), &mlen) !=
                    0 ||
                mlen == 0) {
                break;
            }
            resume = tolm_bud_crypto_is_resume(s->crypto);
        }
        TolmBudHeader h{};
        h.type = resume ? TOLM_BUD_PACKET_RESUME : TOLM_BUD_PACKET_HANDSHAKE;
        h.sequence = next_sequence(s, h.type);
        h.connection_id = s->local_id.load();
        uint8_t packet[kFlightMax];
        uint64_t plen = 0;
        const int rc = tolm_bud_packet_encode(&h, 0, message, mlen, packet, sizeof(packet), &plen);
        OPENSSL_cleanse(message, sizeof(message));
        if (rc != 0) break;
        std::memcpy(s->flight, packet, plen);
        s->flight_len = plen;
        s->flight_sent_us = 0;
        s->retransmits = 0;
        if (send_to(s, to, packet, plen) != 0) break;
        s->flight_sent_us = now;
        ++s->counters.handshake_sends;
        s->late_count = 0;
        const bool finished = s->role == TOLM_BUD_ROLE_INITIATOR &&
                              payload_kind(packet + plen - mlen, mlen) == kHelloFinished;
        s->late_deadline_us = finished ? now + kLateRetransmitWindowUs : 0;
        if (s->role == TOLM_BUD_ROLE_INITIATOR && resume && mlen > 50 && s->resume_start_us == 0) {
            s->resume_start_us = now;
        }
    }
    if (!has_endpoint || s->flight_len == 0) return;
    if (!crypto_ready(s)) race_alternates(s, s->flight, s->flight_len);
    uint64_t interval = 0;
    const bool ready = crypto_ready(s);
    const uint8_t flight_kind =
        s->flight_len >= 21
            ? payload_kind(s->flight + TOLM_BUD_HEADER_BASE, s->flight_len - TOLM_BUD_HEADER_BASE)
            : 0;
    if (!ready) {
        interval = s->role == TOLM_BUD_ROLE_RESPONDER ? 400000
                   : s->retransmits <= 2              ? (50000ull << s->retransmits)
                                                      : 400000;
    } else if (s->role == TOLM_BUD_ROLE_INITIATOR && flight_kind == kHelloFinished &&
               s->late_deadline_us != 0 && now <= s->late_deadline_us && s->late_count <= 3) {
        interval = 400000;
    } else {
        return;
    }
    if (s->flight_sent_us != 0 && now >= s->flight_sent_us && now - s->flight_sent_us < interval) {
        return;
    }
    if (resend_flight(s, nullptr) != 0) return;
    s->flight_sent_us = now;
    ++s->counters.handshake_retransmissions;
    if (s->retransmits < 255) ++s->retransmits;
    if (ready && s->late_count < 255) ++s->late_count;
}

void fallback_to_full(TolmBudSession* s) {
    if (s->psk_dir != nullptr && s->has_pinned) {
        tolm_bud_psk_cache_delete_initiator(s->psk_dir, s->pinned_fingerprint);
    }
    s->resume_start_us = 0;
    s->has_resume_ticket_id = false;
    OPENSSL_cleanse(s->resume_ticket_id, sizeof(s->resume_ticket_id));
    TolmBudCrypto* fresh = nullptr;
    if (make_full_context(s, &fresh) != 0) fresh = nullptr;
    std::lock_guard<std::mutex> lock(s->crypto_mu);
    tolm_bud_crypto_destroy(s->crypto);
    s->crypto = fresh;
}

void check_resume_timeout(TolmBudSession* s) {
    if (s->role != TOLM_BUD_ROLE_INITIATOR || s->resume_start_us == 0) return;
    if (!crypto_is_resume(s) || crypto_ready(s)) return;
    if (now_us() - s->resume_start_us > kResumeTimeoutUs - 1) fallback_to_full(s);
}

// Responder: back to a fresh handshake for a new client on this session.
int reset_for_new_handshake(TolmBudSession* s) {
    if (s->role != TOLM_BUD_ROLE_RESPONDER) return -6;
    upload_resubscribe(s);
    uint64_t id = 0;
    if (new_routing_id(&id) != 0) return -5;
    TolmBudCrypto* fresh = nullptr;
    if (make_full_context(s, &fresh) != 0) return -5;
    TolmBudReliability* rel[3] = {};
    if (make_reliability(s, rel) != 0) {
        tolm_bud_crypto_destroy(fresh);
        return -2;
    }
    std::lock_guard<std::mutex> state(s->state_mu);
    {
        std::lock_guard<std::mutex> lock(s->crypto_mu);
        tolm_bud_crypto_destroy(s->crypto);
        s->crypto = fresh;
    }
    s->ready_noted = false;
    s->resumed = false;
    s->peer_caps = 0;
    s->has_resume_ticket_id = false;
    s->resume_start_us = 0;
    clear_lanes(s);
    clear_video(s);
    s->ready_us = 0;
    std::memset(s->sequence, 0, sizeof(s->sequence));
    s->control_probe_us = 0;
    OPENSSL_cleanse(s->flight, sizeof(s->flight));
    s->flight_len = 0;
    s->late_deadline_us = 0;
    s->late_count = 0;
    OPENSSL_cleanse(s->opening, sizeof(s->opening));
    s->opening_len = 0;
    s->closed = false;
    s->close_reason = 0;
    s->local_id = id;
    s->peer_id = 0;
    reset_arrival_order(s);
    for (int i = 0; i < 3; ++i) {
        tolm_bud_reliability_destroy(s->rel[i]);
        s->rel[i] = rel[i];
        s->has_held[i] = false;
        s->held[i].clear();
    }
    std::lock_guard<std::mutex> path(s->path_mu);
    s->has_endpoint = false;
    return 0;
}

void send_resume_reject(TolmBudSession* s, const uint8_t ticket_prefix[16]) {
    TolmBudHeader h{};
    h.type = TOLM_BUD_PACKET_RESUME_REJECT;
    h.sequence = next_sequence(s, h.type);
    h.connection_id = s->local_id.load();
    uint8_t packet[30];
    uint64_t plen = 0;
    if (tolm_bud_packet_encode(&h, 0, ticket_prefix, 16, packet, sizeof(packet), &plen) == 0) {
        send_raw(s, packet, plen);
    }
}

// A client hello on a session whose keys are ready: a live session is only
// restarted for a peer that proves it holds the session's binding key.
bool accept_new_client(TolmBudSession* s, uint8_t type, const uint8_t* p, uint64_t len) {
    if (!is_opening(s, type, p, len) || same_opening(s, type, p, len) || !s->has_binding ||
        tolm_bud_crypto_verify_session_binding_opening(p, len, &s->binding) != 0) {
        ++s->counters.handshake_dropped;
        return false;
    }
    return true;
}

void finish_handshake_packet(TolmBudSession* s, const TolmBudHeader& h, const uint8_t* p,
                             uint64_t len) {
    if (h.connection_id != 0) s->peer_id = h.connection_id;
    if (s->role == TOLM_BUD_ROLE_RESPONDER && is_opening(s, h.type, p, len)) {
        remember_opening(s, h.type, p, len);
    }
}

void handle_handshake(TolmBudSession* s, const TolmBudHeader& h, const uint8_t* p, uint64_t len) {
    if (s->role == TOLM_BUD_ROLE_RESPONDER && s->flight_len >= 21 &&
        payload_kind(s->flight + TOLM_BUD_HEADER_BASE, s->flight_len - TOLM_BUD_HEADER_BASE) ==
            kHelloServer &&
        payload_kind(p, len) == kHelloClient) {
        ++s->counters.handshake_dropped;
        return;
    }
    ++s->counters.handshake_received;
    {
        std::lock_guard<std::mutex> lock(s->crypto_mu);
        if (s->crypto == nullptr || tolm_bud_crypto_handshake_consume(s->crypto, p, len) != 0) {
            return;
        }
    }
    finish_handshake_packet(s, h, p, len);
}

int handle_resume(TolmBudSession* s, const TolmBudHeader& h, const uint8_t* p, uint64_t len) {
    ++s->counters.handshake_received;
    if (s->role == TOLM_BUD_ROLE_INITIATOR) {
        std::lock_guard<std::mutex> lock(s->crypto_mu);
        if (s->crypto == nullptr || !tolm_bud_crypto_is_resume(s->crypto)) return -6;
        if (tolm_bud_crypto_handshake_consume(s->crypto, p, len) != 0) return -1;
        finish_handshake_packet(s, h, p, len);
        return 0;
    }
    if (crypto_is_resume(s)) {
        std::lock_guard<std::mutex> lock(s->crypto_mu);
        return tolm_bud_crypto_handshake_consume(s->crypto, p, len) == 0 ? 0 : -1;
    }
    {
        std::lock_guard<std::mutex> lock(s->crypto_mu);
        if (s->crypto == nullptr || !tolm_bud_crypto_is_init(s->crypto)) return -6;
    }
    if (!is_resume_hello(s, p, len) || p[7] != 0) return -1;
    const uint64_t tlen = (uint64_t{p[8]} << 8) | p[9];
    const uint8_t* ticket = p + 10;
    uint8_t pair[32];
    std::memcpy(pair, ticket, 16);
    std::memcpy(pair + 16, ticket + tlen, 16);
    uint8_t psk[32];
    uint8_t cipher = 0;
    uint64_t issued = 0;
    uint32_t lifetime = 0;
    if (!s->issues_tickets || tolm_bud_ticket_open(s->ticket_key, ticket, tlen, unix_now(), &cipher,
                                                   &issued, &lifetime, psk) != 0) {
        OPENSSL_cleanse(psk, sizeof(psk));
        ++s->counters.resumption_refused;
        send_resume_reject(s, ticket);
        return -1;
    }
    // Checked after the ticket opens so that only genuine tickets take a place.
    if (!replay_guard().admit(pair, issued + lifetime)) {
        OPENSSL_cleanse(psk, sizeof(psk));
        ++s->counters.resumption_refused;
        return -1;
    }
    TolmBudCrypto* resumed = nullptr;
    int rc = tolm_bud_crypto_create_resume_responder(s->has_identity ? &s->identity : nullptr, psk,
                                                     ticket, tlen, &resumed);
    OPENSSL_cleanse(psk, sizeof(psk));
    if (rc == 0 && s->has_binding) rc = tolm_bud_crypto_set_session_binding(resumed, &s->binding);
    if (rc == 0) rc = tolm_bud_crypto_handshake_consume(resumed, p, len);
    if (rc != 0) {
        tolm_bud_crypto_destroy(resumed);
        TolmBudCrypto* full = nullptr;
        if (make_full_context(s, &full) != 0) full = nullptr;
        std::lock_guard<std::mutex> lock(s->crypto_mu);
        tolm_bud_crypto_destroy(s->crypto);
        s->crypto = full;
        return rc;
    }
    {
        std::lock_guard<std::mutex> lock(s->crypto_mu);
        tolm_bud_crypto_destroy(s->crypto);
        s->crypto = resumed;
    }
    std::memcpy(s->resume_ticket_id, ticket, 16);
    s->has_resume_ticket_id = true;
    finish_handshake_packet(s, h, p, len);
    return 0;
}

void handle_resume_reject(TolmBudSession* s, const uint8_t* p, uint64_t len) {
    if (s->role != TOLM_BUD_ROLE_INITIATOR || !crypto_is_resume(s) || crypto_ready(s)) return;
    if (len != 16 || !s->has_resume_ticket_id || CRYPTO_memcmp(p, s->resume_ticket_id, 16) != 0) {
        return;
    }
    fallback_to_full(s);
}

int open_sealed(TolmBudSession* s, const uint8_t* datagram, uint64_t hlen, const uint8_t* sealed,
                uint64_t slen, uint8_t* out, uint64_t cap, uint64_t* olen, bool early) {
    std::lock_guard<std::mutex> lock(s->crypto_mu);
    if (s->crypto == nullptr) return -6;
    const int rc =
        early ? tolm_bud_crypto_open_early(s->crypto, datagram, hlen, sealed, slen, out, cap, olen)
              : tolm_bud_crypto_open(s->crypto, datagram, hlen, sealed, slen, out, cap, olen);
    if (rc != 0) ++s->counters.open_failures;
    return rc;
}

void handle_ticket(TolmBudSession* s, const uint8_t* p, uint64_t len) {
    if (s->role != TOLM_BUD_ROLE_INITIATOR || s->psk_dir == nullptr || !s->has_pinned) return;
    if (len < 2 || len != ((uint64_t{p[0]} << 8) | p[1]) + 2 || len - 2 > 74 || len == 2) return;
    uint8_t psk[32];
    int rc;
    {
        std::lock_guard<std::mutex> lock(s->crypto_mu);
        rc = tolm_bud_crypto_export_resumption_psk(s->crypto, psk);
    }
    if (rc == 0) {
        tolm_bud_psk_cache_save_initiator_ticket(s->psk_dir, s->pinned_fingerprint, p + 2, len - 2,
                                                 psk);
    }
    OPENSSL_cleanse(psk, sizeof(psk));
}

void emit_ticket(TolmBudSession* s) {
    uint8_t psk[32];
    int cipher;
    {
        std::lock_guard<std::mutex> lock(s->crypto_mu);
        if (tolm_bud_crypto_export_resumption_psk(s->crypto, psk) != 0) return;
        cipher = tolm_bud_crypto_negotiated_cipher(s->crypto);
    }
    uint8_t payload[2 + TOLM_BUD_TICKET_SIZE] = {0x00, TOLM_BUD_TICKET_SIZE};
    const int rc =
        cipher < 0 ? -1
                   : tolm_bud_ticket_seal(s->ticket_key, static_cast<uint8_t>(cipher), unix_now(),
                                          TOLM_BUD_TICKET_LIFETIME_S, psk, payload + 2);
    OPENSSL_cleanse(psk, sizeof(psk));
    if (rc == 0) {
        std::lock_guard<std::mutex> lock(s->state_mu);
        send_sealed(s, TOLM_BUD_PACKET_SESSION_TICKET, payload, sizeof(payload));
    }
    OPENSSL_cleanse(payload, sizeof(payload));
}

int keepalive_locked(TolmBudSession* s) {
    if (!crypto_ready(s)) return -6;
    uint8_t caps[8];
    tolm_bud_compact_cap_encode(caps, sizeof(caps));
    const int rc = send_sealed(s, TOLM_BUD_PACKET_KEEPALIVE, caps, sizeof(caps));
    if (rc != 0) return rc;
    const uint64_t now = now_us();
    if (s->control_probe_us == 0) {
        s->control_probe_us = now;
    } else if (now - s->control_probe_us >= kControlProbeUs) {
        TolmBudReliabilityStats st{};
        tolm_bud_reliability_stats(s->rel[kRelControl], &st);
        if (st.in_flight == 0) {
            tolm_bud_reliability_send(s->rel[kRelControl], nullptr, 0, nullptr);
            s->control_probe_us = now;
        }
    }
    return 0;
}

void deliver_data(TolmBudSession* s, const TolmBudHeader& h, const uint8_t* plain, uint64_t plen);
void handle_data_compact(TolmBudSession* s, const TolmBudHeader& h, const uint8_t* p, uint64_t len);

void handle_data(TolmBudSession* s, const TolmBudHeader& h, const uint8_t* datagram, uint64_t hlen,
                 const uint8_t* sealed, uint64_t slen, bool ready) {
    const bool compact = (h.flags & TOLM_BUD_FLAG_COMPACT) == TOLM_BUD_FLAG_COMPACT;
    // The compact form is never early data: the peer's capabilities are only known once
    // the keys are ready.
    if ((h.flags & TOLM_BUD_FLAG_SEALED) == 0 || (compact && !ready)) return;
    const bool reliable = h.type >= TOLM_BUD_PACKET_INPUT_RELIABLE;
    if (!ready) {
        // Early data: never reliable data, and never input, whose replay would act twice.
        if (reliable || h.type == TOLM_BUD_PACKET_INPUT_REALTIME) {
            if (h.type == TOLM_BUD_PACKET_INPUT_REALTIME) ++s->counters.early_input_refused;
            return;
        }
    }
    uint8_t plain[kMaxDatagram];
    uint64_t plen = 0;
    if (open_sealed(s, datagram, hlen, sealed, slen, plain, sizeof(plain), &plen, !ready) != 0) {
        return;
    }
    if (compact) {
        handle_data_compact(s, h, plain, plen);
        return;
    }
    deliver_data(s, h, plain, plen);
}

void deliver_data(TolmBudSession* s, const TolmBudHeader& h, const uint8_t* plain, uint64_t plen) {
    const bool reliable = h.type >= TOLM_BUD_PACKET_INPUT_RELIABLE;
    if (h.type == TOLM_BUD_PACKET_VIDEO) {
        handle_video_packet(s, h, plain, plen);
        return;
    }
    if (h.type == TOLM_BUD_PACKET_AUDIO) {
        {
            std::lock_guard<std::mutex> lock(s->state_mu);
            push_audio(s, plain, plen);
            observe_audio(s, h.sequence, plain, plen);
        }
        request_missing_audio(s);
        return;
    }
    std::lock_guard<std::mutex> lock(s->state_mu);
    if (reliable) {
        TolmBudHeader copy = h;
        copy.flags &= static_cast<uint8_t>(~TOLM_BUD_FLAG_SEALED);
        tolm_bud_reliability_on_packet(s->rel[h.type - TOLM_BUD_PACKET_INPUT_RELIABLE], &copy,
                                       plain, plen);
    } else if (h.type == TOLM_BUD_PACKET_INPUT_REALTIME) {
        push_realtime_input(s, h, plain, plen);
    }
}

void handle_data_compact(TolmBudSession* s, const TolmBudHeader& h, const uint8_t* p,
                         uint64_t len) {
    TolmBudHeader full = h;
    uint8_t expanded[kMaxDatagram];
    uint64_t n = 0;
    if (expand_compact(&full, p, len, expanded, sizeof(expanded), &n) != 0) return;
    deliver_data(s, full, expanded, n);
    OPENSSL_cleanse(expanded, n);
}

bool is_handshake_type(uint8_t type) {
    return type == TOLM_BUD_PACKET_HANDSHAKE || type == TOLM_BUD_PACKET_RESUME ||
           type == TOLM_BUD_PACKET_RESUME_REJECT;
}

// Endpoint admission for handshake packets; true when the packet may go on.
bool admit_handshake(TolmBudSession* s, const TolmBudEndpoint* from, const TolmBudHeader& h,
                     const uint8_t* p, uint64_t len) {
    TolmBudEndpoint primary{};
    const bool has = current_endpoint(s, &primary);
    if (s->role == TOLM_BUD_ROLE_INITIATOR) return admit_initiator_handshake(s, from);
    if (h.type == TOLM_BUD_PACKET_RESUME_REJECT) return false;
    if (same_opening(s, h.type, p, len)) {
        resend_flight(s, from);
        return false;
    }
    const bool ready = crypto_ready(s);
    const bool new_source = has && !tolm_bud_endpoint_equal(&primary, from);
    if (ready || (new_source && is_opening(s, h.type, p, len))) {
        if (ready && !accept_new_client(s, h.type, p, len)) return false;
        if (reset_for_new_handshake(s) != 0) return false;
        set_endpoint(s, *from);
        return true;
    }
    if (!has) {
        set_endpoint(s, *from);
        return true;
    }
    if (!new_source) return true;
    uint8_t matches = 0;
    {
        std::lock_guard<std::mutex> lock(s->crypto_mu);
        matches = s->crypto != nullptr && payload_kind(p, len) == kHelloFinished &&
                  tolm_bud_crypto_handshake_matches(s->crypto, p, len) == 1;
    }
    if (matches) set_endpoint(s, *from);
    return matches != 0;
}

void dispatch(TolmBudSession* s, const TolmBudEndpoint* from, const uint8_t* data, uint64_t len) {
    if (len == 0 || len > kMaxDatagram) return;
    TolmBudHeader h{};
    const uint8_t* payload = nullptr;
    uint64_t plen = 0;
    if (tolm_bud_packet_decode(data, len, &h, &payload, &plen) != 0) return;
    const uint64_t hlen = static_cast<uint64_t>(payload - data);
    if (is_handshake_type(h.type)) {
        if ((h.flags & TOLM_BUD_FLAG_SEALED) != 0 || !admit_handshake(s, from, h, payload, plen)) {
            return;
        }
        __atomic_add_fetch(&s->counters.bytes_received, len, __ATOMIC_RELAXED);
        if (h.type == TOLM_BUD_PACKET_HANDSHAKE) handle_handshake(s, h, payload, plen);
        if (h.type == TOLM_BUD_PACKET_RESUME) handle_resume(s, h, payload, plen);
        if (h.type == TOLM_BUD_PACKET_RESUME_REJECT) handle_resume_reject(s, payload, plen);
        return;
    }
    TolmBudEndpoint primary{};
    if (!current_endpoint(s, &primary)) return;
    if (!tolm_bud_endpoint_equal(&primary, from)) {
        // The peer's address changed (a NAT rebinding): follow it only for a packet
        // that opens with this session's keys.
        TolmBudReceivePathDecision path{};
        if (tolm_bud_packet_receive_path_decision(data, len, now_us(), &path) != 0 ||
            rebind_decision(s, from, data, path) != 1) {
            return;
        }
        if (h.type != TOLM_BUD_PACKET_INPUT_RELIABLE) {
            set_endpoint(s, *from);
            std::lock_guard<std::mutex> lock(s->state_mu);
            ++s->counters.rebinds;
            if (s->congestion != nullptr) tolm_bud_video_congestion_reset(s->congestion);
        }
    }
    {
        TolmBudReceivePathDecision path{};
        const uint64_t arrival = s->arrival_us != 0 ? s->arrival_us : now_us();
        if (tolm_bud_packet_receive_path_decision(data, len, arrival, &path) == 0 &&
            !receive_feedback(s, path)) {
            return;
        }
    }
    if (h.type == TOLM_BUD_PACKET_REPAIR_REQUEST && (h.flags & TOLM_BUD_FLAG_SEALED) == 0 &&
        plen > 2 && !crypto_ready(s)) {
        __atomic_add_fetch(&s->counters.repair_requests_before_keys, 1, __ATOMIC_RELAXED);
        std::memcpy(s->early_repair_bytes, payload, sizeof(s->early_repair_bytes));
        return;
    }
    const bool is_data = h.type >= TOLM_BUD_PACKET_VIDEO && h.type <= TOLM_BUD_PACKET_BULK;
    // Early data carries no routing id (the client has not learned ours yet) and may
    // arrive after the resumption completed; it still opens only with the early key.
    const bool early = is_data && h.connection_id == 0 && crypto_early_ready(s);
    const bool ready = crypto_ready(s) && !early;
    if (ready) {
        if (h.connection_id == 0 || h.connection_id != s->local_id.load()) return;
    } else if (!is_data || !crypto_early_ready(s)) {
        return;
    }
    __atomic_add_fetch(&s->counters.bytes_received, len, __ATOMIC_RELAXED);
    if (is_data) {
        handle_data(s, h, data, hlen, payload, plen, ready);
        return;
    }
    if (h.type == TOLM_BUD_PACKET_COALESCED) {
        std::vector<std::vector<uint8_t>> inner;
        if (!ready || decode_coalesced(h, payload, plen, &inner) != 0) return;
        {
            std::lock_guard<std::mutex> lock(s->state_mu);
            ++s->counters.coalesced_received;
            s->counters.coalesced_inner_received += inner.size();
        }
        for (const auto& packet : inner) dispatch(s, from, packet.data(), packet.size());
        return;
    }
    if ((h.flags & TOLM_BUD_FLAG_SEALED) == 0) return;
    uint8_t plain[kMaxDatagram];
    uint64_t n = 0;
    if (open_sealed(s, data, hlen, payload, plen, plain, sizeof(plain), &n, false) != 0) return;
    switch (h.type) {
        case TOLM_BUD_PACKET_KEEPALIVE: {
            ++s->counters.keepalives_received;
            handle_upload_message(s, plain, n);
            const int caps = tolm_bud_compact_cap_decode(plain, n);
            if (caps > 0 && s->peer_caps.fetch_or(static_cast<uint32_t>(caps)) == 0) {
                std::lock_guard<std::mutex> lock(s->state_mu);
                keepalive_locked(s);
            }
            break;
        }
        case TOLM_BUD_PACKET_CLOSE: {
            std::lock_guard<std::mutex> lock(s->state_mu);
            if (!s->closed) {
                s->closed = true;
                s->close_reason = n > 0 ? plain[0] : 0;
            }
            break;
        }
        case TOLM_BUD_PACKET_ACK: {
            if (n == 0 || plain[0] < TOLM_BUD_PACKET_INPUT_RELIABLE ||
                plain[0] > TOLM_BUD_PACKET_BULK) {
                break;
            }
            std::lock_guard<std::mutex> lock(s->state_mu);
            if (tolm_bud_reliability_on_ack(s->rel[plain[0] - TOLM_BUD_PACKET_INPUT_RELIABLE],
                                            plain, n) == 0 &&
                plain[0] == TOLM_BUD_PACKET_BULK) {
                forget_acked_bulk(s, plain, n);
            }
            break;
        }
        case TOLM_BUD_PACKET_SESSION_TICKET:
            handle_ticket(s, plain, n);
            break;
        case TOLM_BUD_PACKET_REPAIR_REQUEST:
            handle_repair_request(s, plain, n);
            break;
        case TOLM_BUD_PACKET_FEEDBACK:
            handle_feedback_packet(s, plain, n);
            break;
        default:
            break;
    }
    OPENSSL_cleanse(plain, n);
}

void periodic(TolmBudSession* s) {
    if (!crypto_ready(s)) return;
    if (!s->ready_noted) {
        s->ready_noted = true;
        s->resumed = crypto_is_resume(s);
        {
            std::lock_guard<std::mutex> lock(s->state_mu);
            if (s->role == TOLM_BUD_ROLE_INITIATOR) upload_clear_initiator(s);
            s->ready_us = now_us();
            keepalive_locked(s);
        }
        if (s->role == TOLM_BUD_ROLE_RESPONDER && s->issues_tickets) emit_ticket(s);
    }
    upload_maintain(s);
    {
        std::lock_guard<std::mutex> lock(s->state_mu);
        for (auto* r : s->rel) {
            uint64_t wait = 0;
            tolm_bud_reliability_tick(r, &wait);
        }
    }
    drain_bulk(s);
    video_periodic(s);
    feedback_periodic(s);
    request_missing_audio(s);
    flush_coalesced(s);
}

int ingest(TolmBudSession* s, const TolmBudEndpoint* from, const uint8_t* data, uint64_t length,
           uint64_t arrival) {
    if (s == nullptr || from == nullptr || data == nullptr || length == 0) return -1;
    std::lock_guard<std::mutex> lock(s->recv_mu);
    s->arrival_us = arrival;
    if (!handle_stun(s, from, data, length)) dispatch(s, from, data, length);
    s->arrival_us = 0;
    pump_handshake(s, 4);
    return 0;
}

}  // namespace

extern "C" {

int tolm_bud_session_open(const TolmBudSessionOptions* o, TolmBudSession** out) {
    if (o == nullptr || out == nullptr) return -1;
    *out = nullptr;
    const bool initiator = o->role == TOLM_BUD_ROLE_INITIATOR;
    if (o->role != TOLM_BUD_ROLE_INITIATOR && o->role != TOLM_BUD_ROLE_RESPONDER) return -1;
    if (initiator && !tolm_bud_endpoint_is_valid(&o->remote)) return -1;
    if ((o->binding_id == nullptr) != (o->binding_key == nullptr)) return -1;
    const bool has_secondary = tolm_bud_endpoint_is_valid(&o->secondary) ||
                               o->secondary.port != 0 || o->secondary.ipv4 != 0;
    if ((has_secondary || o->alternate_count != 0) && !(initiator && o->binding_id != nullptr)) {
        return -1;
    }
    if ((has_secondary && !tolm_bud_endpoint_is_valid(&o->secondary)) ||
        (o->alternate_count != 0 && o->alternates == nullptr)) {
        return -1;
    }
    for (uint32_t i = 0; i < o->alternate_count; ++i) {
        if (!tolm_bud_endpoint_is_valid(&o->alternates[i])) return -1;
    }
    auto* s = new (std::nothrow) TolmBudSession();
    if (s == nullptr) return -2;
    uint64_t id = 0;
    if (new_routing_id(&id) != 0) {
        destroy(s);
        return -5;
    }
    s->local_id = id;
    s->role = o->role;
    if (o->identity != nullptr) {
        s->identity = *o->identity;
        s->has_identity = true;
    }
    if (o->pinned_peer_key != nullptr) {
        std::memcpy(s->pinned, o->pinned_peer_key, 32);
        tolm_bud_identity_fingerprint(s->pinned, s->pinned_fingerprint);
        s->has_pinned = true;
    }
    if (o->binding_id != nullptr) {
        std::memcpy(s->binding.binding_id, o->binding_id, 32);
        std::memcpy(s->binding.binding_key, o->binding_key, 32);
        s->has_binding = true;
    }
    s->psk_dir = o->psk_cache_dir;
    s->connection_index = o->connection_index;
    if (o->sender_budget_bytes != 0) {
        if (tolm_bud_packet_budget_window_reset(
                &s->budget, o->sender_budget_bytes, now_us(),
                o->sender_budget_window_us ? o->sender_budget_window_us : 1000000) != 0) {
            destroy(s);
            return -1;
        }
        s->budget_on = true;
    }
    int rc = 0;
    if (o->shared_socket != nullptr) {
        // Hold our own reference: a sender may still use this session after the
        // socket's owner has closed its handle.
        s->socket = tolm_bud_socket_retain(o->shared_socket);
    } else {
        rc = tolm_bud_socket_open_udp(o->bind_host, o->bind_port, &s->socket);
        if (rc != 0) {
            destroy(s);
            return rc;
        }
    }
    if (!initiator) {
        if (o->ticket_key != nullptr) {
            std::memcpy(s->ticket_key, o->ticket_key, 32);
            s->issues_tickets = true;
        }
    } else if (s->psk_dir != nullptr && s->has_pinned) {
        uint8_t ticket[256];
        uint64_t tlen = sizeof(ticket);
        uint8_t psk[32];
        if (tolm_bud_psk_cache_load_initiator_ticket(s->psk_dir, s->pinned_fingerprint, ticket,
                                                     &tlen, psk) == 0 &&
            tlen >= 16 &&
            tolm_bud_crypto_create_resume_initiator(s->has_identity ? &s->identity : nullptr,
                                                    s->pinned_fingerprint, psk, ticket, tlen,
                                                    &s->crypto) == 0) {
            std::memcpy(s->resume_ticket_id, ticket, 16);
            s->has_resume_ticket_id = true;
        }
        OPENSSL_cleanse(ticket, sizeof(ticket));
        OPENSSL_cleanse(psk, sizeof(psk));
    }
    if (s->crypto != nullptr && s->has_binding) {
        rc = tolm_bud_crypto_set_session_binding(s->crypto, &s->binding);
    } else if (s->crypto == nullptr) {
        rc = make_full_context(s, &s->crypto);
    }
    if (rc == 0) rc = make_reliability(s, s->rel);
    if (rc != 0) {
        destroy(s);
        return rc;
    }
    if (!initiator) upload_register(s);
    if (initiator) {
        s->endpoint = o->remote;
        s->has_endpoint = true;
        if (has_secondary) add_alternate(s, o->secondary, o->secondary_delay_ms);
        for (uint32_t i = 0; i < o->alternate_count && o->alternates != nullptr; ++i) {
            add_alternate(s, o->alternates[i],
                          o->alternate_delays_ms != nullptr ? o->alternate_delays_ms[i] : 0);
        }
    }
    *out = s;
    return 0;
}

TolmBudSession* tolm_bud_session_retain(TolmBudSession* s) {
    if (s != nullptr) s->refs.fetch_add(1);
    return s;
}

void tolm_bud_session_release(TolmBudSession* s) {
    if (s != nullptr && s->refs.fetch_sub(1) == 1) destroy(s);
}

void tolm_bud_session_close(TolmBudSession* s) {
    tolm_bud_session_release(s);
}

int tolm_bud_session_local_port(const TolmBudSession* s, uint16_t* port) {
    if (s == nullptr || port == nullptr) return -1;
    return tolm_bud_socket_local_port(s->socket, port);
}

TolmBudSocket* tolm_bud_session_socket(const TolmBudSession* s) {
    return s != nullptr ? s->socket : nullptr;
}

uint64_t tolm_bud_session_local_routing_connection_id(const TolmBudSession* s) {
    return s != nullptr ? s->local_id.load() : 0;
}

int tolm_bud_session_set_connection_index(TolmBudSession* s, uint32_t index) {
    if (s == nullptr || index == 0) return -1;
    s->connection_index = index;
    return 0;
}

int tolm_bud_session_update_sender_budget(TolmBudSession* s, uint32_t bytes, uint32_t window_us) {
    if (s == nullptr) return -1;
    std::lock_guard<std::mutex> lock(s->crypto_mu);
    if (bytes == 0) {
        s->budget_on = false;
        s->budget = TolmBudBudgetWindow{};
        return 0;
    }
    const int rc = tolm_bud_packet_budget_window_reset(&s->budget, bytes, now_us(),
                                                       window_us ? window_us : 1000000);
    if (rc == 0) s->budget_on = true;
    return rc;
}

int tolm_bud_session_poll(TolmBudSession* s) {
    if (s == nullptr) return -1;
    std::lock_guard<std::mutex> lock(s->recv_mu);
    check_resume_timeout(s);
    pump_handshake(s, 4);
    uint8_t buf[kMaxDatagram];
    for (int i = 0; i < 256; ++i) {
        TolmBudEndpoint from{};
        uint64_t n = 0;
        const int rc = tolm_bud_socket_recv(s->socket, &from, buf, sizeof(buf), &n);
        if (rc == -6) break;
        if (rc != 0) return rc;
        if (n == 0) continue;
        if (!handle_stun(s, &from, buf, n)) dispatch(s, &from, buf, n);
        pump_handshake(s, 4);
    }
    periodic(s);
    return 0;
}

int tolm_bud_session_tick(TolmBudSession* s) {
    if (s == nullptr) return -1;
    std::lock_guard<std::mutex> lock(s->recv_mu);
    check_resume_timeout(s);
    pump_handshake(s, 4);
    periodic(s);
    return 0;
}

int tolm_bud_session_ingest_datagram(TolmBudSession* s, const TolmBudEndpoint* from,
                                     const uint8_t* data, uint64_t length) {
    return ingest(s, from, data, length, 0);
}

int tolm_bud_session_ingest_datagram_at(TolmBudSession* s, const TolmBudEndpoint* from,
                                        const uint8_t* data, uint64_t length, uint64_t arrival_us) {
    return ingest(s, from, data, length, arrival_us);
}

int tolm_bud_session_process_datagram(TolmBudSession* s, const TolmBudEndpoint* from,
                                      const uint8_t* data, uint64_t length) {
    const int rc = ingest(s, from, data, length, 0);
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> lock(s->recv_mu);
    periodic(s);
    return 0;
}

uint32_t tolm_bud_session_wait_timeout_ms(TolmBudSession* s, uint32_t requested_ms) {
    if (s == nullptr || requested_ms == 0) return requested_ms;
    std::lock_guard<std::mutex> recv(s->recv_mu);
    std::lock_guard<std::mutex> state(s->state_mu);
    uint64_t us = uint64_t{requested_ms} * 1000;
    for (auto* r : s->rel) {
        const uint64_t next = tolm_bud_reliability_next_tick_micros(r);
        if (next != 0 && next < us) us = next;
    }
    if (!s->ready_noted && us > 10000) us = 10000;
    const uint64_t now = now_us();
    // Pending video wakes the driver when its next burst is due, or every 10 ms while the
    // channel waits for repair.
    if (!s->video_pending.empty()) {
        uint64_t due = 0;
        if (s->send_channel != nullptr && video_recovery_pressure(s, now) >= 100) {
            due = 10000;
        } else if (s->next_video_us > now) {
            due = s->next_video_us - now;
        }
        us = std::min(us, due);
    }
    if (!s->bulk_queue.empty() && us > 1000) us = 1000;
    // Parked video asks for its repair.
    if (s->recv_channel != nullptr && tolm_bud_video_channel_pending_count(s->recv_channel) != 0 &&
        us > 10000) {
        us = 10000;
    }
    // Batched packet feedback leaves within a millisecond; video acknowledgements keep
    // their cadence while acknowledged video flows.
    if (s->feedback_batch.count != 0 && us > 1000) us = 1000;
    const uint64_t compact_video = s->last_compact_video_us.load();
    if (((s->video_acks_on && s->send_channel != nullptr) ||
         (compact_video != 0 && now >= compact_video && now - compact_video < 500000)) &&
        us > 10000) {
        us = 10000;
    }
    // Coalesced packets leave when the oldest is a millisecond old.
    uint64_t age = 0;
    if (coalesce_age(s, now, &age)) us = std::min(us, age < 999 ? 1000 - age : uint64_t{1});
    return static_cast<uint32_t>((us + 999) / 1000);
}

int tolm_bud_session_send_keepalive(TolmBudSession* s) {
    if (s == nullptr) return -1;
    std::lock_guard<std::mutex> lock(s->state_mu);
    TolmBudEndpoint to{};
    if (!current_endpoint(s, &to)) return -6;
    return keepalive_locked(s);
}

int tolm_bud_session_send_close(TolmBudSession* s, uint8_t reason) {
    if (s == nullptr) return -1;
    std::lock_guard<std::mutex> lock(s->state_mu);
    TolmBudEndpoint to{};
    if (!crypto_ready(s) || !current_endpoint(s, &to)) return -6;
    if (!s->closed) {
        s->closed = true;
        s->close_reason = reason;
    }
    const uint8_t payload = s->close_reason;
    return send_sealed(s, TOLM_BUD_PACKET_CLOSE, &payload, 1);
}

int tolm_bud_session_is_ready(TolmBudSession* s) {
    return s != nullptr && crypto_ready(s);
}

int tolm_bud_session_is_early_ready(TolmBudSession* s) {
    return s != nullptr && crypto_early_ready(s);
}

int tolm_bud_session_negotiated_cipher(TolmBudSession* s) {
    if (s == nullptr) return 0;
    std::lock_guard<std::mutex> lock(s->crypto_mu);
    return s->crypto != nullptr ? tolm_bud_crypto_negotiated_cipher(s->crypto) : 0;
}

int tolm_bud_session_is_resumed(const TolmBudSession* s) {
    return s != nullptr && s->resumed;
}

int tolm_bud_session_is_peer_closed(TolmBudSession* s) {
    if (s == nullptr) return 0;
    std::lock_guard<std::mutex> lock(s->state_mu);
    return s->closed ? 1 : 0;
}

uint8_t tolm_bud_session_peer_close_reason(TolmBudSession* s) {
    if (s == nullptr) return 0;
    std::lock_guard<std::mutex> lock(s->state_mu);
    return s->closed ? s->close_reason : 0;
}

int tolm_bud_session_matches_session_binding(const TolmBudSession* s,
                                             const uint8_t binding_id[32]) {
    if (s == nullptr || binding_id == nullptr || !s->has_binding) return 0;
    return CRYPTO_memcmp(s->binding.binding_id, binding_id, 32) == 0 ? 1 : 0;
}

int tolm_bud_session_matches_handshake(TolmBudSession* s, const uint8_t* datagram,
                                       uint64_t length) {
    if (s == nullptr || datagram == nullptr) return 0;
    TolmBudHeader h{};
    const uint8_t* p = nullptr;
    uint64_t n = 0;
    if (tolm_bud_packet_decode(datagram, length, &h, &p, &n) != 0 || !is_handshake_type(h.type) ||
        (h.flags & TOLM_BUD_FLAG_SEALED) != 0) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(s->crypto_mu);
    return s->crypto != nullptr && tolm_bud_crypto_handshake_matches(s->crypto, p, n) == 1 ? 1 : 0;
}

int tolm_bud_session_counters(TolmBudSession* s, TolmBudSessionCounters* out) {
    if (s == nullptr || out == nullptr) return -1;
    std::lock_guard<std::mutex> lock(s->recv_mu);
    std::lock_guard<std::mutex> state(s->state_mu);
    *out = s->counters;
    return 0;
}

}  // extern "C"
