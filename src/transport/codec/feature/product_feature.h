// Product feature messages: screenshots, recording, terminal, printing and USB/IP share a
// 32-byte feature header and a chunk of at most 1,200 body bytes.
#pragma once

#include <cstdint>

#include "transport/codec/control/control_frame.h"
#include "transport/codec/feature/product_feature_types.h"

inline constexpr uint64_t TOLM_PRODUCT_FEATURE_HEADER_SIZE = 32;
inline constexpr uint64_t TOLM_PRODUCT_FEATURE_MAX_CHUNK = 1200;

struct TolmProductFeatureView {
    uint8_t feature;
    uint8_t operation;
    uint8_t byte2;
    uint8_t byte3;
    uint32_t param1;
    uint32_t param2;
    uint32_t param3;
    uint32_t param4;
    uint32_t total_length;
    uint32_t offset;
    uint16_t chunk_length;
    uint16_t param5;
    const uint8_t* chunk;
    uint64_t chunk_size;
};

int tolm_product_feature_encode(uint16_t type, uint8_t feature, uint8_t operation, uint8_t byte2,
                                uint8_t byte3, uint32_t param1, uint32_t param2, uint32_t param3,
                                uint32_t param4, uint32_t total_length, uint32_t offset,
                                uint16_t param5, const uint8_t* chunk, uint64_t chunk_length,
                                uint8_t* out, uint64_t capacity, uint64_t* needed);
int tolm_product_feature_decode(const TolmControlMessage* message, TolmProductFeatureView* view);
