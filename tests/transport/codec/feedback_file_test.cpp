#include <gtest/gtest.h>

#include "test_util.h"
#include "transport/codec/control/feedback_messages.h"
#include "transport/codec/feature/product_feature.h"
#include "transport/codec/file/file_transfer.h"

using namespace tolm::codec::test;

#define ENC(call) encode_with([&](uint8_t* o, uint64_t c, uint64_t* n) { return call; })

namespace {
const uint8_t kText[] = "hello";
}

TEST(FeedbackMessages, GoldenFrames) {
    TolmToolbarCommand request = {9, 1, 6, 0, 0};
    const uint8_t effect[] = {1, 2, 3, 4};
    struct Case {
        const char* what;
        Bytes frame;
        const char* hex;
    } cases[] = {
        {"clipboard", ENC(tolm_control_encode_clipboard_text(0x550B, kText, 5, o, c, n)),
         "55 0b 00 00 00 00 00 09 00 00 00 05 68 65 6c 6c 6f"},
        {"chunk", ENC(tolm_control_encode_clipboard_text_chunk(0x550F, 100, 10, kText, 2, o, c, n)),
         "55 0f 00 00 00 00 00 0c 00 00 00 64 00 00 00 0a 00 02 68 65"},
        {"chat", ENC(tolm_control_encode_chat_message(0x5538, 7, kText, 0x10003, o, c, n)),
         "55 38 00 00 00 00 00 07 00 07 00 03 68 65 6c"},
        {"toolbar", ENC(tolm_control_encode_toolbar_command(0x5543, &request, o, c, n)),
         "55 43 00 00 00 00 00 0c 00 00 00 09 00 00 00 01 06 00 00 00"},
        {"rumble", ENC(tolm_control_encode_gamepad_rumble(1, 0x1234, 0xABCD, o, c, n)),
         "55 50 00 00 00 00 00 06 01 00 34 12 cd ab"},
        {"led", ENC(tolm_control_encode_gamepad_led(0, 255, 128, 1, o, c, n)),
         "55 52 00 00 00 00 00 04 00 ff 80 01"},
        {"trigger", ENC(tolm_control_encode_gamepad_adaptive_trigger(1, 2, 3, effect, 4, o, c, n)),
         "55 53 00 00 00 00 00 0e 01 02 03 00 01 02 03 04 00 00 00 00 00 00"},
        {"motion", ENC(tolm_control_encode_gamepad_motion_event(2, 1, 250, o, c, n)),
         "55 54 00 00 00 00 00 04 02 01 fa 00"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(c.frame), c.hex) << c.what;
}

TEST(FeedbackMessages, LimitsAndRules) {
    Bytes chunk(1025, 'x');
    uint64_t needed;
    uint8_t out[2048];
    EXPECT_EQ(tolm_control_encode_clipboard_text_chunk(0x550E, 0, 0, chunk.data(), 1025, out,
                                                       sizeof out, &needed),
              -1);
    ASSERT_EQ(tolm_control_encode_clipboard_text_chunk(0x550E, 0, 0, chunk.data(), 1024, out,
                                                       sizeof out, &needed),
              0);
    EXPECT_EQ(needed, 1042u);
    Payloads msg;
    TolmClipboardText text;
    TolmControlMessage short_text = msg(0x550B, "00 00 00 05 61 62 63 64");
    EXPECT_EQ(tolm_control_decode_clipboard_text(&short_text, &text), -3);

    struct Case {
        const char* what;
        uint16_t type;
        TolmToolbarCommand command;
        bool valid;
    } cases[] = {
        {"setting at cap", 0x5543, {1, 1000000, 7, 0, 0}, true},
        {"setting over cap", 0x5543, {1, 1000001, 7, 0, 0}, false},
        {"request with status", 0x5543, {1, 0, 1, 1, 0}, false},
        {"request without id", 0x5543, {0, 0, 1, 0, 0}, false},
        {"reply status 6", 0x5544, {1, 0, 1, 6, 1}, false},
        {"reply query 3", 0x5544, {1, 3, 8, 0, 1}, false},
        {"reply query 2", 0x5544, {1, 2, 8, 5, 1}, true},
        {"unknown action", 0x5543, {1, 0, 4, 0, 0}, false},
    };
    for (const auto& row : cases) {
        const int rc =
            tolm_control_encode_toolbar_command(row.type, &row.command, out, sizeof out, &needed);
        EXPECT_EQ(rc == 0, row.valid) << row.what;
        if (rc != 0) continue;
        TolmControlMessage m{row.type, 0, out + 8, 12};
        TolmToolbarCommand back;
        ASSERT_EQ(tolm_control_decode_toolbar_command(&m, &back), 0) << row.what;
        EXPECT_EQ(back.value, row.command.value);
    }
    TolmToolbarCommand back;
    TolmControlMessage tail = msg(0x5543, "00 00 00 01 00 00 00 00 01 00 00 01");
    EXPECT_EQ(tolm_control_decode_toolbar_command(&tail, &back), -1);

    uint8_t controller = 0;
    uint16_t low = 0;
    TolmControlMessage longer = msg(0x5550, "03 00 01 00 02 00 ff ff");
    ASSERT_EQ(tolm_control_decode_gamepad_rumble(&longer, &controller, &low, nullptr), 0);
    EXPECT_EQ(controller, 3);
    EXPECT_EQ(low, 1);
    TolmControlMessage shorter = msg(0x5550, "03 00 01 00 02");
    EXPECT_EQ(tolm_control_decode_gamepad_rumble(&shorter, &controller, &low, nullptr), -1);
}

TEST(FileTransfer, MetaRoundTripAndRefusals) {
    TolmClipboardFile files[] = {{(const uint8_t*)"a.txt", 5, 10}, {(const uint8_t*)"bb", 2, 20}};
    Bytes frame = ENC(tolm_clipboard_encode_file_meta_control(0x5520, 7, files, 2, o, c, n));
    EXPECT_EQ(to_hex(frame),
              "55 20 00 00 00 00 00 27 00 07 00 02 00 00 00 00 00 00 00 1e 00 00 00 00 00 00 00 "
              "0a 00 05 61 2e 74 78 74 00 00 00 00 00 00 00 14 00 02 62 62");
    TolmControlMessage m = message_of(frame);
    TolmClipboardFileMetaView view;
    ASSERT_EQ(tolm_clipboard_decode_file_meta_payload(m.payload, m.length, &view), 0);
    EXPECT_EQ(view.total_size, 30u);
    TolmClipboardFileMetaIterator it;
    tolm_clipboard_file_meta_iterator_init(&view, &it);
    TolmClipboardFileEntry entry;
    int has = 0;
    std::vector<std::string> names;
    while (tolm_clipboard_file_meta_iterator_next(&it, &entry, &has) == 0 && has) {
        names.emplace_back((const char*)entry.name, entry.name_length);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "bb"}));

    Bytes empty = hex("00 01 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(tolm_clipboard_decode_file_meta_payload(empty.data(), 12, &view), 0);
    empty.push_back(0);
    EXPECT_EQ(tolm_clipboard_decode_file_meta_payload(empty.data(), 13, &view), -1);
    Bytes payload(m.payload, m.payload + m.length);
    EXPECT_EQ(tolm_clipboard_decode_file_meta_payload(payload.data(), payload.size() - 1, &view),
              -3);
    TolmClipboardFile overflow[] = {{nullptr, 0, UINT64_MAX}, {nullptr, 0, 1}};
    uint64_t size;
    EXPECT_EQ(tolm_clipboard_file_meta_payload_size(overflow, 2, &size, nullptr), -3);
    TolmClipboardFile nameless[] = {{nullptr, 3, 1}};
    EXPECT_EQ(tolm_clipboard_file_meta_payload_size(nameless, 1, &size, nullptr), -1);
}

