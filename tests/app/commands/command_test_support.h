#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/binary_runner.h"
#include "base/update/tls_test_server.h"

namespace tolm::testing {

// A private folder as the state directory of the real program.
class CommandTest : public ::testing::Test {
  protected:
    void SetUp() override { root_ = make_temp_dir("pellaro-cmd"); }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    BinaryRun run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        args.insert(args.begin(), PELLARO_BINARY);
        env.emplace("TOLM_STATE_DIR", (root_ / "state").string());
        env.emplace("TOLM_UPDATE_URL", "");
        return run_binary(args, env);
    }

    void write(const std::filesystem::path& relative, const std::string& data) {
        std::filesystem::create_directories((root_ / relative).parent_path());
        write_whole(root_ / relative, data);
    }

    std::filesystem::path root_;
};

}  // namespace tolm::testing
