#pragma once

namespace tolm::integration {

// Error reporting for the process role named by the arguments, for the
// lifetime of the object.
class SentryRuntime {
  public:
    SentryRuntime(int argc, char** argv);
    ~SentryRuntime();
    SentryRuntime(const SentryRuntime&) = delete;
    SentryRuntime& operator=(const SentryRuntime&) = delete;
};

}  // namespace tolm::integration