TEST(FileTransfer, DataAckFramesAndStorage) {
    Bytes data =
        ENC(tolm_clipboard_encode_file_data_control(0x5525, 1, 2, 3, 1, kText, 5, o, c, n));
    EXPECT_EQ(to_hex(data),
              "55 25 00 00 00 00 00 19 00 01 00 02 00 00 00 00 00 00 00 03 00 00 00 05 01 00 00 "
              "00 68 65 6c 6c 6f");
    TolmClipboardFileDataView dv;
    TolmControlMessage m = message_of(data);
    ASSERT_EQ(tolm_clipboard_decode_file_data(m.payload, m.length, &dv), 0);
    EXPECT_EQ(dv.data_length, 5u);
    Bytes short_data = hex("00 01 00 02 00 00 00 00 00 00 00 03 00 00 00 01 01 00 00 00");
    EXPECT_EQ(tolm_clipboard_decode_file_data(short_data.data(), 20, &dv), -3);

    uint16_t id;
    uint8_t status;
    Bytes ack = hex("00 09 04");
    EXPECT_EQ(tolm_clipboard_decode_file_ack(ack.data(), 3, &id, &status), -1);
    ack[2] = 2;
    ASSERT_EQ(tolm_clipboard_decode_file_ack(ack.data(), 3, &id, &status), 0);
    EXPECT_EQ(tolm_clipboard_decode_file_ack(ack.data(), 4, &id, &status), -1);

    Bytes body(1024, 'b');
    TolmFileTransferFrame ft = {17, 0x0102030405060708ull, 9, 10, body.data(), 1024};
    Bytes frame = ENC(tolm_file_transfer_encode(0x5528, &ft, o, c, n));
    ASSERT_EQ(frame.size(), 8u + 24 + 1024);
    TolmControlMessage fm = message_of(frame);
    TolmFileTransferFrame back;
    ASSERT_EQ(tolm_file_transfer_decode(&fm, &back), 0);
    EXPECT_EQ(back.transfer_id, ft.transfer_id);
    EXPECT_EQ(back.body_length, 1024u);
    ft.kind = 18;
    EXPECT_TRUE(ENC(tolm_file_transfer_encode(0x5528, &ft, o, c, n)).empty());
    ft.kind = 1;
    ft.body_length = 1025;
    EXPECT_TRUE(ENC(tolm_file_transfer_encode(0x5528, &ft, o, c, n)).empty());
    fm.length = 1049;
    EXPECT_EQ(tolm_file_transfer_decode(&fm, &back), -1);

    uint8_t storage[21];
    TolmFileStorage s = {10, 5, 1};
    EXPECT_EQ(tolm_file_storage_encode(&s, storage, 21), -1);
    s = {1, 0, 0};
    EXPECT_EQ(tolm_file_storage_encode(&s, storage, 21), -1);
    s = {5, 10, 1};
    EXPECT_EQ(tolm_file_storage_encode(&s, storage, 20), -1);
    ASSERT_EQ(tolm_file_storage_encode(&s, storage, 21), 0);
    EXPECT_EQ(to_hex(storage, 21),
              "46 53 50 01 01 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 0a");
    TolmFileStorage decoded;
    ASSERT_EQ(tolm_file_storage_decode(storage, 21, &decoded), 0);
    EXPECT_EQ(decoded.total, 10u);
}

