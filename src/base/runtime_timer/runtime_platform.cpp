#include "base/runtime_timer/runtime_platform.h"

#include <atomic>

namespace tolm::app {

namespace {

class LinuxRuntimePlatform final : public RuntimePlatform {
  public:
    // There is no process-wide resolution switch: high-resolution timers are always on.
    bool set_native_timer_resolution(bool) override { return false; }
    bool begin_timer_period(std::uint32_t) override { return true; }
    bool end_timer_period(std::uint32_t) override { return true; }
    std::optional<std::int32_t> enable_multimedia_scheduling() override { return std::nullopt; }

    // Nesting is counted per thread like the apartment it stands in for.
    std::int32_t initialize_ui_apartment() override { return depth_++ == 0 ? 0 : 1; }
    void uninitialize_ui_apartment() override {
        if (depth_ > 0) --depth_;
    }

  private:
    static thread_local int depth_;
};

thread_local int LinuxRuntimePlatform::depth_ = 0;

LinuxRuntimePlatform built_in;
std::atomic<RuntimePlatform*> installed{nullptr};

}  // namespace

RuntimePlatform& runtime_platform() {
    RuntimePlatform* platform = installed.load();
    return platform != nullptr ? *platform : built_in;
}

RuntimePlatform* set_runtime_platform(RuntimePlatform* platform) {
    RuntimePlatform* previous = installed.exchange(platform);
    return previous != nullptr ? previous : &built_in;
}

}  // namespace tolm::app
