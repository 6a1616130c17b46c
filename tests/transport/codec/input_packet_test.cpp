#include "transport/codec/input/input_packet.h"

#include <gtest/gtest.h>

#include <cmath>

#include "test_util.h"
#include "transport/codec/control/control_frame.h"

using namespace tolm::codec::test;

namespace {

#define ENC(call) encode_with([&](uint8_t* o, uint64_t c, uint64_t* n) { return call; })

TolmInputTarget pointer_target() {
    return {0x1111, 0x2222, 1920, 1080, 10, 20, 1};
}

Bytes wrap(const TolmInputTarget& t, const Bytes& inner, int* status = nullptr) {
    Bytes out(inner.size() + 48 + 16);
    uint64_t needed = 0;
    int rc =
        tolm_input_encode_target(&t, inner.data(), inner.size(), out.data(), out.size(), &needed);
    if (status) *status = rc;
    out.resize(rc == 0 ? needed : 0);
    return out;
}

}  // namespace

TEST(InputPacket, GoldenEncodings) {
    struct Case {
        const char* what;
        Bytes bytes;
        const char* hex;
    } cases[] = {
        {"key down", ENC(tolm_input_encode_keyboard(1, 0x0041, 0x02, 0x80, o, c, n)),
         "00 00 00 0a 03 00 00 00 80 41 00 02 00 00"},
        {"key up", ENC(tolm_input_encode_keyboard(4, 0x1234, 0, 0, o, c, n)),
         "00 00 00 0a 04 00 00 00 00 34 12 00 00 00"},
        {"abs mouse", ENC(tolm_input_encode_abs_mouse(100, 200, 1920, 0, o, c, n)),
         "00 00 00 0e 05 00 00 00 00 64 00 c8 00 00 07 7f 00 00"},
        {"rel mouse", ENC(tolm_input_encode_rel_mouse(-1, 2, o, c, n)),
         "00 00 00 08 07 00 00 00 ff ff 00 02"},
        {"button up", ENC(tolm_input_encode_mouse_button(8, 3, o, c, n)),
         "00 00 00 05 09 00 00 00 03"},
        {"vscroll", ENC(tolm_input_encode_scroll(-120, 0, o, c, n)),
         "00 00 00 0a 0a 00 00 00 ff 88 ff 88 00 00"},
        {"hscroll", ENC(tolm_input_encode_scroll(120, 1, o, c, n)),
         "00 00 00 06 01 00 00 55 00 78"},
        {"controller",
         ENC(tolm_input_encode_multi_controller(1, 3, 0x00021001, 10, 20, -1, 2, 3, 4, o, c, n)),
         "00 00 00 1e 0c 00 00 00 1a 00 01 00 03 00 14 00 01 10 0a 14 ff ff 02 00 03 00 04 00 "
         "9c 00 02 00 55 00"},
        {"haptics", ENC(tolm_input_encode_haptics(7, o, c, n)), "00 00 00 06 0d 00 00 00 01 00"},
        {"text", ENC(tolm_input_encode_utf8_text((const uint8_t*)"hi", 2, o, c, n)),
         "00 00 00 06 17 00 00 00 68 69"},
        {"touch", ENC(tolm_input_encode_touch(3, 7, 90, 1.0f, 0.5f, 0, 0, 0, o, c, n)),
         "00 00 00 20 02 00 00 55 03 00 5a 00 07 00 00 00 00 00 80 3f 00 00 00 3f 00 00 00 00 "
         "00 00 00 00 00 00 00 00"},
        {"arrival", ENC(tolm_input_encode_controller_arrival(2, 1, 0x0102, 0xA0B0C0D0, o, c, n)),
         "00 00 00 0c 04 00 00 55 02 01 02 01 d0 c0 b0 a0"},
        {"battery", ENC(tolm_input_encode_controller_battery(1, 2, 80, o, c, n)),
         "00 00 00 08 07 00 00 55 01 02 50 00"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(c.bytes), c.hex) << c.what;
}

TEST(InputPacket, RoundTrips) {
    Bytes key = ENC(tolm_input_encode_keyboard(1, 0x0041, 2, 0x80, o, c, n));
    TolmInputKeyboard k;
    ASSERT_EQ(tolm_input_decode_keyboard(key.data(), key.size(), &k), 0);
    EXPECT_EQ(k.magic, 3u);
    EXPECT_EQ(k.key_code, 0x41);
    EXPECT_EQ(k.packet, key.data());
    EXPECT_EQ(tolm_input_decode_keyboard(key.data(), 13, &k), -3);
    EXPECT_EQ(tolm_input_decode_mouse_button(key.data(), key.size(), nullptr), -1);

    Bytes abs = ENC(tolm_input_encode_abs_mouse(-5, 7, 2560, 1440, o, c, n));
    TolmInputAbsMouse a;
    ASSERT_EQ(tolm_input_decode_abs_mouse(abs.data(), abs.size(), &a), 0);
    EXPECT_EQ(a.x, -5);
    EXPECT_EQ(a.reference_width, 2560u);
    EXPECT_EQ(a.reference_height, 1440u);

    Bytes pad = ENC(
        tolm_input_encode_multi_controller(3, 8, 0xFFFF0001, 1, 2, -32768, 32767, 0, -1, o, c, n));
    TolmInputControllerState s;
    ASSERT_EQ(tolm_input_decode_multi_controller(pad.data(), pad.size(), &s), 0);
    EXPECT_EQ(s.buttons, 0xFFFF0001u);
    EXPECT_EQ(s.left_x, -32768);
    EXPECT_EQ(s.right_y, -1);
    EXPECT_EQ(tolm_input_packet_is_active_controller(pad.data(), pad.size()), 1);
    pad[12] = 0;
    EXPECT_EQ(tolm_input_packet_is_active_controller(pad.data(), pad.size()), 0);

    Bytes pen = ENC(tolm_input_encode_pen(1, 2, 3, 45, 60, 0.25f, 0.75f, 0.5f, 1, 2, o, c, n));
    TolmInputPen p;
    ASSERT_EQ(tolm_input_decode_pen(pen.data(), pen.size(), &p), 0);
    EXPECT_EQ(p.tool_type, 2);
    EXPECT_EQ(p.rotation, 45);
    EXPECT_EQ(p.tilt, 60);
    EXPECT_FLOAT_EQ(p.y, 0.75f);
    EXPECT_FLOAT_EQ(p.contact_minor, 2.0f);

    Bytes ctouch = ENC(tolm_input_encode_controller_touch(1, 3, 9, 0.1f, 0.2f, 0.3f, o, c, n));
    TolmInputControllerTouch ct;
    ASSERT_EQ(tolm_input_decode_controller_touch(ctouch.data(), ctouch.size(), &ct), 0);
    EXPECT_EQ(ct.pointer_id, 9u);
    EXPECT_FLOAT_EQ(ct.pressure, 0.3f);

    Bytes text = ENC(tolm_input_encode_utf8_text((const uint8_t*)"hello", 5, o, c, n));
    const uint8_t* packet = nullptr;
    uint64_t text_length = 0;
    ASSERT_EQ(tolm_input_decode_utf8_text(text.data(), text.size(), &packet, &text_length), 0);
    EXPECT_EQ(text_length, 5u);
    EXPECT_EQ(std::string((const char*)packet + 8, text_length), "hello");
}

TEST(InputPacket, EncoderEdges) {
    uint64_t needed = 0;
    uint8_t text[33] = {};
    EXPECT_EQ(tolm_input_encode_utf8_text(text, 33, nullptr, 0, &needed), -1);
    EXPECT_EQ(needed, 41u);
    EXPECT_EQ(ENC(tolm_input_encode_utf8_text(text, 32, o, c, n)).size(), 40u);
    EXPECT_EQ(tolm_input_encode_utf8_text(nullptr, 1, text, 33, &needed), -1);
    uint8_t out[13];
    EXPECT_EQ(tolm_input_encode_keyboard(1, 1, 1, 1, out, sizeof out, &needed), -3);
    EXPECT_EQ(needed, 14u);
    EXPECT_EQ(tolm_input_encode_keyboard(1, 1, 1, 1, out, sizeof out, nullptr), -1);
}

TEST(InputPacket, Routes) {
    struct Case {
        const char* what;
        Bytes packet;
        int route;
    } cases[] = {
        {"rel mouse", ENC(tolm_input_encode_rel_mouse(1, 1, o, c, n)), 1},
        {"key", ENC(tolm_input_encode_keyboard(1, 1, 0, 0, o, c, n)), 0},
        {"touch down", ENC(tolm_input_encode_touch(1, 1, 0, 0, 0, 0, 0, 0, o, c, n)), 0},
        {"touch move", ENC(tolm_input_encode_touch(3, 1, 0, 0, 0, 0, 0, 0, o, c, n)), 1},
        {"pen hover", ENC(tolm_input_encode_pen(0, 1, 0, 0, 0, 0, 0, 0, 0, 0, o, c, n)), 1},
        {"pen down", ENC(tolm_input_encode_pen(1, 1, 0, 0, 0, 0, 0, 0, 0, 0, o, c, n)), 0},
        {"ctl touch move", ENC(tolm_input_encode_controller_touch(0, 3, 0, 0, 0, 0, o, c, n)), 1},
        {"motion rest", ENC(tolm_input_encode_controller_motion(0, 2, 0, 0, 0, o, c, n)), 0},
        {"motion", ENC(tolm_input_encode_controller_motion(0, 2, 0, 0, 0.5f, o, c, n)), 1},
        {"motion type 1", ENC(tolm_input_encode_controller_motion(0, 1, 0, 0, 0, o, c, n)), 1},
        {"controller state",
         ENC(tolm_input_encode_multi_controller(0, 1, 0, 0, 0, 0, 0, 0, 0, o, c, n)), 0},
        {"wrapped abs",
         wrap(pointer_target(), ENC(tolm_input_encode_abs_mouse(1, 1, 2, 2, o, c, n))), 1},
        {"wrapped touch down",
         wrap(pointer_target(), ENC(tolm_input_encode_touch(1, 1, 0, 0, 0, 0, 0, 0, o, c, n))), 0},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.packet.empty()) << c.what;
        EXPECT_EQ(tolm_input_route_for_packet(c.packet.data(), c.packet.size()), c.route) << c.what;
        TolmInputPacketView view;
        ASSERT_EQ(tolm_input_decode_packet(c.packet.data(), c.packet.size(), &view), 0) << c.what;
        EXPECT_EQ(view.route, c.route) << c.what;
    }
    Bytes pen = ENC(tolm_input_encode_pen(3, 1, 0, 0, 0, 0, 0, 0, 0, 0, o, c, n));
    ASSERT_EQ(tolm_input_pen_set_button_change(pen.data(), pen.size()), 0);
    EXPECT_EQ(tolm_input_route_for_packet(pen.data(), pen.size()), 0);
    EXPECT_EQ(tolm_input_route_for_magic(12), 1);
    EXPECT_EQ(tolm_input_route_for_magic(3), 0);
    Bytes abs_wrapped =
        wrap(pointer_target(), ENC(tolm_input_encode_abs_mouse(1, 1, 2, 2, o, c, n)));
    EXPECT_EQ(tolm_input_packet_is_unreliable_mouse_move(abs_wrapped.data(), abs_wrapped.size()),
              1);
    Bytes rel = ENC(tolm_input_encode_rel_mouse(1, 1, o, c, n));
    EXPECT_EQ(tolm_input_packet_is_unreliable_mouse_move(rel.data(), rel.size()), 1);
    EXPECT_EQ(tolm_input_packet_is_unreliable_mouse_move(rel.data(), 7), 0);
}