TEST(ProductFeature, EncodeDecode) {
    Bytes chunk(1200, 7);
    Bytes frame = ENC(tolm_product_feature_encode(0x5565, 1, 2, 3, 4, 5, 6, 7, 8, 5000, 1100, 9,
                                                  chunk.data(), 1200, o, c, n));
    ASSERT_EQ(frame.size(), 1240u);
    EXPECT_EQ(to_hex(frame.data(), 40),
              "55 65 00 00 00 00 04 d0 01 02 03 04 00 00 00 05 00 00 00 06 00 00 00 07 00 00 00 08 "
              "00 00 13 88 00 00 04 4c 04 b0 00 09");
    TolmControlMessage m = message_of(frame);
    TolmProductFeatureView v;
    ASSERT_EQ(tolm_product_feature_decode(&m, &v), 0);
    EXPECT_EQ(v.total_length, 5000u);
    EXPECT_EQ(v.chunk_size, 1200u);
    uint64_t needed;
    uint8_t out[2000];
    EXPECT_EQ(tolm_product_feature_encode(0x5565, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, chunk.data(),
                                          1201, out, sizeof out, &needed),
              -3);
    EXPECT_EQ(tolm_product_feature_encode(0x556A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, out,
                                          sizeof out, &needed),
              -1);
    Bytes forty(40, 0);
    forty[29] = 9;
    TolmControlMessage nine = message_with(0x5560, forty);
    EXPECT_EQ(tolm_product_feature_decode(&nine, &v), -3);
    forty[29] = 8;
    TolmControlMessage eight = message_with(0x5560, forty);
    EXPECT_EQ(tolm_product_feature_decode(&eight, &v), 0);
    TolmControlMessage overview = message_with(0x556A, forty);
    EXPECT_EQ(tolm_product_feature_decode(&overview, &v), -1);
    EXPECT_EQ(tolm_product_feature_control_type_bulk(0x5560), 0);
    EXPECT_EQ(tolm_product_feature_control_type_bulk(0x5567), 0);
    EXPECT_EQ(tolm_product_feature_control_type_bulk(0x5570), 1);
}

