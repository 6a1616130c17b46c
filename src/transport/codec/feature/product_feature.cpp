#include "transport/codec/feature/product_feature.h"

#include <cstring>

#include "transport/codec/bytes.h"
#include "transport/codec/control/frame_writer.h"

using namespace tolm::codec;

int tolm_product_feature_encode(uint16_t type, uint8_t feature, uint8_t operation, uint8_t byte2,
                                uint8_t byte3, uint32_t param1, uint32_t param2, uint32_t param3,
                                uint32_t param4, uint32_t total_length, uint32_t offset,
                                uint16_t param5, const uint8_t* chunk, uint64_t chunk_length,
                                uint8_t* out, uint64_t capacity, uint64_t* needed) {
    if (needed == nullptr || !tolm_product_feature_control_type_allowed(type) ||
        (chunk == nullptr && chunk_length != 0)) {
        return TOLM_ERR_INVALID;
    }
    if (chunk_length > TOLM_PRODUCT_FEATURE_MAX_CHUNK) return TOLM_ERR_SIZE;
    uint8_t* p = nullptr;
    const int rc = begin_control_frame(type, TOLM_PRODUCT_FEATURE_HEADER_SIZE + chunk_length, out,
                                       capacity, needed, &p);
    if (rc != TOLM_OK) return rc;
    p[0] = feature;
    p[1] = operation;
    p[2] = byte2;
    p[3] = byte3;
    put_u32be(p + 4, param1);
    put_u32be(p + 8, param2);
    put_u32be(p + 12, param3);
    put_u32be(p + 16, param4);
    put_u32be(p + 20, total_length);
    put_u32be(p + 24, offset);
    put_u16be(p + 28, uint16_t(chunk_length));
    put_u16be(p + 30, param5);
    if (chunk_length != 0) std::memmove(p + 32, chunk, chunk_length);
    return TOLM_OK;
}

int tolm_product_feature_decode(const TolmControlMessage* message, TolmProductFeatureView* view) {
    if (message == nullptr || view == nullptr ||
        !tolm_product_feature_control_type_allowed(message->type) || message->payload == nullptr ||
        message->length < TOLM_PRODUCT_FEATURE_HEADER_SIZE) {
        return TOLM_ERR_INVALID;
    }
    const uint8_t* p = message->payload;
    const uint16_t chunk_length = get_u16be(p + 28);
    if (chunk_length > message->length - TOLM_PRODUCT_FEATURE_HEADER_SIZE) return TOLM_ERR_SIZE;
    view->feature = p[0];
    view->operation = p[1];
    view->byte2 = p[2];
    view->byte3 = p[3];
    view->param1 = get_u32be(p + 4);
    view->param2 = get_u32be(p + 8);
    view->param3 = get_u32be(p + 12);
    view->param4 = get_u32be(p + 16);
    view->total_length = get_u32be(p + 20);
    view->offset = get_u32be(p + 24);
    view->chunk_length = chunk_length;
    view->param5 = get_u16be(p + 30);
    view->chunk = p + 32;
    view->chunk_size = chunk_length;
    return TOLM_OK;
}
