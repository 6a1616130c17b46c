#include <gtest/gtest.h>

#include "app/settings/records/tab_media_state.h"
#include "app/settings/terminal/remote_terminal_mailbox.h"

namespace tolm::client {
namespace {

void push(RemoteTerminalEventMailbox& box, std::uint32_t session, const std::string& data) {
    box.push(session, 1, 2, 0, data.data(), data.size(), 0, 0, false);
}

std::vector<std::uint64_t> sequences(const RemoteTerminalEventRead& read) {
    std::vector<std::uint64_t> out;
    for (const auto& e : read.events) out.push_back(e.sequence);
    return out;
}

TEST(RemoteTerminalMailbox, ReadsBySessionAndPosition) {
    RemoteTerminalEventMailbox box(65536, 262144);
    auto read = box.read(0, 0);
    EXPECT_TRUE(read.events.empty());
    EXPECT_EQ(read.latest_sequence, 0u);
    EXPECT_FALSE(read.dropped);
    EXPECT_TRUE(box.read(0, 5).dropped) << "beyond the last sequence";

    push(box, 7, "a");
    push(box, 7, "b");
    push(box, 7, "c");
    push(box, 9, "d");
    read = box.read(7, 1);
    EXPECT_EQ(sequences(read), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(read.latest_sequence, 4u);
    EXPECT_EQ(sequences(box.read(0, 0)).size(), 4u);
    read = box.read(8, 0);
    EXPECT_TRUE(read.events.empty());
    EXPECT_FALSE(read.dropped);
}

TEST(RemoteTerminalMailbox, ShortensAndDrops) {
    RemoteTerminalEventMailbox small(10, 1000);
    push(small, 1, "0123456789abcde");
    auto read = small.read(1, 0);
    ASSERT_EQ(read.events.size(), 1u);
    EXPECT_EQ(read.events[0].payload, "56789abcde");
    EXPECT_TRUE(read.dropped);

    RemoteTerminalEventMailbox box(65536, 1 << 30);
    for (int i = 0; i < 2049; ++i) push(box, 3, "x");
    EXPECT_TRUE(box.read(3, 0).dropped) << "the oldest event went";
    EXPECT_FALSE(box.read(3, 1).dropped);
    EXPECT_EQ(box.read(3, 1).events.size(), 2048u);
}

TEST(RemoteTerminalMailbox, SessionLimitAndClear) {
    RemoteTerminalEventMailbox box(65536, 262144);
    for (std::uint32_t s = 1; s <= 32; ++s) push(box, s, "x");
    push(box, 33, "y");
    auto read = box.read(1, 0);
    EXPECT_TRUE(read.events.empty());
    EXPECT_TRUE(read.dropped) << "the oldest session made room";
    EXPECT_FALSE(box.read(2, 0).dropped);

    box.clear();
    push(box, 2, "z");
    read = box.read(2, 33);
    EXPECT_FALSE(read.dropped);
    EXPECT_EQ(sequences(read), (std::vector<std::uint64_t>{34}));
    EXPECT_TRUE(box.read(2, 10).dropped);
}

TEST(TabMediaSwitch, ChangesOnceAndCounts) {
    TabMediaState state;
    int wakes = 0;
    std::vector<bool> overview;
    TabMediaHooks hooks;
    hooks.set_overview_visible = [&](bool v) { overview.push_back(v); };
    hooks.wake_session = [&] { ++wakes; };
    EXPECT_TRUE(set_tab_media_active(state, hooks, true));
    EXPECT_FALSE(set_tab_media_active(state, hooks, true));
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(state.word.load(), 1u);

    state.word = 15;
    EXPECT_TRUE(set_tab_media_active(state, hooks, false));
    EXPECT_EQ(state.word.load(), 16u);
    EXPECT_FALSE(set_tab_media_active(state, hooks, false));
    EXPECT_EQ(overview.back(), false) << "the overview hides even when the word was clear";
    EXPECT_EQ(overview.size(), 4u);
}

}  // namespace
}  // namespace tolm::client
