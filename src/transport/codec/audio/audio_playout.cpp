#include "transport/codec/audio/audio_playout.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "transport/codec/bytes.h"
#include "transport/codec/wire.h"

namespace {

constexpr int kSlots = TOLM_AUDIO_QUEUE_SLOTS;
// The largest packet an audio datagram can carry; bigger claims are refused, not stored.
constexpr uint64_t kMaxShard = 65535;

bool behind(uint16_t a, uint16_t b) {
    return uint16_t(a - b) >= 0x8000;
}

int slot_of(const TolmAudioQueue* q, uint16_t first) {
    for (int i = 0; i < kSlots; ++i) {
        if (q->active[i] && q->first_sequence[i] == first) return i;
    }
    return -1;
}

void free_slot(TolmAudioQueue* q, int i) {
    tolm_fec_block_cleanup(&q->blocks[i]);
    q->active[i] = 0;
    q->rebuilt[i] = 0;
    q->shard_size[i] = 0;
    q->first_sequence[i] = 0;
    q->last_arrival[i] = 0;
    std::memset(q->packet_lengths[i], 0, sizeof q->packet_lengths[i]);
    std::memset(q->arrivals[i], 0, sizeof q->arrivals[i]);
}

int grow(TolmAudioQueue* q, int i, uint64_t size) {
    TolmFecBlock& b = q->blocks[i];
    const int total = b.data_count + b.parity_count;
    if (size > UINT64_MAX / uint64_t(total + 1)) return TOLM_ERR_SIZE;
    auto* storage = static_cast<uint8_t*>(std::calloc(total + 1, size));
    if (storage == nullptr) return TOLM_ERR_NOMEM;
    for (int s = 0; s < total; ++s) {
        std::memcpy(storage + s * size, b.shards[s], b.shard_size);
        b.shards[s] = storage + s * size;
    }
    std::free(b.storage);
    b.storage = storage;
    b.shard_size = size;
    q->shard_size[i] = size;
    return TOLM_OK;
}

// The slot of group `first`, opened (evicting the oldest group) or grown as needed.
int open_slot(TolmAudioQueue* q, uint16_t first, uint64_t size, uint64_t arrival, int* slot) {
    int i = slot_of(q, first);
    if (i < 0) {
        if (!q->active[0]) {
            i = 0;
        } else if (!q->active[1]) {
            i = 1;
        } else if (!q->active[2]) {
            i = 2;
        } else {
            i = uint16_t(q->first_sequence[1] - q->first_sequence[0]) > 0x8000 ? 1 : 0;
            if (uint16_t(q->first_sequence[2] - q->first_sequence[i]) > 0x8000) i = 2;
            free_slot(q, i);
        }
        const int rc =
            tolm_fec_block_init_storage_gfe_audio(&q->blocks[i], first, 4, 2, size, arrival);
        if (rc != TOLM_OK) {
            std::memset(&q->blocks[i], 0, sizeof q->blocks[i]);
            return rc;
        }
        q->active[i] = 1;
        q->rebuilt[i] = 0;
        q->first_sequence[i] = first;
        q->shard_size[i] = size;
        q->last_arrival[i] = arrival;
        std::memset(q->packet_lengths[i], 0, sizeof q->packet_lengths[i]);
        std::memset(q->arrivals[i], 0, sizeof q->arrivals[i]);
    } else if (q->shard_size[i] < size) {
        const int rc = grow(q, i, size);
        if (rc != TOLM_OK) return rc;
    }
    *slot = i;
    return TOLM_OK;
}

int rebuild(TolmAudioQueue* q, int i) {
    TolmFecBlock& b = q->blocks[i];
    uint8_t was_present[4];
    std::memcpy(was_present, b.present, 4);
    const int rc = tolm_fec_reconstruct(&b);
    if (rc != TOLM_OK) return rc;
    for (int k = 0; k < 4; ++k) {
        if (!was_present[k]) q->arrivals[i][k] = q->last_arrival[i];
    }
    q->rebuilt[i] = 1;
    return TOLM_OK;
}

bool needs_rebuild(const TolmAudioQueue* q, int i) {
    return q->active[i] && tolm_fec_block_recoverable(&q->blocks[i]) &&
           !tolm_fec_block_complete(&q->blocks[i]);
}

void release_played(TolmAudioQueue* q) {
    const uint16_t floor = q->next_sequence & uint16_t(~3u);
    for (int i = 0; i < kSlots; ++i) {
        if (q->active[i] && behind(q->first_sequence[i], floor)) free_slot(q, i);
    }
}

// A length announced by a parity packet is not believed beyond the bytes held.
uint64_t packet_length(const TolmAudioQueue* q, int i, int k) {
    const uint64_t recorded = q->packet_lengths[i][k];
    return recorded != 0 && recorded <= q->shard_size[i] ? recorded : q->shard_size[i];
}

int step(TolmAudioQueue* q, uint64_t now, uint32_t allowance, bool skip_late,
         TolmAudioPlayoutEvent* e) {
    std::memset(e, 0, sizeof *e);
    if (!q->started) return TOLM_OK;
    for (int i = 0; i < kSlots; ++i) {
        if (needs_rebuild(q, i)) {
            const int rc = rebuild(q, i);
            if (rc != TOLM_OK) return rc;
        }
    }
    const auto for_each_present = [q](auto&& visit) {
        for (int i = 0; i < kSlots; ++i) {
            if (!q->active[i]) continue;
            for (int k = 0; k < 4; ++k) {
                if (!q->blocks[i].present[k]) continue;
                const uint16_t seq = uint16_t(q->first_sequence[i] + k);
                const uint16_t d = uint16_t(seq - q->next_sequence);
                if (d < 0x8000) visit(i, k, seq, d);
            }
        }
    };
    if (skip_late) {
        int latest = -1;
        for_each_present([&](int i, int k, uint16_t, uint16_t d) {
            const uint64_t arrival = q->arrivals[i][k];
            if (now >= arrival && now - arrival >= q->playout_delay_us) {
                latest = std::max(latest, int(d));
            }
        });
        if (latest >= 0) {
            e->skipped = uint16_t(latest + 1);
            e->skip_flag = 1;
            q->next_sequence = uint16_t(q->next_sequence + latest + 1);
            q->primed = 1;
            q->conceal_count = 0;
            release_played(q);
        }
    }
    int slot = -1;
    int index = 0;
    uint16_t best = 0xFFFF;
    uint16_t sequence = 0;
    bool have_earliest = false;
    uint64_t earliest = 0;
    for_each_present([&](int i, int k, uint16_t seq, uint16_t d) {
        if (slot < 0 || d < best) {
            slot = i;
            index = k;
            best = d;
            sequence = seq;
        }
        if (d > 0 && (!have_earliest || q->arrivals[i][k] < earliest)) {
            earliest = q->arrivals[i][k];
            have_earliest = true;
        }
    });
    if (slot < 0) return TOLM_OK;
    if (best > 0) {
        if (q->primed && !e->skip_flag) {
            if (now < earliest || now - earliest < allowance) {
                e->waiting = 1;
                return TOLM_OK;
            }
            if (q->conceal_count + best <= 3) {
                e->kind = TOLM_AUDIO_PLAYOUT_CONCEAL;
                e->sequence = q->next_sequence;
                q->next_sequence = uint16_t(q->next_sequence + 1);
                ++q->conceal_count;
                release_played(q);
                return TOLM_OK;
            }
            e->skipped = best;
            e->skip_flag = 1;
        } else if (e->skip_flag) {
            e->skipped = uint16_t(e->skipped + best);
        }
    }
    const uint64_t length = packet_length(q, slot, index);
    if (length > TOLM_AUDIO_QUEUE_MAX_PACKET) return TOLM_ERR_SIZE;
    std::memcpy(q->output, q->blocks[slot].shards[index], length);
    e->kind = TOLM_AUDIO_PLAYOUT_PACKET;
    e->data = q->output;
    e->length = length;
    e->sequence = sequence;
    q->next_sequence = uint16_t(sequence + 1);
    q->primed = 1;
    q->conceal_count = 0;
    release_played(q);
    return TOLM_OK;
}

}  // namespace

