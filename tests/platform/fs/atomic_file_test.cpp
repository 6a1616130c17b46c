#include "platform/fs/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/fs/test_env.h"

namespace tolm::platform {
namespace {

using testing::TempDir;

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(AtomicReplace, ReplacesTheTargetWholeAndConsumesTheSource) {
    TempDir tmp;
    const auto target = tmp.path() / "settings.conf";
    const auto source = tmp.path() / "settings.conf.tmp";
    { std::ofstream(target) << "old=1\n"; }
    ASSERT_TRUE(write_new_private_file(source, "new=2\n"));
    ASSERT_TRUE(atomic_replace_file(source, target));
    EXPECT_EQ(read_all(target), "new=2\n");
    EXPECT_FALSE(std::filesystem::exists(source));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AtomicReplace, FailsWithoutTouchingEitherFile) {
    TempDir tmp;
    const auto target = tmp.path() / "t";
    { std::ofstream(target) << "keep"; }
    // Missing source.
    EXPECT_FALSE(atomic_replace_file(tmp.path() / "absent", target));
    EXPECT_EQ(read_all(target), "keep");
    // A folder cannot be replaced by a file: the source stays for the caller.
    const auto source = tmp.path() / "s";
    ASSERT_TRUE(write_new_private_file(source, "data"));
    std::filesystem::create_directory(tmp.path() / "dir");
    { std::ofstream(tmp.path() / "dir" / "inside") << "x"; }
    EXPECT_FALSE(atomic_replace_file(source, tmp.path() / "dir"));
    EXPECT_EQ(read_all(source), "data");
}

TEST(WriteNewPrivateFile, NeverWritesThroughAnExistingNameOrLink) {
    TempDir tmp;
    const auto existing = tmp.path() / "existing";
    { std::ofstream(existing) << "keep"; }
    EXPECT_FALSE(write_new_private_file(existing, "overwrite"));
    EXPECT_EQ(read_all(existing), "keep");
    std::filesystem::create_symlink(existing, tmp.path() / "link");
    EXPECT_FALSE(write_new_private_file(tmp.path() / "link", "overwrite"));
    EXPECT_EQ(read_all(existing), "keep");
    EXPECT_FALSE(write_new_private_file(tmp.path() / "no" / "folder", "x"));
}

}  // namespace
}  // namespace tolm::platform
