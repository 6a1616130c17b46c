#include "base/update/auto_updater.h"

#include <chrono>

#include "base/executor/task_executor.h"
#include "base/update/installer_verify.h"
#include "base/update/prepared_update_cache.h"
#include "base/update/update_detail.h"

namespace tolm::update {
namespace {

constexpr std::uint64_t kRetryAfterFailureNs = 3600ULL * 1000000000ULL;
constexpr std::uint64_t kRecheckAfterSuccessNs = 21600ULL * 1000000000ULL;
constexpr const char* kElevationDeclined =
    "The update installer was cancelled at the Windows permission prompt";

int state_value(UpdateCheckState state) {
    return static_cast<int>(state);
}

bool same_release(const UpdateCheckResult& a, const UpdateCheckResult& b) {
    return a.latest_version == b.latest_version && a.sha256 == b.sha256;
}

bool offers(const UpdateCheckResult& r) {
    return r.checked && r.update_available && r.error.empty();
}

std::uint64_t steady_now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// A prepared update of the same release that still verifies.
bool verified_prepared(const PendingUpdate& pending, const UpdateCheckResult& result) {
    std::string ignored;
    return pending.result.checked && pending.result.latest_version == result.latest_version &&
           verify_update_installer(pending.installer, pending.result, ignored);
}

PendingUpdate lookup(const UpdateCheckResult& result) {
    return find_prepared_update(app_version(), std::string(kBuildPlatform), std::string(kBuildArch),
                                std::string(kBuildChannel), result.sha256);
}

}  // namespace

UpdateOperations production_operations(const std::string& url) {
    UpdateOperations ops;
    ops.check = [url] { return check_for_update(url, false); };
    ops.find_prepared = [] {
        return find_prepared_update(app_version(), std::string(kBuildPlatform),
                                    std::string(kBuildArch), std::string(kBuildChannel), "")
            .result;
    };
    ops.prepare = [](const UpdateCheckResult& result, const std::atomic<bool>& cancel,
                     const UpdateProgress& progress, std::string& error) {
        const PendingUpdate pending = lookup(result);
        if (pending.result.checked && pending.result.latest_version == result.latest_version) {
            if (verified_prepared(pending, result)) return true;
            discard_prepared_update(pending);
        }
        return download_and_launch_update(result, cancel, progress, error, false);
    };
    ops.launch = [](const UpdateCheckResult& result, const std::atomic<bool>& cancel,
                    const UpdateProgress& progress, std::string& error) {
        PendingUpdate pending = lookup(result);
        if (cancel.load()) {
            error = "Update cancelled";
            return false;
        }
        if (progress) progress(UpdateStage::Verifying, 100);
        bool usable = false;
        if (pending.result.checked) {
            usable = verified_prepared(pending, result);
            if (!usable) discard_prepared_update(pending);
        }
        if (!usable) {
            if (!download_and_launch_update(result, cancel, progress, error, false)) return false;
            pending = lookup(result);
            usable = pending.result.checked && verified_prepared(pending, result);
            if (!usable) {
                if (error.empty()) error = "The prepared update could not be verified";
                return false;
            }
        }
        if (cancel.load()) {
            error = "Update cancelled";
            return false;
        }
        if (progress) progress(UpdateStage::OpeningInstaller, 100);
        return launch_update_installer(pending.installer, pending.result, error);
    };
    ops.now = steady_now;
    ops.enabled = !detail::update_checks_disabled() && !url.empty();
    return ops;
}

struct AutoUpdater::State {
    std::mutex mutex;
    UpdateOperations operations;
    UpdateSnapshot snapshot;
    std::uint64_t next_check_at = 0;
    std::atomic<bool> cancel_requested{false};
    bool closed = false;
    bool busy = false;
    bool checked_once = false;
    bool manual_pending = false;
    bool saved_valid = false;
    bool saved_ready = false;
    UpdateSnapshot saved;
    bool ready = false;
    bool window_visible = false;

    void restore_saved() {
        const std::uint64_t serial = snapshot.request_serial;
        const int check_state = snapshot.check_state;
        snapshot = saved;
        snapshot.request_serial = serial;
        snapshot.check_state = check_state;
        saved_valid = false;
        ready = saved_ready;
    }

