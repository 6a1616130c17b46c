// Which control types carry product feature messages, and which of them travel on the bulk
// lane. Kept apart from the message codec so the control frame rules can ask without
// depending on it.
#pragma once

#include <cstdint>

int tolm_product_feature_control_type_allowed(uint32_t type);
int tolm_product_feature_control_type_bulk(uint32_t type);
