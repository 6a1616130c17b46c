// Row models: every change announces exactly the rows it touches, through the
// Value view the window runtime uses too.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/ui/runtime/runtime.h"

namespace tolm::ui {
namespace {

struct Recorder : ModelChangeListener {
    std::vector<std::string> events;
    void row_added(std::size_t i, std::size_t n) override {
        events.push_back("add " + std::to_string(i) + "+" + std::to_string(n));
    }
    void row_changed(std::size_t i) override { events.push_back("change " + std::to_string(i)); }
    void row_removed(std::size_t i, std::size_t n) override {
        events.push_back("remove " + std::to_string(i) + "+" + std::to_string(n));
    }
    void reset() override { events.push_back("reset"); }
};

TEST(VectorModel, AnnouncesEachChangeThroughTheValueView) {
    auto model = std::make_shared<VectorModel<int>>(std::vector<int>{1, 2, 3});
    Value as_value = to_value(std::shared_ptr<Model<int>>(model));
    auto view = *as_value.model();
    auto recorder = std::make_shared<Recorder>();
    view->attach_peer(recorder);

    model->set_row_data(1, 20);
    model->set_row_data(7, 0);  // out of range: ignored, nothing announced
    model->push_back(4);
    model->insert(0, 0);
    model->erase(2);
    model->erase(99);
    model->set_vector({5});
    model->clear();

    EXPECT_EQ(recorder->events, (std::vector<std::string>{"change 1", "add 3+1", "add 0+1",
                                                          "remove 2+1", "reset", "remove 0+1"}));
    EXPECT_EQ(view->row_count(), 0u);
}

TEST(VectorModel, ValueViewReadsAndWritesRows) {
    auto model = std::make_shared<VectorModel<SharedString>>(std::vector<SharedString>{"a", "b"});
    auto view = *to_value(std::shared_ptr<Model<SharedString>>(model)).model();
    EXPECT_EQ(*view->row_data(1), Value("b"));
    EXPECT_FALSE(view->row_data(2).has_value());
    view->set_row_data(0, Value("z"));
    EXPECT_EQ(model->rows()[0], "z");
}

TEST(VectorModel, ListenerThatGoesAwayIsDropped) {
    VectorModel<int> model;
    auto recorder = std::make_shared<Recorder>();
    model.attach_peer(recorder);
    recorder.reset();
    model.push_back(1);  // must not touch the destroyed listener
    EXPECT_EQ(model.row_count(), 1u);
}

TEST(Value, ConversionsAreTotal) {
    EXPECT_EQ(from_value<int>(Value(1e12)), std::numeric_limits<int>::max());
    EXPECT_EQ(from_value<int>(Value(-1e12)), std::numeric_limits<int>::min());
    EXPECT_EQ(from_value<int>(Value(std::nan(""))), 0);
    EXPECT_EQ(from_value<int>(Value(2.9)), 2);
    EXPECT_EQ(from_value<SharedString>(Value(3.0)), "");
    EXPECT_FALSE(from_value<bool>(Value("true")));
    EXPECT_TRUE(from_value<Image>(Value()).empty());
    EXPECT_EQ(from_value<std::shared_ptr<Model<int>>>(Value())->row_count(), 0u);
}

TEST(Image, RejectsPixelCountThatDoesNotMatch) {
    EXPECT_TRUE(Image::from_rgba8(2, 2, std::vector<std::uint8_t>(15)).empty());
    Image ok = Image::from_rgba8(2, 1, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(ok.width(), 2u);
    EXPECT_EQ(ok.rgba().size(), 8u);
}

}  // namespace
}  // namespace tolm::ui
