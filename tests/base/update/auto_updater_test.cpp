#include "base/update/auto_updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/update/update_test_support.h"

namespace tolm::update {
namespace {

using namespace std::chrono_literals;

UpdateCheckResult offer(const std::string& version) {
    UpdateCheckResult r;
    r.checked = true;
    r.update_available = true;
    r.latest_version = version;
    r.sha256 = std::string(64, 'a');
    return r;
}

// Fake operations with a hand-driven clock and an optional gate that holds
// the preparation until the test opens it.
struct Fake {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t clock = 1;
    UpdateCheckResult next = offer("1.0.150");
    int checks = 0;
    int prepares = 0;
    int launches = 0;
    bool hold_prepare = false;
    bool prepare_ok = true;

    UpdateOperations operations() {
        UpdateOperations ops;
        ops.enabled = true;
        ops.now = [this] {
            std::lock_guard lock(mutex);
            return clock;
        };
        ops.check = [this] {
            std::lock_guard lock(mutex);
            ++checks;
            return next;
        };
        ops.prepare = [this](const UpdateCheckResult&, const std::atomic<bool>& cancel,
                             const UpdateProgress& progress, std::string& error) {
            progress(UpdateStage::Downloading, 50);
            std::unique_lock lock(mutex);
            ++prepares;
            cv.wait(lock, [&] { return !hold_prepare || cancel.load(); });
            if (cancel.load()) {
                error = "Update cancelled";
                return false;
            }
            if (!prepare_ok) error = "boom";
            return prepare_ok;
        };
        ops.launch = [this](const UpdateCheckResult&, const std::atomic<bool>&,
                            const UpdateProgress&, std::string&) {
            std::lock_guard lock(mutex);
            ++launches;
            return true;
        };
        return ops;
    }
    void release() {
        std::lock_guard lock(mutex);
        hold_prepare = false;
        cv.notify_all();
    }
};

UpdateSnapshot wait_for(AutoUpdater& updater, UpdateStage stage) {
    for (int i = 0; i < 2000; ++i) {
        const UpdateSnapshot s = updater.snapshot();
        if (s.stage == stage) return s;
        std::this_thread::sleep_for(5ms);
    }
    return updater.snapshot();
}

TEST(AutoUpdater, DisabledUpdaterNeverChecks) {
    Fake fake;
    UpdateOperations ops = fake.operations();
    ops.enabled = false;
    AutoUpdater updater(ops);
    updater.tick();
    EXPECT_EQ(updater.request_check(), 2);
    EXPECT_EQ(updater.snapshot().check_state, static_cast<int>(UpdateCheckState::Unavailable));
    EXPECT_EQ(fake.checks, 0);
}

TEST(AutoUpdater, AutomaticCheckPreparesThenAcceptLaunches) {
    Fake fake;
    AutoUpdater updater(fake.operations());
    updater.tick();
    UpdateSnapshot s = wait_for(updater, UpdateStage::Ready);
    ASSERT_EQ(s.stage, UpdateStage::Ready);
    EXPECT_EQ(s.progress_percent, 100);
    EXPECT_EQ(fake.prepares, 1);

    // The next check is due only six hours later.
    updater.dismiss();
    updater.tick();
    EXPECT_EQ(updater.snapshot().stage, UpdateStage::Idle);
    EXPECT_EQ(fake.checks, 1);

    EXPECT_EQ(updater.request_check(), 0);
    s = wait_for(updater, UpdateStage::Available);
    EXPECT_EQ(s.check_state, static_cast<int>(UpdateCheckState::UpdateFound));
    updater.accept();  // not ready: prepares first
    wait_for(updater, UpdateStage::Ready);
    updater.accept();
    s = wait_for(updater, UpdateStage::InstallerOpened);
    EXPECT_EQ(s.stage, UpdateStage::InstallerOpened);
    EXPECT_TRUE(s.result.launched);
    EXPECT_EQ(fake.launches, 1);
}

TEST(AutoUpdater, CancelAndBusyRequests) {
    Fake fake;
    fake.hold_prepare = true;
    AutoUpdater updater(fake.operations());
    updater.tick();
    wait_for(updater, UpdateStage::Downloading);
    for (int i = 0; i < 2000 && updater.snapshot().progress_percent != 50; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(updater.request_check(), 1);
    EXPECT_EQ(updater.snapshot().check_state, static_cast<int>(UpdateCheckState::Busy));
    updater.cancel();
    {
        std::lock_guard lock(fake.mutex);
        fake.cv.notify_all();
    }
    const UpdateSnapshot s = wait_for(updater, UpdateStage::Available);
    EXPECT_EQ(s.stage, UpdateStage::Available);
    EXPECT_EQ(s.progress_percent, 0);
    EXPECT_EQ(s.message, "");
    EXPECT_EQ(s.check_state, static_cast<int>(UpdateCheckState::None));
}

TEST(AutoUpdater, FailedManualCheckRestoresTheReadyOffer) {
    Fake fake;
    AutoUpdater updater(fake.operations());
    updater.tick();
    ASSERT_EQ(wait_for(updater, UpdateStage::Ready).stage, UpdateStage::Ready);
    {
        std::lock_guard lock(fake.mutex);
        fake.next = UpdateCheckResult{};
        fake.next.error = "Update connection failed: down";
    }
    EXPECT_EQ(updater.request_check(), 0);
    for (int i = 0; i < 2000; ++i) {
        if (updater.snapshot().check_state == static_cast<int>(UpdateCheckState::Failed)) break;
        std::this_thread::sleep_for(5ms);
    }
    const UpdateSnapshot s = updater.snapshot();
    EXPECT_EQ(s.check_state, static_cast<int>(UpdateCheckState::Failed));
    EXPECT_EQ(s.stage, UpdateStage::Ready);
    EXPECT_EQ(s.result.latest_version, "1.0.150");
    EXPECT_EQ(s.request_serial, 1u);
}

TEST(AutoUpdater, DestroyedWhileDownloadingCancelsQuietly) {
    // The detached worker may still be leaving the fake when the test ends.
    static Fake fake;
    fake.hold_prepare = true;
    {
        AutoUpdater updater(fake.operations());
        updater.tick();
        wait_for(updater, UpdateStage::Downloading);
        for (int i = 0; i < 2000; ++i) {
            std::lock_guard lock(fake.mutex);
            if (fake.prepares == 1) break;
        }
    }
    fake.release();
    std::lock_guard lock(fake.mutex);
    EXPECT_EQ(fake.launches, 0);
}

}  // namespace
}  // namespace tolm::update

namespace tolm::update {
namespace {

using ProductionUpdaterTest = testing::UpdateServerTest;

// The production operations against the test server: a background check
// prepares the verified installer, the user's acceptance starts it.
TEST_F(ProductionUpdaterTest, PreparesThenLaunches) {
    const std::filesystem::path marker = root_ / "installer-ran";
    const std::string script = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
    server_->set("/updates/remote/latest", {200, publish(script), "", std::nullopt});
    ::unsetenv("TOLM_DISABLE_AUTO_UPDATE");
    AutoUpdater updater(server_->origin());
    updater.tick();
    UpdateSnapshot s = wait_for(updater, UpdateStage::Ready);
    ASSERT_EQ(s.stage, UpdateStage::Ready) << s.message;
    EXPECT_EQ(download_folders(), 1);
    EXPECT_FALSE(std::filesystem::exists(marker));

    updater.accept();
    s = wait_for(updater, UpdateStage::InstallerOpened);
    ASSERT_EQ(s.stage, UpdateStage::InstallerOpened) << s.message;
    for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(std::filesystem::exists(marker));
    // The installer came from the prepared folder: nothing was downloaded twice.
    EXPECT_EQ(server_->hits("/dl/Pellaro-Setup.exe"), 1);
}

}  // namespace
}  // namespace tolm::update
