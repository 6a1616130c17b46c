#include "transport/session/latest_input.h"

#include "transport/codec/bytes.h"
#include "transport/codec/control/control_frame.h"
#include "transport/codec/input/input_packet.h"

namespace {

using tolm::codec::get_u16be;
using tolm::codec::get_u16le;
using tolm::codec::get_u32le;

constexpr uint8_t kDatagramInput = 3;
constexpr uint8_t kDatagramControl = 4;
constexpr uint64_t kDatagramHeader = 4;

TolmBudInputKey input_key(const uint8_t* in, uint64_t n) {
    TolmBudInputKey k{};
    TolmInputPacketView view{};
    if (tolm_input_decode_packet(in, n, &view) != 0) return k;
    if (view.route != TOLM_INPUT_ROUTE_REALTIME &&
        tolm_input_packet_is_active_controller(in, n) != 1) {
        return k;
    }
    k.key = (uint64_t{kDatagramInput} << 56) + (uint64_t{view.magic} << 24);
    switch (view.magic) {
        case 6:
        case TOLM_INPUT_REL_MOUSE:
            // Relative moves add up: each one counts, none stands for another.
            k.never_replace = 1;
            break;
        case TOLM_INPUT_CONTROLLER_STATE:
        case TOLM_INPUT_HAPTICS:
            if (n >= 34) k.key += get_u16le(in + 10);
            break;
        case TOLM_INPUT_CONTROLLER_MOTION:
            if (n > 23) k.key += get_u16be(in + 8);  // controller number and motion type
            break;
        case TOLM_INPUT_CONTROLLER_TOUCH:
            if (n > 27) {
                k.key += in[8];
                k.second = get_u32le(in + 12);
            }
            break;
        case TOLM_INPUT_TOUCH:
            if (n > 35) {
                TolmInputTouch touch{};
                if (tolm_input_decode_touch(in, n, &touch) == 0) k.second = touch.pointer_id;
            }
            break;
        default:
            break;
    }
    return k;
}

}  // namespace

TolmBudInputKey tolm_bud_latest_input_key(const uint8_t* p, uint64_t length) {
    TolmBudInputKey k{};
    if (p == nullptr || length < kDatagramHeader || get_u16be(p + 2) != length - kDatagramHeader) {
        return k;
    }
    const uint8_t* inner = p + kDatagramHeader;
    const uint64_t n = length - kDatagramHeader;
    if (p[0] == kDatagramControl) {
        TolmControlMessage m{};
        if (tolm_control_decode(inner, n, &m) == 0)
            k.key = (uint64_t{kDatagramControl} << 56) + m.type;
    } else if (p[0] == kDatagramInput) {
        k = input_key(inner, n);
    }
    return k;
}

uint8_t tolm_bud_input_signal(const uint8_t* p, uint64_t length, uint8_t default_signal) {
    if (p == nullptr) return default_signal;
    const uint8_t* in = p;
    uint64_t n = length;
    if (length >= kDatagramHeader && (p[0] == kDatagramInput || p[0] == kDatagramControl) &&
        get_u16be(p + 2) <= length - kDatagramHeader) {
        in = p + kDatagramHeader;
        n = get_u16be(p + 2);
    }
    TolmInputPacketView view{};
    if (tolm_input_decode_packet(in, n, &view) != 0) return default_signal;
    switch (view.magic) {
        case TOLM_INPUT_KEY_DOWN:
        case TOLM_INPUT_KEY_UP:
        case 23:  // text
            return 4;
        case TOLM_INPUT_ABS_MOUSE:
        case 6:
        case TOLM_INPUT_REL_MOUSE:
        case 10:          // vertical scroll
        case 0x55000001:  // horizontal scroll
            return 9;
        case TOLM_INPUT_BUTTON_DOWN:
        case TOLM_INPUT_BUTTON_UP:
            return 3;
        case TOLM_INPUT_CONTROLLER_STATE:
        case TOLM_INPUT_HAPTICS:
        case TOLM_INPUT_CONTROLLER_TOUCH:
        case TOLM_INPUT_CONTROLLER_MOTION:
            return 10;
        case TOLM_INPUT_TOUCH:
            return n >= 36 && in[8] == 5 ? 8 : 11;
        case TOLM_INPUT_PEN:
            if (n < 36) return 11;
            return (in[11] & 0x02) != 0 || (in[8] != 0 && in[8] != 3) ? 8 : 11;
        case TOLM_INPUT_CONTROLLER_ARRIVAL:
        case TOLM_INPUT_CONTROLLER_BATTERY:
            return 5;
        default:
            return default_signal;
    }
}
