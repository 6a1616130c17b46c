// Upload arbitration. A client that uploads bulk data asks its host for the link; the
// host grants it only while no session of the host process is subscribed to video, and
// once a viewer subscribes it revokes the grant and holds every responder's video until
// the uploader has acknowledged (or its last grant has run out).

#include "transport/session/session_upload.h"

#include <cstring>
#include <mutex>

#include "transport/packet/packet_header.h"
#include "transport/session/session_state.h"

namespace tolm::bud {
namespace {

constexpr uint64_t kUploadActiveUs = 1250000;
constexpr uint64_t kHoldUs = 1250000;
constexpr uint64_t kRequestLifeUs = 1000000;
constexpr uint64_t kGrantRenewUs = 250000;
constexpr uint64_t kRevokeEveryUs = 30000;
constexpr uint64_t kGenerationMax = ~uint64_t{0};
constexpr char kMagic[4] = {'T', 'F', 'B', '1'};

// Process-wide state shared by every responder session.
struct Registry {
    std::mutex mu;
    uint64_t generation = 0;
    TolmBudSession* head = nullptr;
    uint64_t subscribed = 0;
    uint64_t hold_until_us = 0;

    void advance() {
        if (generation != kGenerationMax) ++generation;
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

void put_be64(uint8_t* out, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

uint64_t get_be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// Sends an upload message in a keep-alive; state_mu held.
void send_upload(TolmBudSession* s, uint8_t kind, uint64_t generation, uint64_t request,
                 uint64_t* counter) {
    uint8_t message[kUploadMessageSize];
    encode_upload_message(kind, generation, request, message);
    if (send_sealed(s, TOLM_BUD_PACKET_KEEPALIVE, message, sizeof(message)) == 0) ++*counter;
}

bool free_of_video_locked(const Registry& r, const TolmBudSession* s) {
    return s->upload_registered && s->upload_unsubscribed && r.subscribed == 0;
}

void maintain_initiator(TolmBudSession* s, uint64_t now) {
    if (now >= s->upload_active_until_us || now < s->upload_next_request_us) return;
    if (s->upload_request_counter == kGenerationMax) {
        s->upload_request_counter = 0;
        return;
    }
    ++s->upload_request_counter;
    s->upload_request_expiry_us = now + kRequestLifeUs;
    s->upload_next_request_us = now + kRequestLifeUs;
    send_upload(s, kUploadRequest, 0, s->upload_request_counter, &s->counters.upload_requests_sent);
}

void maintain_responder(TolmBudSession* s, uint64_t now) {
    uint64_t generation = 0;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mu);
        if (!s->upload_registered || r.subscribed == 0 || now >= s->upload_hold_until_us ||
            s->upload_acked_generation >= r.generation) {
            return;
        }
        // A clock that went back sends again rather than waiting for it.
        if (s->upload_last_revoke_us != 0 && now >= s->upload_last_revoke_us &&
            now - s->upload_last_revoke_us < kRevokeEveryUs) {
            return;
        }
        s->upload_last_revoke_us = now;
        generation = r.generation;
    }
    send_upload(s, kUploadRevoke, generation, 0, &s->counters.upload_revokes_sent);
}

void initiator_message(TolmBudSession* s, uint8_t kind, uint64_t generation, uint64_t request,
                       uint64_t now) {
    if (kind == kUploadGrant) {
        ++s->counters.upload_grants_received;
        if (generation == 0 || generation < s->upload_known_generation ||
            request != s->upload_request_counter || now >= s->upload_request_expiry_us) {
            return;
        }
        s->upload_grant_until_us = s->upload_request_expiry_us;
        s->upload_known_generation = generation;
        s->upload_next_request_us = now + kGrantRenewUs;
    } else if (kind == kUploadRevoke) {
        ++s->counters.upload_revokes_received;
        if (generation == 0 || generation < s->upload_known_generation || request != 0) return;
        s->upload_known_generation = generation;
        s->upload_request_expiry_us = 0;
        s->upload_grant_until_us = 0;
        send_upload(s, kUploadAcknowledged, generation, 0, &s->counters.upload_acks_sent);
    }
}

void responder_message(TolmBudSession* s, uint8_t kind, uint64_t generation, uint64_t request,
                       uint64_t now) {
    Registry& r = registry();
    if (kind == kUploadRequest) {
        ++s->counters.upload_requests_received;
        if (request == 0) return;
        uint64_t granted = 0;
        {
            std::lock_guard<std::mutex> lock(r.mu);
            if (!free_of_video_locked(r, s) || r.generation == kGenerationMax) return;
            if (s->upload_hold_until_us < now + kHoldUs) s->upload_hold_until_us = now + kHoldUs;
            granted = r.generation;
        }
        if (granted != 0) {
            send_upload(s, kUploadGrant, granted, request, &s->counters.upload_grants_sent);
        }
    } else if (kind == kUploadAcknowledged) {
        ++s->counters.upload_acks_received;
        std::lock_guard<std::mutex> lock(r.mu);
        if (s->upload_registered && r.subscribed != 0 && generation == r.generation &&
            s->upload_acked_generation < generation) {
            s->upload_acked_generation = generation;
        }
    }
}

}  // namespace

uint64_t upload_now_us() {
    return now_us() / 1000 * 1000;
}

void encode_upload_message(uint8_t kind, uint64_t generation, uint64_t request, uint8_t* out) {
    std::memcpy(out, kMagic, 4);
    out[4] = kind;
    out[5] = out[6] = out[7] = 0;
    put_be64(out + 8, generation);
    put_be64(out + 16, request);
}

void upload_register(TolmBudSession* s) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    s->upload_next = r.head;
    r.head = s;
    s->upload_registered = true;
    s->upload_unsubscribed = false;
    ++r.subscribed;
    r.advance();
}

void upload_unregister(TolmBudSession* s) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!s->upload_registered) return;
    for (TolmBudSession** at = &r.head; *at != nullptr; at = &(*at)->upload_next) {
        if (*at == s) {
            *at = s->upload_next;
            break;
        }
    }
    s->upload_next = nullptr;
    s->upload_registered = false;
    // Its uploader may still be pushing data: other sessions' video waits as long as
    // this session had promised the link.
    if (r.hold_until_us < s->upload_hold_until_us) r.hold_until_us = s->upload_hold_until_us;
    if (!s->upload_unsubscribed && r.subscribed > 0) --r.subscribed;
    r.advance();
}