TEST(InputPacket, PenRotation) {
    Bytes pen = ENC(tolm_input_encode_pen(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, o, c, n));
    struct Case {
        float degrees;
        uint8_t stored;
    } cases[] = {{-90, 192}, {0, 0}, {90, 64}, {359.9f, 0}, {720 + 45, 32}};
    for (const auto& c : cases) {
        ASSERT_EQ(tolm_input_pen_set_rotation(pen.data(), pen.size(), c.degrees), 0);
        EXPECT_EQ(pen[27], c.stored) << c.degrees;
        EXPECT_EQ(pen[11] & 1, 1);
        EXPECT_FLOAT_EQ(tolm_input_pen_rotation_degrees(pen.data(), pen.size()),
                        c.stored * 1.40625f);
    }
    ASSERT_EQ(tolm_input_pen_set_rotation(pen.data(), pen.size(), NAN), 0);
    EXPECT_EQ(pen[11] & 1, 0);
    EXPECT_EQ(tolm_input_pen_rotation_degrees(pen.data(), pen.size()), 0.0f);
    EXPECT_EQ(tolm_input_pen_set_rotation(pen.data(), 35, 10), -1);
}

TEST(InputPacket, TargetWrapper) {
    Bytes abs = ENC(tolm_input_encode_abs_mouse(1, 2, 3, 4, o, c, n));
    Bytes key = ENC(tolm_input_encode_keyboard(1, 1, 0, 0, o, c, n));
    Bytes rel = ENC(tolm_input_encode_rel_mouse(1, 1, o, c, n));
    Bytes button6 = ENC(tolm_input_encode_mouse_button(7, 6, o, c, n));
    TolmInputTarget kbd = {1, 2, 100, 100, 0, 0, 0};

    Bytes w = wrap(pointer_target(), abs);
    ASSERT_EQ(w.size(), 66u);
    EXPECT_EQ(to_hex(w.data(), 48),
              "00 00 00 3e 08 00 00 55 01 01 00 00 00 00 00 00 00 00 00 00 00 00 11 11 00 00 00 "
              "00 00 00 22 22 00 00 07 80 00 00 04 38 00 0a 00 14 00 00 00 00");
    TolmInputTargetView view;
    ASSERT_EQ(tolm_input_decode_target(w.data(), w.size(), &view), 0);
    EXPECT_EQ(view.target.first_id, 0x1111u);
    EXPECT_EQ(view.target.y, 20);
    EXPECT_EQ(view.inner, w.data() + 48);
    EXPECT_EQ(view.inner_size, 18u);
    EXPECT_EQ(view.inner_magic, 5u);

    int rc = 0;
    wrap(pointer_target(), rel, &rc);
    EXPECT_EQ(rc, -1) << "relative mouse is not wrappable";
    wrap(pointer_target(), button6, &rc);
    EXPECT_EQ(rc, -1) << "button 6";
    wrap(kbd, abs, &rc);
    EXPECT_EQ(rc, -1) << "pointer packet with pointer flag 0";
    TolmInputTarget kbd_x = kbd;
    kbd_x.x = 1;
    wrap(kbd_x, key, &rc);
    EXPECT_EQ(rc, -1) << "key with target x";
    Bytes wk = wrap(kbd, key, &rc);
    EXPECT_EQ(rc, 0);
    wrap(pointer_target(), w, &rc);
    EXPECT_EQ(rc, -1) << "nested";
    TolmInputTarget zero_id = pointer_target();
    zero_id.second_id = 0;
    wrap(zero_id, abs, &rc);
    EXPECT_EQ(rc, -1);

    // Trace suffix: accepted with a valid id, refused with id 0.
    Bytes traced = w;
    traced.resize(w.size() + 16);
    uint64_t new_size = 0;
    ASSERT_EQ(tolm_input_trace_append(traced.data(), w.size(), traced.size(), 5, 99, &new_size), 0);
    EXPECT_EQ(new_size, w.size() + 16);
    EXPECT_EQ(tolm_input_decode_target(traced.data(), traced.size(), &view), 0);
    TolmInputTrace trace;
    ASSERT_EQ(tolm_input_trace_read(traced.data(), traced.size(), &trace), 1);
    EXPECT_EQ(trace.id, 5u);
    EXPECT_EQ(trace.time_us, 99u);
    EXPECT_EQ(
        tolm_input_trace_append(traced.data(), traced.size(), traced.size() + 16, 5, 99, &new_size),
        -1);
    traced[w.size() + 7] = 0;
    EXPECT_EQ(tolm_input_decode_target(traced.data(), traced.size(), &view), -1);
    EXPECT_EQ(tolm_input_trace_read(traced.data(), traced.size(), &trace), 0);
    EXPECT_EQ(tolm_input_decode_target(w.data(), w.size() - 1, &view), -1);
}