TEST(FeedbackFileMutation, DecodersStayInBounds) {
    TolmClipboardFile files[] = {{(const uint8_t*)"abc", 3, 10}, {(const uint8_t*)"d", 1, 20}};
    Bytes body(30, 1);
    TolmFileTransferFrame ft = {3, 9, 1, 2, body.data(), body.size()};
    std::vector<Bytes> frames = {
        ENC(tolm_clipboard_encode_file_meta_control(0x5521, 7, files, 2, o, c, n)),
        ENC(tolm_clipboard_encode_file_data_control(0x5524, 1, 2, 3, 1, kText, 5, o, c, n)),
        ENC(tolm_file_transfer_encode(0x5527, &ft, o, c, n)),
        ENC(tolm_control_encode_clipboard_text(0x550C, kText, 5, o, c, n)),
        ENC(tolm_control_encode_clipboard_text_chunk(0x550E, 9, 0, kText, 5, o, c, n)),
        ENC(tolm_control_encode_chat_message(0x5539, 1, kText, 5, o, c, n)),
        ENC(tolm_product_feature_encode(0x556F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, kText, 5, o, c,
                                        n)),
    };
    mutate_payloads(frames, 1000, 71, [](const TolmControlMessage& m) {
        TolmClipboardFileMetaView meta;
        if (tolm_clipboard_decode_file_meta_payload(m.payload, m.length, &meta) == 0) {
            TolmClipboardFileMetaIterator it;
            tolm_clipboard_file_meta_iterator_init(&meta, &it);
            TolmClipboardFileEntry entry;
            int has = 0;
            while (tolm_clipboard_file_meta_iterator_next(&it, &entry, &has) == 0 && has) {
                ASSERT_LE(entry.name + entry.name_length, m.payload + m.length);
            }
        }
        TolmClipboardFileDataView data;
        if (tolm_clipboard_decode_file_data(m.payload, m.length, &data) == 0) {
            ASSERT_LE(data.data + data.data_length, m.payload + m.length);
        }
        TolmFileTransferFrame ft;
        tolm_file_transfer_decode(&m, &ft);
        TolmClipboardText text;
        if (tolm_control_decode_clipboard_text(&m, &text) == 0) {
            ASSERT_LE(text.text + text.length, m.payload + m.length);
        }
        TolmClipboardTextChunk chunk;
        if (tolm_control_decode_clipboard_text_chunk(&m, &chunk) == 0) {
            ASSERT_LE(chunk.chunk + chunk.chunk_length, m.payload + m.length);
        }
        TolmChatMessage chat;
        if (tolm_control_decode_chat_message(&m, &chat) == 0) {
            ASSERT_LE(chat.text + chat.length, m.payload + m.length);
        }
        TolmProductFeatureView feature;
        if (tolm_product_feature_decode(&m, &feature) == 0) {
            ASSERT_LE(feature.chunk + feature.chunk_size, m.payload + m.length);
        }
        TolmFileStorage storage;
        tolm_file_storage_decode(m.payload, m.length, &storage);
    });
}