void upload_resubscribe(TolmBudSession* s) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!s->upload_registered || !s->upload_unsubscribed) return;
    s->upload_unsubscribed = false;
    ++r.subscribed;
    r.advance();
}

void upload_clear_initiator(TolmBudSession* s) {
    s->upload_request_counter = 0;
    s->upload_request_expiry_us = 0;
    s->upload_grant_until_us = 0;
    s->upload_known_generation = 0;
    s->upload_next_request_us = 0;
    s->upload_active_until_us = 0;
}

void upload_note_bulk(TolmBudSession* s) {
    if (s->role != TOLM_BUD_ROLE_INITIATOR) return;
    const uint64_t now = upload_now_us();
    if (now != 0) s->upload_active_until_us = now + kUploadActiveUs;
}

void upload_maintain(TolmBudSession* s) {
    const uint64_t now = upload_now_us();
    if (now == 0) return;
    std::lock_guard<std::mutex> lock(s->state_mu);
    if (s->role == TOLM_BUD_ROLE_INITIATOR) {
        maintain_initiator(s, now);
    } else {
        maintain_responder(s, now);
    }
}

void handle_upload_message(TolmBudSession* s, const uint8_t* p, uint64_t len) {
    if (len != kUploadMessageSize || std::memcmp(p, kMagic, 4) != 0 || p[5] != 0 || p[6] != 0 ||
        p[7] != 0) {
        return;
    }
    const uint8_t kind = p[4];
    const bool initiator = s->role == TOLM_BUD_ROLE_INITIATOR;
    const bool for_us = initiator ? (kind == kUploadGrant || kind == kUploadRevoke)
                                  : (kind == kUploadRequest || kind == kUploadAcknowledged);
    const uint64_t now = upload_now_us();
    if (!for_us || now == 0) return;
    const uint64_t generation = get_be64(p + 8);
    const uint64_t request = get_be64(p + 16);
    std::lock_guard<std::mutex> lock(s->state_mu);
    if (initiator) {
        initiator_message(s, kind, generation, request, now);
    } else {
        responder_message(s, kind, generation, request, now);
    }
}

bool upload_lets_bulk_run(TolmBudSession* s) {
    if (s->role == TOLM_BUD_ROLE_INITIATOR) {
        return upload_now_us() < s->upload_grant_until_us;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    return free_of_video_locked(r, s);
}

bool upload_holds_video(TolmBudSession* s) {
    if (s->role != TOLM_BUD_ROLE_RESPONDER) return false;
    const uint64_t now = upload_now_us();
    if (now == 0) return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    if (now < r.hold_until_us) return true;
    for (const TolmBudSession* o = r.head; o != nullptr; o = o->upload_next) {
        if (now < o->upload_hold_until_us && o->upload_acked_generation < r.generation) {
            return true;
        }
    }
    return false;
}

}  // namespace tolm::bud

using namespace tolm::bud;

extern "C" {

int tolm_bud_session_set_video_subscription(TolmBudSession* s, int subscribed) {
    if (s == nullptr || subscribed < 0 || subscribed > 1) return -1;
    if (s->role == TOLM_BUD_ROLE_INITIATOR) return -6;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!s->upload_registered) return -6;
    const bool unsubscribe = subscribed == 0;
    if (s->upload_unsubscribed == unsubscribe) return 0;
    s->upload_unsubscribed = unsubscribe;
    if (unsubscribe) {
        if (r.subscribed > 0) --r.subscribed;
    } else {
        ++r.subscribed;
    }
    r.advance();
    return 0;
}

}  // extern "C"
