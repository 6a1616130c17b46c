#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/update/update_check.h"
#include "base/update/update_download.h"

namespace tolm::update {

// Outcome of the latest manual check request; the interface shows the number.
enum class UpdateCheckState : int {
    None = 0,
    Checking = 1,
    UpToDate = 2,
    UpdateFound = 3,
    Failed = 4,
    Unavailable = 5,
    Busy = 6,
};

struct UpdateSnapshot {
    UpdateStage stage = UpdateStage::Idle;
    UpdateCheckResult result;
    int progress_percent = 0;
    std::string message;
    std::uint64_t request_serial = 0;
    int check_state = 0;
    bool elevation_declined = false;
};

// The work the updater drives; tests inject their own.
struct UpdateOperations {
    using Operation = std::function<bool(const UpdateCheckResult&, const std::atomic<bool>&,
                                         const UpdateProgress&, std::string&)>;
    std::function<UpdateCheckResult()> check;
    std::function<UpdateCheckResult()> find_prepared;
    Operation prepare;
    Operation launch;
    std::function<std::uint64_t()> now;
    bool enabled = false;
};

// The production operations for a backend base URL.
UpdateOperations production_operations(const std::string& url);

// Checks in the background, prepares offered releases and starts the installer
// when the user accepts. Every call returns at once; work runs on detached
// workers that hold their own reference to the shared state.
class AutoUpdater {
  public:
    struct State;

    explicit AutoUpdater(const std::string& url);
    explicit AutoUpdater(UpdateOperations operations);
    ~AutoUpdater();
    AutoUpdater(const AutoUpdater&) = delete;
    AutoUpdater& operator=(const AutoUpdater&) = delete;

    UpdateSnapshot snapshot() const;
    void set_window_visible(bool visible);
    // 0 started or answered by a running check, 1 busy, 2 unavailable.
    int request_check();
    void tick();
    void accept();
    void dismiss();
    void cancel();

  private:
    std::shared_ptr<State> state_;
};

}  // namespace tolm::update
