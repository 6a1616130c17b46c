// The bridge against the real runtime: a window built from the fixture file,
// driven through the generated accessors.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture/gen.h"

using namespace std::chrono_literals;
using tolm::ui::Color;
using tolm::ui::Model;
using tolm::ui::SharedString;
using tolm::ui::VectorModel;

namespace {

TEST(Bridge, PropertiesAndDerivedValuesRoundTrip) {
    auto w = fx::Fixture::create();
    EXPECT_EQ(w->get_counter(), 7);  // the markup's default
    w->set_counter(41);
    EXPECT_EQ(w->get_counter(), 41);
    w->set_caption("héllo");
    EXPECT_EQ(w->get_alias(), "héllo");  // two-way alias of the label
    w->set_tint(Color::from_argb_uint8(128, 1, 2, 3));
    EXPECT_EQ(w->get_tint(), Color::from_argb_uint8(128, 1, 2, 3));
    w->set_shade(fx::Shade::dark);
    EXPECT_EQ(w->get_shade(), fx::Shade::dark);
    w->set_entry({"one", 5, fx::Shade::dark});
    EXPECT_EQ(w->get_entry(), (fx::Entry{"one", 5, fx::Shade::dark}));
    EXPECT_EQ(w->invoke_twice(21), 42);
    auto settings = w->global<fx::Settings>();
    settings.set_level(10);
    EXPECT_EQ(settings.get_doubled(), 20);
    EXPECT_EQ(w->get_settings_doubled(), 20);
    EXPECT_EQ(settings.invoke_label("k"), "[k]");
}

TEST(Bridge, CallbacksRoundTripThroughTheWindow) {
    auto w = fx::Fixture::create();
    w->on_compute([](int a, int b) { return a * b; });
    EXPECT_EQ(w->invoke_compute(6, 7), 42);
    auto settings = w->global<fx::Settings>();
    settings.on_options(
        [](const std::shared_ptr<Model<SharedString>>& keys, const SharedString& lang) {
            auto out = std::make_shared<VectorModel<SharedString>>();
            for (std::size_t i = 0; i < keys->row_count(); ++i)
                out->push_back(lang.str() + ":" + keys->row_data(i)->str());
            return std::shared_ptr<Model<SharedString>>(out);
        });
    auto keys = std::make_shared<VectorModel<SharedString>>(std::vector<SharedString>{"a", "b"});
    auto shown = settings.invoke_options(keys, "ja");
    ASSERT_EQ(shown->row_count(), 2u);
    EXPECT_EQ(*shown->row_data(1), "ja:b");
}

TEST(Bridge, VectorModelDrivesTheRepeaterWithInPlaceUpdates) {
    auto w = fx::Fixture::create();
    auto rows = std::make_shared<VectorModel<fx::Entry>>(
        std::vector<fx::Entry>{{"a", 1, {}}, {"b", 2, {}}});
    w->set_entries(rows);
    EXPECT_EQ(w->get_entry_count(), 2);
    EXPECT_EQ(w->get_first_title(), "a");
    rows->set_row_data(0, {"changed", 1, {}});
    EXPECT_EQ(w->get_first_title(), "changed");
    rows->push_back({"c", 3, {}});
    EXPECT_EQ(w->get_entry_count(), 3);
    rows->erase(0);
    EXPECT_EQ(w->get_first_title(), "b");
    EXPECT_EQ(w->get_entries(), rows);
}

TEST(Bridge, ClosurePostedFromAWorkerRunsOnTheInterfaceThread) {
    auto w = fx::Fixture::create();
    w->show();
    const auto ui_thread = std::this_thread::get_id();
    std::atomic<bool> ran_on_ui{false};
    std::thread worker([&] {
        tolm::ui::invoke_from_event_loop([&] {
            ran_on_ui = std::this_thread::get_id() == ui_thread;
            w->set_counter(99);
            tolm::ui::quit_event_loop();
        });
    });
    tolm::ui::run_event_loop();
    worker.join();
    w->hide();
    EXPECT_TRUE(ran_on_ui);
    EXPECT_EQ(w->get_counter(), 99);
}

TEST(Bridge, TimersFireOnTheLoop) {
    auto w = fx::Fixture::create();
    w->show();
    int ticks = 0;
    tolm::ui::Timer repeated;
    repeated.start(tolm::ui::TimerMode::Repeated, 5ms, [&] {
        if (++ticks == 3) tolm::ui::quit_event_loop();
    });
    tolm::ui::run_event_loop();
    repeated.stop();
    w->hide();
    EXPECT_EQ(ticks, 3);
}

}  // namespace
