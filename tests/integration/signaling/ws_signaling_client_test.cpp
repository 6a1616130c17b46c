#include "integration/signaling/ws_signaling_client.h"

#include <gtest/gtest.h>

namespace tolm::integration {
namespace {

TEST(WsSignalingClient, StartBeforeConfigureIsRefused) {
    WsSignalingClient client;
    EXPECT_FALSE(client.start());
    EXPECT_EQ(client.state(), WsSignalingState::Idle);
}

}  // namespace
}  // namespace tolm::integration
