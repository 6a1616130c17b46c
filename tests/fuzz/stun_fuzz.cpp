// STUN binding requests and responses: every decoder, with the transaction id the
// datagram itself carries so responses get past the id check. A request that decodes
// is answered in both address families and the answer must read back the same.
#include <cstdlib>
#include <cstring>

#include "fuzz_target.h"
#include "transport/stun/stun.h"

namespace {

const uint8_t kId[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

void answer_back(const TolmStunBindingRequestInfo& request) {
    uint8_t out[64];
    uint64_t n = 0;
    TolmStunMappedAddress mapped{};
    if (tolm_stun_encode_binding_success_response(&request, 0x0100007F, 4242, out, sizeof out,
                                                  &n) == 0 &&
        (tolm_stun_decode_binding_response(request.transaction_id, out, n, &mapped) != 0 ||
         mapped.port != 4242 || mapped.address != 0x0100007F)) {
        std::abort();
    }
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    uint8_t back[16];
    uint16_t port = 0;
    if (tolm_stun_encode_binding_success_response_ipv6(&request, v6, 4243, out, sizeof out, &n) ==
            0 &&
        (tolm_stun_decode_binding_response_ipv6(request.transaction_id, out, n, back, &port) != 0 ||
         port != 4243 || std::memcmp(back, v6, 16) != 0)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TolmStunBindingRequestInfo request{};
    if (tolm_stun_decode_binding_request(data, size, &request) == 0) answer_back(request);
    const uint8_t* id = size >= 20 ? data + 8 : kId;
    TolmStunMappedAddress mapped{};
    if (tolm_stun_decode_binding_response(id, data, size, &mapped) == 0) {
        char text[32];
        tolm_stun_endpoint_to_string(&mapped, text, sizeof text);
    }
    uint8_t address[16];
    uint16_t port = 0;
    tolm_stun_decode_binding_response_ipv6(id, data, size, address, &port);
    TolmBudEndpoint endpoint{};
    tolm_stun_decode_binding_response_for_bud_endpoint(id, data, size, &endpoint);
    tolm_stun_is_binding_success_response(data, size);
    return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seed_frames() {
    std::vector<std::vector<uint8_t>> seeds;
    uint8_t out[64];
    uint64_t n = 0;
    if (tolm_stun_encode_binding_request(kId, out, sizeof out, &n) == 0)
        seeds.emplace_back(out, out + n);
    const TolmPunchAttribute punch{0xdeadbeef, 0x0102030405060708ull, 7, 1, 0};
    if (tolm_stun_encode_binding_request_ex(kId, &punch, out, sizeof out, &n) == 0) {
        seeds.emplace_back(out, out + n);
    }
    TolmStunBindingRequestInfo request{};
    std::memcpy(request.transaction_id, kId, 12);
    if (tolm_stun_encode_binding_success_response(&request, 0x0201A8C0, 40000, out, sizeof out,
                                                  &n) == 0) {
        seeds.emplace_back(out, out + n);
    }
    const uint8_t v6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    if (tolm_stun_encode_binding_success_response_ipv6(&request, v6, 40001, out, sizeof out, &n) ==
        0) {
        seeds.emplace_back(out, out + n);
    }
    // A response with SOFTWARE, a plain MAPPED-ADDRESS and FINGERPRINT around the mapped address.
    std::vector<uint8_t> full = {0x01, 0x01, 0x00, 0x24, 0x21, 0x12, 0xa4, 0x42};
    full.insert(full.end(), kId, kId + 12);
    const uint8_t attrs[] = {0x80, 0x22, 0x00, 0x04, 't',  'e',  's',  't',  0x00,
                             0x01, 0x00, 0x08, 0x00, 0x01, 0x13, 0x88, 0x7f, 0x00,
                             0x00, 0x01, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1,
                             0x47, 0xe1, 0x12, 0xa6, 0x43, 0x80, 0x28, 0x00, 0x04};
    full.insert(full.end(), attrs, attrs + sizeof attrs);
    full.insert(full.end(), {0xc0, 0x7d, 0x4c, 0x96});
    seeds.push_back(full);
    return seeds;
}
