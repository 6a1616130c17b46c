// The program picker exchange: conditions before the dialog, and the checks
// again when the pick comes back.
#include "app/ui/program_picker.h"

#include <gtest/gtest.h>

#include "app/ui/runtime/fake_instance.h"
#include "ui/main.h"

using tolm::ui::Value;
using tolm::ui::testing::FakeInstance;

namespace {

// Runs posted closures when asked, like the interface thread would.
struct QueueBackend : tolm::ui::EventLoopBackend {
    std::vector<std::function<void()>> posted;
    std::shared_ptr<tolm::ui::ComponentInstance> create_component(std::string_view,
                                                                  std::string_view) override {
        return nullptr;
    }
    bool post(std::function<void()> f) override {
        posted.push_back(std::move(f));
        return true;
    }
    void run() override {}
    void quit() override {}
    std::uint64_t start_timer(std::chrono::milliseconds, bool, std::function<void()>) override {
        return 1;
    }
    void stop_timer(std::uint64_t) override {}
    void drain() {
        auto all = std::move(posted);
        posted.clear();
        for (auto& f : all) f();
    }
};

struct ProgramPicker : ::testing::Test {
    QueueBackend backend;
    std::shared_ptr<FakeInstance> instance = std::make_shared<FakeInstance>();
    MainWindow window{instance};
    int dialogs = 0;
    tolm::app::ui::FileDialogFilter filter;
    std::function<void(std::optional<std::string>)> pending;

    void SetUp() override {
        tolm::ui::set_event_loop_backend(&backend);
        instance->props["ai_mcp_launch_settings_open"] = Value(true);
        instance->props["ai_mcp_launch_editor_sequence"] = Value(4);
        tolm::app::ui::bind_mcp_process_picker(
            window,
            [this](const tolm::app::ui::FileDialogFilter& f,
                   std::function<void(std::optional<std::string>)> done) {
                ++dialogs;
                filter = f;
                pending = std::move(done);
            },
            [](std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); });
    }
    void TearDown() override { tolm::ui::set_event_loop_backend(nullptr); }
    McpProcessPicker picker() { return window.global<McpProcessPicker>(); }
};

TEST_F(ProgramPicker, APickSetsNameTargetThenSerialOnTheInterfaceThread) {
    picker().invoke_browse(1);
    ASSERT_EQ(dialogs, 1);
    EXPECT_EQ(filter.name, "Programs (*.exe)");
    EXPECT_EQ(filter.pattern, "exe");
    pending(std::string("/apps/tool.exe"));
    EXPECT_EQ(picker().get_serial(), 0);  // not before the interface thread runs it
    backend.drain();
    EXPECT_EQ(picker().get_name(), "tool.exe");
    EXPECT_EQ(picker().get_target(), 1);
    EXPECT_EQ(picker().get_serial(), 1);
    // The same program twice is seen twice.
    picker().invoke_browse(1);
    pending(std::string("/apps/tool.exe"));
    backend.drain();
    EXPECT_EQ(picker().get_serial(), 2);
}

TEST_F(ProgramPicker, NoDialogUnlessTheEditorCanTakeAPick) {
    struct Case {
        const char* flag;
        Value value;
        int target;
    };
    for (const Case& c :
         {Case{"ai_mcp_launch_settings_open", Value(false), 0}, Case{"logging_out", Value(true), 0},
          Case{"ai_mcp_launch_lists_saving", Value(true), 1}, Case{"", Value(), 2},
          Case{"", Value(), -1}}) {
        Value before = c.flag[0] ? instance->props[c.flag] : Value();
        if (c.flag[0]) instance->props[c.flag] = c.value;
        picker().invoke_browse(c.target);
        if (c.flag[0]) instance->props[c.flag] = before;
    }
    EXPECT_EQ(dialogs, 0);
}

TEST_F(ProgramPicker, LatePicksAndCancelsChangeNothing) {
    picker().invoke_browse(0);
    pending(std::nullopt);  // cancelled
    EXPECT_TRUE(backend.posted.empty());

    struct Case {
        const char* flag;
        Value value;
    };
    for (const Case& c :
         {Case{"ai_mcp_launch_settings_open", Value(false)}, Case{"logging_out", Value(true)},
          Case{"ai_mcp_launch_editor_sequence", Value(5)}}) {
        picker().invoke_browse(0);
        pending(std::string("/apps/x.exe"));
        Value before = instance->props[c.flag];
        instance->props[c.flag] = c.value;
        backend.drain();
        instance->props[c.flag] = before;
        EXPECT_EQ(picker().get_serial(), 0) << c.flag;
    }
}

}  // namespace
