#include "transport/codec/feature/product_feature_types.h"

int tolm_product_feature_control_type_allowed(uint32_t type) {
    return (type >= 0x5560 && type <= 0x5569) || type == 0x556F || type == 0x5570 ? 1 : 0;
}

int tolm_product_feature_control_type_bulk(uint32_t type) {
    switch (type) {
        case 0x5561:
        case 0x5563:
        case 0x5565:
        case 0x5568:
        case 0x5569:
        case 0x556F:
        case 0x5570:
            return 1;
        default:
            return 0;
    }
}