TEST(InputPacket, WrapsForTheLanes) {
    Bytes rel = ENC(tolm_input_encode_rel_mouse(1, 2, o, c, n));
    Bytes dg = ENC(tolm_input_wrap_realtime_datagram(rel.data(), rel.size(), o, c, n));
    EXPECT_EQ(to_hex(dg), "03 00 00 0c " + to_hex(rel));
    Bytes frame = ENC(tolm_input_wrap_reliable_control(rel.data(), rel.size(), o, c, n));
    TolmControlMessage m;
    ASSERT_EQ(tolm_control_decode(frame.data(), frame.size(), &m), 0);
    EXPECT_EQ(m.type, 0x0005u);
    EXPECT_EQ(Bytes(m.payload, m.payload + m.length), rel);
}

TEST(InputPacket, Batcher) {
    TolmInputBatcher b;
    ASSERT_EQ(tolm_input_batcher_init(&b, 0), 0);
    EXPECT_EQ(b.interval_us, 1000u);
    uint8_t out[18];
    uint64_t needed = 99;
    ASSERT_EQ(tolm_input_flush_relative_mouse(&b, out, sizeof out, &needed), 0);
    EXPECT_EQ(needed, 0u);
    tolm_input_batch_relative_mouse(&b, 30000, -5);
    tolm_input_batch_relative_mouse(&b, 30000, 0);
    EXPECT_EQ(tolm_input_flush_relative_mouse(&b, nullptr, 0, &needed), -1);
    EXPECT_EQ(b.dx, 60000);
    ASSERT_EQ(tolm_input_flush_relative_mouse(&b, out, sizeof out, &needed), 0);
    TolmInputRelMouse rel;
    ASSERT_EQ(tolm_input_decode_rel_mouse(out, needed, &rel), 0);
    EXPECT_EQ(rel.dx, 32767);
    EXPECT_EQ(rel.dy, -5);
    EXPECT_EQ(b.dx, 27233);
    EXPECT_EQ(b.relative_pending, 1);
    ASSERT_EQ(tolm_input_flush_relative_mouse(&b, out, sizeof out, &needed), 0);
    ASSERT_EQ(tolm_input_decode_rel_mouse(out, needed, &rel), 0);
    EXPECT_EQ(rel.dx, 27233);
    EXPECT_EQ(b.relative_pending, 0);

    tolm_input_batch_absolute_mouse(&b, 1, 1, 10, 10);
    tolm_input_batch_absolute_mouse(&b, 5, 6, 10, 10);
    ASSERT_EQ(tolm_input_flush_absolute_mouse(&b, out, sizeof out, &needed), 0);
    TolmInputAbsMouse abs;
    ASSERT_EQ(tolm_input_decode_abs_mouse(out, needed, &abs), 0);
    EXPECT_EQ(abs.x, 5);
    ASSERT_EQ(tolm_input_flush_absolute_mouse(&b, out, sizeof out, &needed), 0);
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(tolm_input_batch_relative_mouse(nullptr, 1, 1), -1);
}