int tolm_audio_queue_init(TolmAudioQueue* queue) {
    if (queue == nullptr) return TOLM_ERR_INVALID;
    std::memset(queue, 0, sizeof *queue);
    queue->playout_delay_us = TOLM_AUDIO_QUEUE_DEFAULT_DELAY_US;
    return TOLM_OK;
}

void tolm_audio_queue_cleanup(TolmAudioQueue* queue) {
    if (queue == nullptr) return;
    for (int i = 0; i < kSlots; ++i) {
        if (queue->active[i]) tolm_fec_block_cleanup(&queue->blocks[i]);
    }
    std::memset(queue, 0, sizeof *queue);
}

int tolm_audio_queue_set_playout_delay_us(TolmAudioQueue* queue, uint32_t delay_us) {
    if (queue == nullptr) return TOLM_ERR_INVALID;
    queue->playout_delay_us = std::clamp<uint32_t>(delay_us, 20000, 200000);
    return TOLM_OK;
}

uint32_t tolm_audio_queue_playout_delay_us(const TolmAudioQueue* queue) {
    return queue == nullptr ? 0 : queue->playout_delay_us;
}

int tolm_audio_queue_push_opus(TolmAudioQueue* q, uint16_t sequence, const uint8_t* packet,
                               uint64_t length, uint64_t arrival_us) {
    if (q == nullptr || packet == nullptr || length == 0) return TOLM_ERR_INVALID;
    if (length > kMaxShard) return TOLM_ERR_SIZE;
    const uint16_t first = sequence & uint16_t(~3u);
    if (q->primed && behind(sequence, q->next_sequence)) {
        // Keep a late packet only while it can still rebuild later packets of its group.
        if (behind(uint16_t(sequence | 3u), q->next_sequence) || slot_of(q, first) < 0) {
            return TOLM_OK;
        }
    }
    int i = 0;
    const int rc = open_slot(q, first, length, arrival_us, &i);
    if (rc != TOLM_OK) return rc;
    if (!q->started || (!q->primed && behind(sequence, q->next_sequence))) {
        q->next_sequence = sequence;
        q->started = 1;
    }
    const int k = sequence - first;
    if (q->blocks[i].present[k]) return TOLM_OK;
    const int put = tolm_fec_put_data(&q->blocks[i], sequence, packet, length);
    if (put != TOLM_OK) return put;
    q->packet_lengths[i][k] = length;
    q->arrivals[i][k] = arrival_us;
    q->last_arrival[i] = arrival_us;
    return TOLM_OK;
}

