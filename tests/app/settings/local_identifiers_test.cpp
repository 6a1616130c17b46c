#include "app/settings/identifiers/local_identifiers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/settings/temp_state_dir.h"

namespace tolm {
namespace {

bool lower_hex(const std::string& s) {
    return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(LocalIdentifiers, GeneratedIds) {
    const auto a = generate_local_id_with_prefix("p-");
    const auto b = generate_local_id_with_prefix("p-");
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 34u);
    EXPECT_TRUE(lower_hex(a.substr(2)));
}

TEST(LocalIdentifiers, ControllerIdKeepsValidAndReplacesInvalid) {
    test::TempStateDir state;
    const auto file = state.path() / "controller-id.txt";
    const auto created = load_or_create_controller_id(state.path());
    EXPECT_EQ(created.rfind("local-controller-", 0), 0u);
    EXPECT_EQ(created.size(), 49u);
    EXPECT_EQ(load_or_create_controller_id(state.path()), created);

    const std::string kept96(96, 'a');
    std::ofstream(file) << kept96 << "\n";
    EXPECT_EQ(load_or_create_controller_id(state.path()), kept96);
    for (const std::string& bad : {std::string("abc"), std::string("abc defgh"),
                                   std::string(97, 'a'), std::string("abcdefgh\r")}) {
        std::ofstream(file, std::ios::binary) << bad << "\n";
        const auto id = load_or_create_controller_id(state.path());
        EXPECT_EQ(id.rfind("local-controller-", 0), 0u) << bad;
    }
}

TEST(LocalIdentifiers, AttendedCredential) {
    test::TempStateDir state;
    std::string credential, error;
    ASSERT_TRUE(integration::load_attended_host_credential(state.path(), credential, error));
    EXPECT_EQ(credential.size(), 76u);
    struct stat st {};
    ASSERT_EQ(::stat((state.path() / "attended-host.credential").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the credential is a secret";
    std::string again;
    ASSERT_TRUE(integration::load_attended_host_credential(state.path(), again, error));
    EXPECT_EQ(again, credential);

    const auto id = integration::attended_host_id(credential);
    EXPECT_EQ(id.size(), 73u);
    EXPECT_EQ(id.rfind("attended-", 0), 0u);
    std::string upper = credential;
    upper.back() = 'A';
    EXPECT_TRUE(integration::attended_host_id(upper).empty());
    EXPECT_TRUE(integration::attended_host_id(credential.substr(0, 75)).empty());
    EXPECT_TRUE(integration::attended_host_id("").empty());

    std::ofstream(state.path() / "attended-host.credential") << credential << " \n";
    EXPECT_FALSE(integration::load_attended_host_credential(state.path(), again, error));
    EXPECT_EQ(error, "Invalid attended host identity");
    EXPECT_TRUE(again.empty());

    EXPECT_FALSE(
        integration::load_attended_host_credential(state.path() / "missing", again, error));
    EXPECT_EQ(error, "Could not lock attended host identity");
}

}  // namespace
}  // namespace tolm

namespace tolm {
namespace {

TEST(LocalIdentifiers, AccessorsUseTheIdentityFolder) {
    test::TempStateDir state;
    const auto controller = load_or_create_controller_id();
    EXPECT_EQ(controller.rfind("local-controller-", 0), 0u);
    EXPECT_EQ(load_or_create_controller_id(), controller);
    const auto host = load_or_create_host_id();
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(load_or_create_host_id(), host);
}

}  // namespace
}  // namespace tolm