    static void check_worker(const std::shared_ptr<State>& state, bool first, bool manual);
    static void perform(const std::shared_ptr<State>& state, UpdateCheckResult result, bool launch);
};

void AutoUpdater::State::check_worker(const std::shared_ptr<State>& state, bool first,
                                      bool manual) {
    UpdateCheckResult prepared;
    UpdateCheckResult fresh;
    try {
        if (first && state->operations.find_prepared) prepared = state->operations.find_prepared();
        fresh = state->operations.check();
    } catch (const std::exception& failure) {
        fresh = UpdateCheckResult{};
        fresh.error = failure.what();
        prepared = UpdateCheckResult{};
    } catch (...) {
        fresh = UpdateCheckResult{};
        fresh.error = "Update check failed";
        prepared = UpdateCheckResult{};
    }
    bool matching = offers(prepared) && offers(fresh) && same_release(prepared, fresh);

    bool run_prepare = false;
    {
        std::lock_guard lock(state->mutex);
        if (state->closed) {
            state->busy = false;
            return;
        }
        fresh.show_installer = false;
        const bool succeeded = fresh.checked && fresh.error.empty();
        const std::uint64_t now = state->operations.now();
        if (manual) {
            if (state->saved_valid && !succeeded) {
                state->restore_saved();
                state->snapshot.check_state = state_value(UpdateCheckState::Failed);
                state->busy = false;
                state->next_check_at = now + kRetryAfterFailureNs;
                return;
            }
            if (state->saved_valid && state->saved_ready && fresh.update_available &&
                same_release(state->saved.result, fresh)) {
                matching = true;
            }
            state->saved_valid = false;
        }
        state->snapshot.result = fresh;
        state->snapshot.message = fresh.error;
        const bool offered = succeeded && fresh.update_available;
        if (offered && !matching && !manual) {
            state->ready = false;
            if (state->operations.prepare) {
                state->cancel_requested = false;
                state->snapshot.stage = UpdateStage::Downloading;
                run_prepare = true;
            } else {
                state->busy = false;
                state->snapshot.stage = UpdateStage::Available;
            }
        } else {
            state->ready = matching;
            state->busy = false;
            state->snapshot.stage = !offered   ? UpdateStage::Idle
                                    : matching ? UpdateStage::Ready
                                               : UpdateStage::Available;
        }
        if (state->snapshot.check_state == state_value(UpdateCheckState::Checking)) {
            state->snapshot.check_state = state_value(!succeeded ? UpdateCheckState::Failed
                                                      : offered  ? UpdateCheckState::UpdateFound
                                                                 : UpdateCheckState::UpToDate);
        }
        state->next_check_at = now + (succeeded ? kRecheckAfterSuccessNs : kRetryAfterFailureNs);
    }
    if (run_prepare) perform(state, fresh, false);
}

void AutoUpdater::State::perform(const std::shared_ptr<State>& state, UpdateCheckResult result,
                                 bool launch) {
    if (!launch) result.show_installer = false;
    const std::weak_ptr<State> weak = state;
    UpdateProgress progress = [weak](UpdateStage stage, int percent) {
        const std::shared_ptr<State> shared = weak.lock();
        if (!shared) return;
        std::lock_guard lock(shared->mutex);
        if (shared->closed) return;
        shared->snapshot.stage = stage;
        shared->snapshot.progress_percent = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    };
    std::string error;
    bool ok = false;
    try {
        const UpdateOperations::Operation& operation =
            launch ? state->operations.launch : state->operations.prepare;
        ok = operation(result, state->cancel_requested, progress, error);
    } catch (const std::exception& failure) {
        error = failure.what();
        ok = false;
    } catch (...) {
        error = "Unable to prepare or apply the update";
        ok = false;
    }
    std::lock_guard lock(state->mutex);
    state->busy = false;
    if (state->closed) return;
    UpdateSnapshot& snap = state->snapshot;
    if (ok) {
        state->ready = true;
        snap.stage = launch ? UpdateStage::InstallerOpened : UpdateStage::Ready;
        snap.result.launched = launch;
        snap.progress_percent = 100;
        snap.message.clear();
    } else if (state->cancel_requested.load()) {
        snap.progress_percent = 0;
        snap.stage = state->ready ? UpdateStage::Ready : UpdateStage::Available;
        snap.message.clear();
    } else {
        snap.stage = UpdateStage::Failed;
        snap.message = error.empty() ? "Unable to prepare or apply the update" : error;
        if (launch && error == kElevationDeclined) snap.elevation_declined = true;
    }
    if (snap.check_state == state_value(UpdateCheckState::Busy)) {
        snap.check_state =
            state_value(snap.stage == UpdateStage::Ready    ? UpdateCheckState::UpdateFound
                        : snap.stage == UpdateStage::Failed ? UpdateCheckState::Failed
                                                            : UpdateCheckState::None);
    }
}

AutoUpdater::AutoUpdater(const std::string& url) : AutoUpdater(production_operations(url)) {}

AutoUpdater::AutoUpdater(UpdateOperations operations) : state_(std::make_shared<State>()) {
    state_->operations = std::move(operations);
}

AutoUpdater::~AutoUpdater() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->cancel_requested = true;
}

UpdateSnapshot AutoUpdater::snapshot() const {
    std::lock_guard lock(state_->mutex);
    return state_->snapshot;
}

