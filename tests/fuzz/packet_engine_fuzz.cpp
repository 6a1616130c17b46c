// The packet engine's receive side: engine frames and plain lane datagrams through both
// the unordered and the ordered receive. One engine lives across inputs so its ordered
// buffer and duplicate ring fill up.
#include <cstring>

#include "fuzz_target.h"
#include "transport/packet/packet_engine.h"

namespace {

struct Pending {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    bool ready = false;
};

Pending pending;

int receive(void*, std::uint8_t* address, std::uint32_t* address_len, std::uint8_t* datagram,
            std::uint64_t capacity, std::uint64_t* len) {
    if (!pending.ready) return -6;
    pending.ready = false;
    address[0] = 'A';
    *address_len = 1;
    std::memcpy(datagram, pending.data, pending.size < capacity ? pending.size : capacity);
    *len = pending.size;
    return 0;
}

TolmBudPacketEngine* engine() {
    static TolmBudPacketEngine* e = [] {
        TolmBudPacketEngineConfig c{};
        c.receive = receive;
        c.remote_address[0] = 'A';
        c.remote_address_len = 1;
        c.reliable_slots = 8;
        TolmBudPacketEngine* made = nullptr;
        tolm_bud_packet_engine_create(&c, &made);
        return made;
    }();
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TolmBudPacketEngine* e = engine();
    if (e == nullptr || size < 1) return 0;
    std::uint8_t buffer[1500];
    std::uint64_t len = 0;
    std::uint32_t lane = 0;
    pending = {data + 1, size - 1, true};
    if (data[0] & 1) {
        tolm_bud_packet_engine_receive_ordered(e, buffer, sizeof buffer, &len, &lane);
        tolm_bud_packet_engine_receive_ordered(e, buffer, sizeof buffer, &len, &lane);
    } else {
        tolm_bud_packet_engine_receive(e, buffer, sizeof buffer, &len, &lane);
    }
    TolmBudAckMetadata ack;
    tolm_bud_packet_engine_ack_metadata(e, &ack);
    return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seed_frames() {
    std::vector<std::vector<uint8_t>> seeds;
    for (std::uint8_t lane : {2, 4, 5}) {
        std::vector<std::uint8_t> frame = {1, 'T', 'P', 'C', 'Q', 1, 20, lane, 0, 3, 0, 0, 0,
                                           4, 0,   0,   0,   2,   0, 0,  0,    9, 8, 7, 6};
        seeds.push_back(frame);
    }
    seeds.push_back({0, 2, 0, 0, 4, 1, 2, 3, 4});  // an audio datagram, delivered whole
    return seeds;
}
