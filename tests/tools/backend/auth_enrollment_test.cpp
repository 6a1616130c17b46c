// Sign-in refresh and MQTT enrolment, checked with the client's own reply rules.
#include "backend_fixture.h"
#include "integration/signaling/mqtt_enrollment.h"

namespace tolm::devbackend::testing {
namespace {

using integration::EnrollmentRole;

TEST_F(BackendTest, RefreshTurnsALoginIntoAnAccessToken) {
    const std::string login = backend_->create_login("alice");
    const auto reply = post("/auth/refresh", {{"refreshToken", login}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto body = reply.json();
    EXPECT_FALSE(body.value("access_token", "").empty());
    const int lifetime = body.value("expires_in", 0);
    EXPECT_GE(lifetime, 61);
    EXPECT_LE(lifetime, 259200);
    EXPECT_EQ(login.substr(0, 5), "plr1.");
}

TEST_F(BackendTest, RefreshRefusesUnknownRevokedAndMalformedRequests) {
    const std::string revoked = backend_->create_login("bob");
    backend_->revoke_login(revoked);
    struct Case {
        nlohmann::json body;
        long status;
        std::string code;
    };
    const Case cases[] = {
        {{{"refreshToken", "plr1.unknown"}}, 401, "AUTH_SESSION_EXPIRED"},
        {{{"refreshToken", revoked}}, 401, "AUTH_SESSION_EXPIRED"},
        {{{"refreshToken", 42}}, 400, "INVALID_REQUEST"},
        {nlohmann::json::array(), 400, "INVALID_REQUEST"},
    };
    for (const auto& c : cases) {
        const auto reply = post("/auth/refresh", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body.dump();
        EXPECT_EQ(reply.json().value("code", ""), c.code) << c.body.dump();
    }
}

TEST_F(BackendTest, RevokingALoginEndsItsAccessTokens) {
    const std::string login = backend_->create_login("carol");
    const auto token =
        post("/auth/refresh", {{"refreshToken", login}}).json().value("access_token", "");
    ASSERT_FALSE(token.empty());
    backend_->revoke_login(login);
    EXPECT_EQ(post("/mqtt/enrollments", {{"role", "controller"}}, token).status, 401);
}

TEST_F(BackendTest, EnrolmentRepliesPassTheClientsChecks) {
    const std::string token = access_token("dave");
    const std::string attended = backend_->make_attended_credential();
    struct Case {
        std::string bearer;
        nlohmann::json body;
        bool attended;
        EnrollmentRole role;
    };
    const Case cases[] = {
        {token, {{"role", "controller"}}, false, EnrollmentRole::Controller},
        {token, {{"role", "host"}, {"hostId", "host-0001-abcd"}}, false, EnrollmentRole::Host},
        {attended, nlohmann::json::object(), true, EnrollmentRole::AttendedHost},
    };
    for (const auto& c : cases) {
        const auto reply = enroll(c.bearer, c.body, c.attended);
        integration::MqttEnrollment parsed;
        EXPECT_TRUE(integration::parse_mqtt_enrollment(reply.dump(), c.role,
                                                       backend_->broker_domain(), 50, parsed))
            << reply.dump();
        EXPECT_EQ(parsed.url, backend_->broker_url());
    }
    EXPECT_FALSE(backend_->host_client_id("host-0001-abcd").empty());
    EXPECT_FALSE(backend_->host_client_id("attended-" + std::string(64, 'x')).size() > 0);
}

TEST_F(BackendTest, EnrolmentRefusesMissingCredentialsAndBadBodies) {
    const std::string token = access_token("erin");
    const std::string attended = backend_->make_attended_credential();
    expect_statuses({
        {"/mqtt/enrollments", {{"role", "controller"}}, "", 401},
        {"/mqtt/enrollments", {{"role", "controller"}}, "pat_forged", 401},
        {"/mqtt/enrollments", {{"role", "host"}, {"hostId", "host-0001-abcd"}}, attended, 401},
        {"/mqtt/attended/enrollments", nlohmann::json::object(), token, 401},
        {"/mqtt/enrollments", {{"role", "admin"}}, token, 400},
        {"/mqtt/enrollments", {{"role", "host"}, {"hostId", "short"}}, token, 400},
        {"/mqtt/enrollments", {{"role", "host"}, {"hostId", "has space in it"}}, token, 400},
    });
}

}  // namespace
}  // namespace tolm::devbackend::testing
