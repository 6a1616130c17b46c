#pragma once

// Test seam: lets a test run the refresh and channel-bind maintenance now instead
// of minutes later, and see how many maintenance requests are in flight.

#include <cstddef>

#include "transport/turn/turn_client.h"

namespace tolm::transport::turn {

void make_maintenance_due(TolmBudTurn* turn);
size_t pending_maintenance(TolmBudTurn* turn);

}  // namespace tolm::transport::turn
