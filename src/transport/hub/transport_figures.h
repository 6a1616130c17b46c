#pragma once

// The transport's own figures as the statistics block carries them, shared by the
// statistics call and the debug snapshot.

#include "transport/hub/transport_internal.h"

namespace tolm::transport::hub {

// Copies the transport counters and the peers' lock-wait figures; transport mutex held.
void transport_figures_locked(Transport* t, TolmBudTransportStats* out);

}  // namespace tolm::transport::hub