int tolm_audio_queue_push_fec_with_lengths(TolmAudioQueue* q, const uint8_t* fec_header,
                                           const uint16_t* lengths, const uint8_t* shard,
                                           uint64_t shard_length, uint64_t arrival_us) {
    if (q == nullptr || fec_header == nullptr || shard == nullptr || shard_length == 0 ||
        fec_header[0] > 1) {
        return TOLM_ERR_INVALID;
    }
    const uint16_t first = tolm::codec::get_u16be(fec_header + 2);
    if (first % 4 != 0) return TOLM_ERR_INVALID;
    if (shard_length > kMaxShard) return TOLM_ERR_SIZE;
    if (q->primed && behind(uint16_t(first + 3), q->next_sequence)) return TOLM_OK;
    int i = 0;
    const int rc = open_slot(q, first, shard_length, arrival_us, &i);
    if (rc != TOLM_OK) return rc;
    if (lengths != nullptr) {
        for (int k = 0; k < 4; ++k) {
            if (lengths[k] != 0) q->packet_lengths[i][k] = lengths[k];
        }
    }
    const uint8_t parity = fec_header[0];
    const bool was_present = q->blocks[i].present[4 + parity] != 0;
    const int put = tolm_fec_put_parity(&q->blocks[i], parity, shard, shard_length);
    if (put != TOLM_OK) return put;
    if (!was_present) q->last_arrival[i] = arrival_us;
    return TOLM_OK;
}

int tolm_audio_queue_push_fec(TolmAudioQueue* q, const uint8_t* fec_header, const uint8_t* shard,
                              uint64_t shard_length, uint64_t arrival_us) {
    return tolm_audio_queue_push_fec_with_lengths(q, fec_header, nullptr, shard, shard_length,
                                                  arrival_us);
}

int tolm_audio_queue_reconstruct(TolmAudioQueue* q) {
    if (q == nullptr) return TOLM_ERR_INVALID;
    for (int i = 0; i < kSlots; ++i) {
        if (needs_rebuild(q, i)) return rebuild(q, i);
    }
    return TOLM_ERR_INVALID;
}

const uint8_t* tolm_audio_queue_get_shard(TolmAudioQueue* q, uint16_t sequence, uint64_t* length) {
    if (length != nullptr) *length = 0;
    if (q == nullptr || length == nullptr) return nullptr;
    const int i = slot_of(q, sequence & uint16_t(~3u));
    const int k = sequence & 3;
    if (i < 0 || !q->blocks[i].present[k]) return nullptr;
    *length = packet_length(q, i, k);
    return q->blocks[i].shards[k];
}

int tolm_audio_queue_complete(const TolmAudioQueue* q) {
    if (q == nullptr) return 0;
    for (int i = 0; i < kSlots; ++i) {
        if (q->active[i] && tolm_fec_block_complete(&q->blocks[i])) return 1;
    }
    return 0;
}

int tolm_audio_queue_recoverable(const TolmAudioQueue* q) {
    if (q == nullptr) return 0;
    for (int i = 0; i < kSlots; ++i) {
        if (q->active[i] && tolm_fec_block_recoverable(&q->blocks[i])) return 1;
    }
    return 0;
}

int tolm_audio_queue_next_playout_event(TolmAudioQueue* q, uint64_t now_us,
                                        TolmAudioPlayoutEvent* event) {
    if (q == nullptr || event == nullptr) return TOLM_ERR_INVALID;
    return step(q, now_us, std::min<uint32_t>(q->playout_delay_us, 20000), true, event);
}

int tolm_audio_queue_next_playout(TolmAudioQueue* q, uint64_t now_us, const uint8_t** packet,
                                  uint64_t* length, uint16_t* sequence) {
    if (q == nullptr || packet == nullptr || length == nullptr || sequence == nullptr) {
        return TOLM_ERR_INVALID;
    }
    *packet = nullptr;
    *length = 0;
    for (int round = 0; round < 4; ++round) {
        TolmAudioPlayoutEvent event;
        const int rc = step(q, now_us, q->playout_delay_us, false, &event);
        if (rc != TOLM_OK) return rc;
        if (event.kind == TOLM_AUDIO_PLAYOUT_PACKET) {
            *packet = event.data;
            *length = event.length;
            *sequence = event.sequence;
            return TOLM_OK;
        }
        if (event.kind != TOLM_AUDIO_PLAYOUT_CONCEAL) return TOLM_OK;
    }
    return TOLM_OK;
}
