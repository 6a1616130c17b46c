// The clear-text header of every transport packet (14, 22, 30 or 32 bytes), the
// fragment block of large reliable messages, and the compact media form.
#pragma once

#include <cstdint>

enum TolmBudPacketType : std::uint8_t {
    TOLM_BUD_PACKET_VIDEO = 1,
    TOLM_BUD_PACKET_AUDIO = 2,
    TOLM_BUD_PACKET_INPUT_REALTIME = 3,
    TOLM_BUD_PACKET_INPUT_RELIABLE = 4,
    TOLM_BUD_PACKET_CONTROL = 5,
    TOLM_BUD_PACKET_BULK = 6,
    TOLM_BUD_PACKET_HANDSHAKE = 16,
    TOLM_BUD_PACKET_KEEPALIVE = 17,
    TOLM_BUD_PACKET_ACK = 18,
    TOLM_BUD_PACKET_REPAIR_REQUEST = 19,
    TOLM_BUD_PACKET_RESUME = 20,
    TOLM_BUD_PACKET_RESUME_REJECT = 21,
    TOLM_BUD_PACKET_SESSION_TICKET = 22,
    TOLM_BUD_PACKET_CLOSE = 23,
    TOLM_BUD_PACKET_FEEDBACK = 24,
    TOLM_BUD_PACKET_COALESCED = 25,
};

enum TolmBudPacketFlag : std::uint8_t {
    TOLM_BUD_FLAG_RELIABLE = 0x01,
    TOLM_BUD_FLAG_PRIORITY_MASK = 0x06,
    TOLM_BUD_FLAG_SEALED = 0x08,
    TOLM_BUD_FLAG_AUX = 0x10,
    TOLM_BUD_FLAG_FRAGMENT = 0x20,
    TOLM_BUD_FLAG_TIMESTAMP = 0x40,
    TOLM_BUD_FLAG_MEDIA = 0x80,
    TOLM_BUD_FLAG_COMPACT = 0xC0,
};

inline constexpr std::uint8_t TOLM_BUD_MEDIA_FLAG_PRESENT = 0x01;
inline constexpr std::uint8_t TOLM_BUD_MEDIA_FLAG_INPUT_SEQUENCE = 0x02;
inline constexpr std::uint32_t TOLM_BUD_HEADER_BASE = 14;
inline constexpr std::uint32_t TOLM_BUD_HEADER_FRAGMENT = 30;
inline constexpr std::uint8_t TOLM_BUD_COMPACT_FEATURES = 0x07;

struct TolmBudHeader {
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t sequence;
    std::uint64_t connection_id;
    std::uint64_t timestamp;
    std::uint64_t deadline;
    std::uint32_t input_sequence;
    std::uint32_t message_id;
    std::uint32_t fragment_offset;
    std::uint32_t total_length;
    std::uint16_t fragment_index;
    std::uint16_t fragment_count;
    std::uint8_t media_signal;
    std::uint8_t media_flags;
    std::uint32_t has_timestamp;
    std::uint32_t is_fragment;
    std::uint32_t has_media_metadata;
};

struct TolmBudFragmentPlan {
    std::uint32_t message_id;
    std::uint32_t fragment_count;
    std::uint32_t total_length;
    std::uint32_t bytes_per_fragment;
};

// One message at a time; owns its three buffers.
struct TolmBudFragmentReassembly {
    std::uint32_t message_id;
    std::uint32_t fragment_count;
    std::uint32_t total_length;
    std::uint32_t fragments_received;
    std::uint32_t bytes_received;
    std::uint8_t* buffer;
    std::uint8_t* byte_map;
    std::uint8_t* fragment_map;
    std::uint8_t active;
};

std::uint64_t bud_read_be64(const std::uint8_t* p);

std::uint32_t tolm_bud_header_encoded_size(std::uint8_t flags, int emit_timestamp);
int tolm_bud_header_encode(const TolmBudHeader* header, int emit_timestamp, std::uint8_t* out,
                           std::uint64_t capacity, std::uint32_t* header_len);
int tolm_bud_header_decode(const std::uint8_t* bytes, std::uint64_t len, TolmBudHeader* header,
                           std::uint32_t* header_len);
int tolm_bud_packet_encode(const TolmBudHeader* header, int emit_timestamp,
                           const std::uint8_t* payload, std::uint64_t payload_len,
                           std::uint8_t* out, std::uint64_t capacity, std::uint64_t* total_len);
int tolm_bud_packet_decode(const std::uint8_t* bytes, std::uint64_t len, TolmBudHeader* header,
                           const std::uint8_t** payload, std::uint64_t* payload_len);
int tolm_bud_packet_default_flags(std::uint8_t type, std::uint8_t requested, std::uint8_t* flags);
std::uint8_t tolm_bud_packet_priority_flag_bits(std::uint8_t priority);
// 1 when the header rules hold for the type and flags.
int tolm_bud_packet_flags_allowed(std::uint8_t type, std::uint8_t flags, int emit_timestamp);

int tolm_bud_fragment_validate_payload(const TolmBudHeader* header, std::uint64_t slice_len);
int tolm_bud_fragment_plan(std::uint64_t total_len, std::uint64_t datagram_size,
                           std::uint32_t message_id, TolmBudFragmentPlan* plan);
int tolm_bud_fragment_header_for_slice(const TolmBudFragmentPlan* plan, std::uint32_t index,
                                       std::uint8_t type, std::uint8_t requested_flags,
                                       std::uint32_t sequence, TolmBudHeader* header,
                                       std::uint64_t* slice_offset, std::uint64_t* slice_len);

void tolm_bud_fragment_reassembly_init(TolmBudFragmentReassembly* state);
void tolm_bud_fragment_reassembly_reset(TolmBudFragmentReassembly* state);
void tolm_bud_fragment_reassembly_destroy(TolmBudFragmentReassembly* state);
int tolm_bud_fragment_reassembly_add(TolmBudFragmentReassembly* state, const TolmBudHeader* header,
                                     const std::uint8_t* slice, std::uint64_t slice_len);
int tolm_bud_fragment_reassembly_complete(const TolmBudFragmentReassembly* state);
int tolm_bud_fragment_reassembly_payload(const TolmBudFragmentReassembly* state,
                                         const std::uint8_t** payload, std::uint64_t* len);

int tolm_bud_compact_cap_encode(std::uint8_t* out, std::uint64_t capacity);
int tolm_bud_compact_cap_decode(const std::uint8_t* bytes, std::uint64_t len);
int tolm_bud_compact_feature(std::uint8_t type);
int tolm_bud_compact_encode(std::uint8_t type, std::uint32_t input_sequence,
                            const std::uint8_t* payload, std::uint64_t len, std::uint8_t* out,
                            std::uint64_t capacity, std::uint64_t* compact_len);
int tolm_bud_compact_decode(std::uint8_t type, const std::uint8_t* compact, std::uint64_t len,
                            std::uint8_t* out, std::uint64_t capacity, std::uint64_t* full_len,
                            std::uint32_t* input_sequence);