void AutoUpdater::set_window_visible(bool visible) {
    std::lock_guard lock(state_->mutex);
    state_->window_visible = visible;
}

void AutoUpdater::tick() {
    std::unique_lock lock(state_->mutex);
    State& s = *state_;
    if (s.closed || s.busy || !s.operations.enabled || !s.operations.check ||
        s.snapshot.stage != UpdateStage::Idle || !s.operations.now ||
        s.operations.now() < s.next_check_at) {
        return;
    }
    s.busy = true;
    s.snapshot.stage = UpdateStage::Checking;
    s.snapshot.message.clear();
    const bool manual = s.manual_pending;
    s.manual_pending = false;
    if (!manual && s.snapshot.check_state != state_value(UpdateCheckState::Checking)) {
        s.snapshot.check_state = state_value(UpdateCheckState::None);
    }
    const bool first = !s.checked_once;
    s.checked_once = true;
    try {
        std::shared_ptr<State> shared = state_;
        base::start_detached_thread(
            [shared, first, manual] { State::check_worker(shared, first, manual); });
    } catch (const std::exception& failure) {
        s.busy = false;
        if (manual && s.saved_valid) {
            s.restore_saved();
        } else {
            s.snapshot.stage = UpdateStage::Idle;
            s.snapshot.message = failure.what();
        }
        if (s.snapshot.check_state == state_value(UpdateCheckState::Checking)) {
            s.snapshot.check_state = state_value(UpdateCheckState::Failed);
        }
        s.next_check_at = s.operations.now() + kRetryAfterFailureNs;
    }
}

int AutoUpdater::request_check() {
    {
        std::lock_guard lock(state_->mutex);
        State& s = *state_;
        if (s.closed) return 2;
        if (s.snapshot.check_state == state_value(UpdateCheckState::Checking)) return 0;
        s.snapshot.request_serial =
            s.snapshot.request_serial == UINT64_MAX ? 1 : s.snapshot.request_serial + 1;
        if (!s.operations.enabled || !s.operations.check) {
            s.snapshot.check_state = state_value(UpdateCheckState::Unavailable);
            return 2;
        }
        if (s.busy) {
            if (s.snapshot.stage == UpdateStage::Checking) {
                s.snapshot.check_state = state_value(UpdateCheckState::Checking);
                return 0;
            }
            s.snapshot.check_state = state_value(UpdateCheckState::Busy);
            return 1;
        }
        const UpdateStage stage = s.snapshot.stage;
        if (stage == UpdateStage::Available || stage == UpdateStage::Failed ||
            stage == UpdateStage::Ready) {
            s.saved = s.snapshot;
            s.saved_valid = true;
            s.saved_ready = s.ready;
            s.snapshot.stage = UpdateStage::Idle;
        } else if (stage != UpdateStage::Idle) {
            s.snapshot.check_state = state_value(UpdateCheckState::Busy);
            return 1;
        }
        s.next_check_at = 0;
        s.snapshot.check_state = state_value(UpdateCheckState::Checking);
        s.manual_pending = true;
    }
    tick();
    return 0;
}

void AutoUpdater::accept() {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    const UpdateStage stage = s.snapshot.stage;
    if (s.closed || s.busy || !s.operations.enabled || !s.operations.launch ||
        !(stage == UpdateStage::Available || stage == UpdateStage::Failed ||
          stage == UpdateStage::Ready) ||
        !s.snapshot.result.checked || !s.snapshot.result.update_available) {
        return;
    }
    UpdateCheckResult copy = s.snapshot.result;
    copy.show_installer = s.window_visible;
    bool launch = true;
    if (s.ready) {
        s.snapshot.stage = UpdateStage::Verifying;
    } else {
        s.snapshot.stage = UpdateStage::Downloading;
        launch = !s.operations.prepare;
    }
    s.busy = true;
    s.cancel_requested = false;
    s.snapshot.progress_percent = 0;
    s.snapshot.message.clear();
    try {
        std::shared_ptr<State> shared = state_;
        base::start_detached_thread(
            [shared, copy, launch] { State::perform(shared, copy, launch); });
    } catch (const std::exception& failure) {
        s.busy = false;
        s.snapshot.stage = UpdateStage::Failed;
        s.snapshot.message = failure.what();
    }
}

void AutoUpdater::dismiss() {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (s.busy || s.closed) return;
    s.snapshot.stage = UpdateStage::Idle;
    s.snapshot.message.clear();
    s.next_check_at = (s.operations.now ? s.operations.now() : 0) + kRecheckAfterSuccessNs;
}

void AutoUpdater::cancel() {
    std::lock_guard lock(state_->mutex);
    const UpdateStage stage = state_->snapshot.stage;
    if (stage == UpdateStage::Downloading || stage == UpdateStage::Verifying) {
        state_->cancel_requested = true;
    }
}

}  // namespace tolm::update
