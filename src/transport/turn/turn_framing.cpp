#include "transport/turn/turn_framing.h"

#include <vector>

#include "transport/codec/bytes.h"

namespace tolm::transport::turn {

bool same_ipv4_endpoint(const TolmBudEndpoint& a, const TolmBudEndpoint& b) {
    return a.family == TOLM_BUD_FAMILY_IPV4 && b.family == TOLM_BUD_FAMILY_IPV4 &&
           a.ipv4 == b.ipv4 && a.port == b.port;
}

int take_stream_frame(Bytes& stream, Bytes* out) {
    if (stream.size() < 4) return 0;
    size_t size = 0;
    const uint16_t length = tolm::codec::get_u16be(stream.data() + 2);
    if (stream[0] <= 0x3F) {
        if (length % 4 != 0) return -1;
        size = 20u + length;
    } else if (stream[0] <= 0x7F) {
        size = 4u + ((length + 3u) & ~3u);
    } else {
        return -1;
    }
    if (size > kMaxFrame) return -1;
    if (stream.size() < size) return 0;
    out->assign(stream.begin(), stream.begin() + static_cast<long>(size));
    stream.erase(stream.begin(), stream.begin() + static_cast<long>(size));
    return 1;
}

bool peer_data(const Bytes& f, const TolmBudEndpoint& peer, const uint8_t** data, size_t* length) {
    if (f.size() < 4) return false;
    if (f[0] == (kChannel >> 8) && f[1] == (kChannel & 0xFF)) {
        const size_t n = tolm::codec::get_u16be(f.data() + 2);
        if (n > kMaxPayload || n > f.size() - 4 || f.size() > 4 + ((n + 3) & ~size_t{3})) {
            return false;
        }
        *data = f.data() + 4;
        *length = n;
        return true;
    }
    if (message_type(f) != kDataIndication) return false;
    std::vector<Attribute> list;
    TolmBudEndpoint from{};
    if (!attributes(f, &list)) return false;
    const Attribute* a = find_single(list, kAttrData);
    if (a == nullptr || !decode_address(f, list, kAttrXorPeerAddress, &from) ||
        !same_ipv4_endpoint(from, peer) || a->length > kMaxPayload) {
        return false;
    }
    *data = f.data() + a->offset;
    *length = a->length;
    return true;
}

}  // namespace tolm::transport::turn