TEST(InputPacketMutation, DecodersStayInBounds) {
    std::vector<Bytes> seeds = {
        ENC(tolm_input_encode_keyboard(1, 1, 0, 0, o, c, n)),
        ENC(tolm_input_encode_pen(3, 1, 0, 0, 0, 0, 0, 0, 0, 0, o, c, n)),
        ENC(tolm_input_encode_multi_controller(0, 1, 0, 0, 0, 0, 0, 0, 0, o, c, n)),
        ENC(tolm_input_encode_utf8_text((const uint8_t*)"abc", 3, o, c, n)),
        wrap(pointer_target(), ENC(tolm_input_encode_touch(3, 1, 0, 0, 0, 0, 0, 0, o, c, n))),
    };
    Bytes traced = seeds.back();
    traced.resize(traced.size() + 16);
    uint64_t size = 0;
    tolm_input_trace_append(traced.data(), seeds.back().size(), traced.size(), 1, 2, &size);
    seeds.push_back(traced);
    mutate_and_decode(seeds, 2000, 11, [](const uint8_t* p, size_t n) {
        TolmInputPacketView view;
        if (tolm_input_decode_packet(p, n, &view) == 0) {
            ASSERT_LE(view.packet_size, n);
        }
        TolmInputTargetView target;
        if (tolm_input_decode_target(p, n, &target) == 0) {
            ASSERT_LE(target.inner_size + 48, n);
        }
        TolmInputTrace trace;
        tolm_input_trace_read(p, n, &trace);
        tolm_input_route_for_packet(p, n);
        tolm_input_packet_is_unreliable_mouse_move(p, n);
        tolm_input_packet_is_active_controller(p, n);
        TolmInputKeyboard k;
        tolm_input_decode_keyboard(p, n, &k);
        TolmInputPen pen;
        tolm_input_decode_pen(p, n, &pen);
        TolmInputControllerState s;
        tolm_input_decode_multi_controller(p, n, &s);
        TolmInputTouch t;
        tolm_input_decode_touch(p, n, &t);
        const uint8_t* packet;
        uint64_t text_length;
        if (tolm_input_decode_utf8_text(p, n, &packet, &text_length) == 0) {
            ASSERT_LE(text_length + 8, n);
        }
    });
}
