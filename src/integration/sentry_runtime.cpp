#include "integration/sentry_runtime.h"

namespace tolm::integration {

// This build has no error reporter yet: nothing is started, nothing is sent.
SentryRuntime::SentryRuntime(int, char**) {}

SentryRuntime::~SentryRuntime() = default;

}  // namespace tolm::integration
