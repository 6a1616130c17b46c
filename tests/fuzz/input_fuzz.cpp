// Input packets, the target wrapper and the trace suffix.
#include "fuzz_target.h"
#include "transport/codec/input/input_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TolmInputPacketView view;
    tolm_input_decode_packet(data, size, &view);
    TolmInputTargetView target;
    tolm_input_decode_target(data, size, &target);
    TolmInputTrace trace;
    tolm_input_trace_read(data, size, &trace);
    tolm_input_route_for_packet(data, size);
    tolm_input_packet_is_unreliable_mouse_move(data, size);
    tolm_input_packet_is_active_controller(data, size);
    TolmInputKeyboard keyboard;
    tolm_input_decode_keyboard(data, size, &keyboard);
    TolmInputMouseButton button;
    tolm_input_decode_mouse_button(data, size, &button);
    TolmInputRelMouse rel;
    tolm_input_decode_rel_mouse(data, size, &rel);
    TolmInputAbsMouse abs;
    tolm_input_decode_abs_mouse(data, size, &abs);
    TolmInputScroll scroll;
    tolm_input_decode_scroll(data, size, &scroll);
    tolm_input_decode_hscroll(data, size, &scroll);
    TolmInputControllerState controller;
    tolm_input_decode_multi_controller(data, size, &controller);
    TolmInputTouch touch;
    tolm_input_decode_touch(data, size, &touch);
    TolmInputPen pen;
    tolm_input_decode_pen(data, size, &pen);
    tolm_input_pen_rotation_degrees(data, size);
    TolmInputControllerTouch controller_touch;
    tolm_input_decode_controller_touch(data, size, &controller_touch);
    TolmInputControllerArrival arrival;
    tolm_input_decode_controller_arrival(data, size, &arrival);
    const uint8_t* packet;
    uint64_t text_length;
    tolm_input_decode_utf8_text(data, size, &packet, &text_length);
    return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seed_frames() {
    std::vector<std::vector<uint8_t>> seeds;
    uint8_t out[128];
    uint64_t n = 0;
    if (tolm_input_encode_keyboard(1, 0x41, 0, 0, out, sizeof out, &n) == 0) {
        seeds.emplace_back(out, out + n);
    }
    if (tolm_input_encode_pen(3, 1, 0, 0, 0, 0.5f, 0.5f, 0, 0, 0, out, sizeof out, &n) == 0) {
        seeds.emplace_back(out, out + n);
    }
    uint8_t inner[64];
    uint64_t inner_size = 0;
    TolmInputTarget target = {1, 2, 100, 100, 5, 5, 1};
    if (tolm_input_encode_abs_mouse(1, 2, 3, 4, inner, sizeof inner, &inner_size) == 0 &&
        tolm_input_encode_target(&target, inner, inner_size, out, sizeof out, &n) == 0) {
        seeds.emplace_back(out, out + n);
        uint64_t traced = 0;
        if (tolm_input_trace_append(out, n, sizeof out, 1, 2, &traced) == 0) {
            seeds.emplace_back(out, out + traced);
        }
    }
    return seeds;
}
