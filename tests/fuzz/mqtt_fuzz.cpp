// MQTT frames and publications, read from a stream of received bytes.
#include "fuzz_target.h"
#include "transport/codec/mqtt/mqtt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t pos = 0;
    TolmMqttFrame frame;
    while (tolm_mqtt_read_frame(data + pos, size - pos, &frame) == 1) {
        TolmMqttPublication publication;
        tolm_mqtt_read_publication(&frame, &publication);
        pos += frame.total_size;
    }
    return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seed_frames() {
    std::vector<std::vector<uint8_t>> seeds;
    uint8_t out[128];
    const uint8_t topic[] = "room/1";
    const uint8_t payload[] = "{}";
    uint64_t n = tolm_mqtt_publish(3, topic, 6, payload, 2, false, out, sizeof out);
    if (n != 0) seeds.emplace_back(out, out + n);
    seeds.push_back({0x20, 0x02, 0x00, 0x00, 0x90, 0x03, 0x00, 0x01, 0x01, 0xD0, 0x00});
    return seeds;
}
