// The window tests run inside the interface host (a real Slint window under
// Xvfb): this entry hands the host's arguments to GoogleTest.
#include <gtest/gtest.h>

#include "app/ui/node/node_backend.h"

int tolm::ui::node::addon_main(const std::vector<std::string>& args) {
    std::vector<std::string> storage = {"ui_window_tests"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    ::testing::InitGoogleTest(&argc, argv.data());
    return RUN_ALL_TESTS();
}
