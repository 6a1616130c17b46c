#include <gtest/gtest.h>

#include <cstdlib>

#include "app/settings/app_settings/app_settings.h"
#include "base/update/installer_verify.h"
#include "base/update/tls_test_server.h"

namespace tolm::update {
namespace {

// The update publisher key lives in settings.conf beside the application's
// own keys; saving the application's settings must not drop it.
TEST(PublisherKeySetting, SurvivesAWholeFileSave) {
    const std::filesystem::path root = testing::make_temp_dir("pellaro-key");
    ::setenv("TOLM_STATE_DIR", root.c_str(), 1);
    const std::string line = std::string(kPublisherKeySetting) + "=QUJD\n";
    testing::write_whole(root / "settings.conf", "host.name=pc\n" + line);
    AppSettingsSnapshot settings;
    load_app_settings(settings);
    ASSERT_TRUE(save_app_settings(settings, ""));
    const std::string text = testing::read_whole(root / "settings.conf");
    EXPECT_NE(text.find(line), std::string::npos) << text;
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tolm::update
