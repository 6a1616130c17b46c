// The per-type packet policy table: what each packet type may carry and where it travels.
// The header codec checks its rules against this table, so it depends on nothing else.
#pragma once

#include <cstdint>

struct TolmBudPacketTypePolicy {
    std::uint8_t type;
    std::uint8_t channel;
    std::uint8_t packet_class;
    std::uint8_t sequence_space;
    std::uint8_t default_signal;
    std::uint8_t priority;
    std::uint32_t deadline_us;
    std::uint32_t reliable_allowed;
    std::uint32_t fragmentation_allowed;
    std::uint32_t media_metadata_allowed;
    std::uint32_t auxiliary_allowed;
    std::uint32_t realtime;
    std::uint32_t droppable;
    std::uint32_t transport_control;
    std::uint32_t handshake;
    std::uint32_t needs_session;
    std::uint32_t close;
};

int tolm_bud_packet_type_policy(std::uint8_t type, TolmBudPacketTypePolicy* policy);
// The table row of `type`, or null for an unknown type.
const TolmBudPacketTypePolicy* tolm_bud_packet_type_row(std::uint8_t type);
int tolm_bud_packet_signal_allowed(std::uint8_t type, std::uint8_t signal);
int tolm_bud_packet_default_deadline_micros(std::uint8_t type, std::uint64_t timestamp,
                                            std::uint64_t* deadline);
