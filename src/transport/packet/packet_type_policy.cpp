#include "transport/packet/packet_type_policy.h"

#include <cstring>

namespace {

// Columns: type, channel, class, sequence space, default signal, priority, deadline (us),
// reliable, fragments, media metadata, auxiliary, realtime, droppable, transport control,
// handshake, needs session, close.
// clang-format off
constexpr TolmBudPacketTypePolicy kTypes[] = {
    {1, 0, 2, 0, 1, 3, 50000, false, false, true, true, true, true, false, false, true, false},
    {2, 1, 1, 1, 2, 1, 25000, false, false, true, true, true, true, false, false, true, false},
    {3, 2, 0, 2, 9, 0, 8000, false, false, true, false, true, true, false, false, true, false},
    {4, 3, 3, 3, 4, 0, 50000, true, false, true, false, false, false, false, false, true, false},
    {5, 4, 3, 4, 6, 0, 50000, true, true, true, false, false, false, false, false, true, false},
    {6, 5, 4, 5, 7, 3, 0, true, true, true, false, false, false, false, false, true, false},
    {16, 6, 5, 6, 0, 0, 0, false, false, false, false, false, false, true, true, false, false},
    {17, 6, 5, 7, 0, 0, 0, false, false, false, false, false, false, true, false, true, false},
    {18, 6, 5, 8, 0, 0, 0, false, false, false, false, false, false, true, false, true, false},
    {19, 6, 5, 8, 0, 0, 0, false, false, false, false, false, false, true, false, true, false},
    {20, 6, 5, 6, 0, 0, 0, false, false, false, false, false, false, true, true, false, false},
    {21, 6, 5, 6, 0, 0, 0, false, false, false, false, false, false, true, false, false, false},
    {22, 6, 5, 6, 0, 0, 0, false, false, false, false, false, false, true, false, true, false},
    {23, 6, 5, 6, 0, 0, 0, false, false, false, false, false, false, true, false, true, true},
    {24, 6, 5, 8, 0, 0, 0, false, false, false, false, false, false, true, false, true, false},
    {25, 6, 5, 8, 0, 0, 0, false, false, false, false, false, false, true, false, true, false},
};
// clang-format on

}  // namespace

const TolmBudPacketTypePolicy* tolm_bud_packet_type_row(std::uint8_t type) {
    for (const auto& row : kTypes) {
        if (row.type == type) return &row;
    }
    return nullptr;
}

int tolm_bud_packet_type_policy(std::uint8_t type, TolmBudPacketTypePolicy* p) {
    const TolmBudPacketTypePolicy* row = tolm_bud_packet_type_row(type);
    if (p == nullptr || row == nullptr) {
        if (p != nullptr) std::memset(p, 0, sizeof(*p));
        return -1;
    }
    *p = *row;
    return 0;
}

int tolm_bud_packet_signal_allowed(std::uint8_t type, std::uint8_t signal) {
    switch (type) {
        case 1:
            return signal == 1;
        case 2:
            return signal == 2 || signal == 12;
        case 3:
            return signal == 3 || signal == 5 || (signal >= 8 && signal <= 11);
        case 4:
            return signal == 3 || signal == 4 || signal == 5 || signal == 8;
        case 5:
            return signal == 6;
        case 6:
            return signal == 7;
        default:
            return signal == 0;
    }
}

int tolm_bud_packet_default_deadline_micros(std::uint8_t type, std::uint64_t timestamp,
                                            std::uint64_t* deadline) {
    const TolmBudPacketTypePolicy* row = tolm_bud_packet_type_row(type);
    if (deadline == nullptr || row == nullptr) {
        if (deadline != nullptr) *deadline = 0;
        return -1;
    }
    if (row->deadline_us == 0 || timestamp == 0) {
        *deadline = 0;
    } else {
        *deadline =
            timestamp > UINT64_MAX - row->deadline_us ? UINT64_MAX : timestamp + row->deadline_us;
    }
    return 0;
}
