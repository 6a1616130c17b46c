// Transport packet headers, whole packets, fragments and the receive-side decisions built
// on a decoded header.
#include "fuzz_target.h"
#include "transport/packet/packet_feedback.h"
#include "transport/packet/packet_header.h"
#include "transport/packet/packet_policy.h"

namespace {

bool same(const TolmBudHeader& a, const TolmBudHeader& b) {
    return a.type == b.type && a.flags == b.flags && a.sequence == b.sequence &&
           a.connection_id == b.connection_id && a.timestamp == b.timestamp &&
           a.deadline == b.deadline && a.input_sequence == b.input_sequence &&
           a.message_id == b.message_id && a.fragment_offset == b.fragment_offset &&
           a.total_length == b.total_length && a.fragment_index == b.fragment_index &&
           a.fragment_count == b.fragment_count && a.media_signal == b.media_signal &&
           a.media_flags == b.media_flags && a.has_timestamp == b.has_timestamp &&
           a.is_fragment == b.is_fragment && a.has_media_metadata == b.has_media_metadata;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TolmBudHeader header;
    std::uint32_t header_len = 0;
    if (tolm_bud_header_decode(data, size, &header, &header_len) == 0) {
        TolmBudRoutingHint hint;
        tolm_bud_packet_routing_hint(&header, 1000, &hint);
        // A header we accept must encode again to one that decodes to the same fields.
        std::uint8_t again[64];
        std::uint32_t again_len = 0;
        TolmBudHeader back;
        if (tolm_bud_header_encode(&header, header.has_timestamp ? 1 : 0, again, sizeof again,
                                   &again_len) != 0 ||
            again_len != header_len ||
            tolm_bud_header_decode(again, again_len, &back, nullptr) != 0 || !same(header, back)) {
            __builtin_trap();
        }
    }
    const std::uint8_t* payload = nullptr;
    std::uint64_t payload_len = 0;
    if (tolm_bud_packet_decode(data, size, &header, &payload, &payload_len) == 0 &&
        header.is_fragment) {
        TolmBudFragmentReassembly state;
        tolm_bud_fragment_reassembly_init(&state);
        if (tolm_bud_fragment_reassembly_add(&state, &header, payload, payload_len) == 0 &&
            tolm_bud_fragment_reassembly_complete(&state) == 1) {
            const std::uint8_t* whole = nullptr;
            std::uint64_t whole_len = 0;
            tolm_bud_fragment_reassembly_payload(&state, &whole, &whole_len);
        }
        tolm_bud_fragment_reassembly_destroy(&state);
    }
    TolmBudReceivePathDecision path;
    if (tolm_bud_packet_receive_path_decision(data, size, 5000, &path) == 0) {
        TolmBudReceiveDispatchPlan dispatch;
        tolm_bud_packet_receive_dispatch_plan(&path, &dispatch);
        TolmBudReceiveFeedbackPlan feedback;
        tolm_bud_packet_receive_feedback_plan(&path, 1, &feedback);
        TolmBudPeerDispatchPlan peer;
        tolm_bud_packet_peer_dispatch_plan(&path, 1, &peer);
        TolmBudOrderState order{};
        TolmBudFeedbackEntry entry;
        tolm_bud_packet_feedback_from_receive_path_order_observation(&path, &order, 6000, 10,
                                                                     &entry);
        tolm_bud_packet_feedback_from_receive_path_stale_drop(&path, &entry);
    }
    return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seed_frames() {
    std::vector<std::vector<uint8_t>> seeds;
    const std::uint8_t body[] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto add = [&](std::uint8_t type, std::uint8_t flags, int emit_timestamp) {
        TolmBudHeader h{};
        h.type = type;
        h.flags = flags;
        h.sequence = 77;
        h.connection_id = 0x1122334455667788ull;
        h.timestamp = 1000;
        h.deadline = 9000;
        h.media_signal = type == 1 ? 1 : type == 5 ? 6 : 0;
        h.media_flags = 1;
        std::uint8_t out[256];
        std::uint64_t n = 0;
        if (tolm_bud_packet_encode(&h, emit_timestamp, body, sizeof body, out, sizeof out, &n) ==
            0) {
            seeds.emplace_back(out, out + n);
        }
    };
    add(1, 0x88, 0);  // sealed video with media metadata
    add(5, 0x09, 1);  // reliable sealed control with a timestamp
    add(16, 0x00, 0);
    add(24, 0x08, 0);
    add(2, 0xC0, 0);  // compact media form
    TolmBudFragmentPlan plan;
    if (tolm_bud_fragment_plan(3000, 1200, 5, &plan) == 0) {
        TolmBudHeader h;
        std::uint64_t offset = 0, len = 0;
        if (tolm_bud_fragment_header_for_slice(&plan, 1, 5, 0x29, 9, &h, &offset, &len) == 0) {
            std::vector<std::uint8_t> slice(len, 0x5A);
            std::vector<std::uint8_t> out(len + 128);
            std::uint64_t n = 0;
            if (tolm_bud_packet_encode(&h, 0, slice.data(), len, out.data(), out.size(), &n) == 0) {
                out.resize(n);
                seeds.push_back(out);
            }
        }
    }
    return seeds;
}
