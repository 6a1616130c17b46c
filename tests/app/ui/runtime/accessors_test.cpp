// The generated accessors of the fixture module: each kind of member has the
// signature the binding code expects and reaches the instance under the
// markup's own name, with values converted both ways.
#include <gtest/gtest.h>

#include <type_traits>

#include "app/ui/runtime/fake_instance.h"
#include "fixture/gen.h"

using tolm::ui::Color;
using tolm::ui::Image;
using tolm::ui::Model;
using tolm::ui::SharedString;
using tolm::ui::Value;
using tolm::ui::VectorModel;
using tolm::ui::testing::FakeInstance;

// Signatures, checked when this file compiles.
static_assert(std::is_same_v<decltype(&fx::Fixture::get_counter), int (fx::Fixture::*)() const>);
static_assert(
    std::is_same_v<decltype(&fx::Fixture::set_counter), void (fx::Fixture::*)(const int&) const>);
static_assert(std::is_same_v<decltype(&fx::Fixture::get_ratio), float (fx::Fixture::*)() const>);
static_assert(
    std::is_same_v<decltype(&fx::Fixture::get_caption), SharedString (fx::Fixture::*)() const>);
static_assert(std::is_same_v<decltype(&fx::Fixture::get_flag), bool (fx::Fixture::*)() const>);
static_assert(std::is_same_v<decltype(&fx::Fixture::get_tint), Color (fx::Fixture::*)() const>);
static_assert(std::is_same_v<decltype(&fx::Fixture::get_picture), Image (fx::Fixture::*)() const>);
static_assert(
    std::is_same_v<decltype(&fx::Fixture::get_shade), fx::Shade (fx::Fixture::*)() const>);
static_assert(
    std::is_same_v<decltype(&fx::Fixture::get_entry), fx::Entry (fx::Fixture::*)() const>);
static_assert(std::is_same_v<decltype(&fx::Fixture::get_entries),
                             std::shared_ptr<Model<fx::Entry>> (fx::Fixture::*)() const>);
static_assert(std::is_same_v<decltype(&fx::Fixture::get_gap), float (fx::Fixture::*)() const>);
static_assert(
    std::is_same_v<decltype(&fx::Fixture::get_alias), SharedString (fx::Fixture::*)() const>);
static_assert(std::is_same_v<decltype(&fx::Fixture::invoke_compute),
                             int (fx::Fixture::*)(const int&, const int&) const>);
static_assert(
    std::is_same_v<decltype(&fx::Fixture::invoke_twice), int (fx::Fixture::*)(const int&) const>);
static_assert(std::is_same_v<decltype(&fx::Fixture::invoke_picked),
                             void (fx::Fixture::*)(const fx::Entry&, const int&) const>);
static_assert(
    std::is_same_v<decltype(&fx::Settings::invoke_options),
                   std::shared_ptr<Model<SharedString>> (fx::Settings::*)(
                       const std::shared_ptr<Model<SharedString>>&, const SharedString&) const>);
static_assert(std::is_same_v<decltype(&fx::Settings::invoke_label),
                             SharedString (fx::Settings::*)(const SharedString&) const>);
static_assert(
    std::is_same_v<decltype(std::declval<fx::Fixture>().global<fx::Settings>()), fx::Settings>);

// Output properties get no setter.
template <class T>
concept HasSetEntryCount = requires(T t) {
    t.set_entry_count(1);
};
template <class T>
concept HasSetDoubled = requires(T t) {
    t.set_doubled(1);
};
static_assert(!HasSetEntryCount<fx::Fixture>);
static_assert(!HasSetDoubled<fx::Settings>);
static_assert(requires(fx::Settings s) { s.set_level(1); });

namespace {

struct Accessors : ::testing::Test {
    std::shared_ptr<FakeInstance> instance = std::make_shared<FakeInstance>();
    fx::Fixture window{instance};
};

TEST_F(Accessors, PropertiesUseMarkupNamesAndConvertEachKind) {
    window.set_counter(42);
    window.set_caption("hello");
    window.set_flag(true);
    window.set_tint(Color::from_rgb_uint8(1, 2, 3));
    window.set_shade(fx::Shade::pale_blue);
    window.set_entry({"row", 3, fx::Shade::dark});
    instance->props["entry-count"] = Value(5);

    EXPECT_EQ(window.get_counter(), 42);
    EXPECT_EQ(window.get_caption(), "hello");
    EXPECT_TRUE(window.get_flag());
    EXPECT_EQ(window.get_tint(), Color::from_rgb_uint8(1, 2, 3));
    EXPECT_EQ(window.get_shade(), fx::Shade::pale_blue);
    EXPECT_EQ(window.get_entry(), (fx::Entry{"row", 3, fx::Shade::dark}));
    EXPECT_EQ(window.get_entry_count(), 5);
    // Enums travel as the markup's variant names.
    ASSERT_NE(instance->props["shade"].enumeration(), nullptr);
    const Value* shade = instance->props["entry"].field("shade");
    ASSERT_NE(shade, nullptr);
    EXPECT_EQ(fx::Shade::dark, tolm::ui::from_value<fx::Shade>(*shade));
}

TEST_F(Accessors, ModelsKeepTheirIdentityAcrossTheBoundary) {
    auto rows = std::make_shared<VectorModel<fx::Entry>>(
        std::vector<fx::Entry>{{"a", 1, {}}, {"b", 2, {}}});
    window.set_entries(rows);
    auto back = window.get_entries();
    EXPECT_EQ(back, rows);  // the same C++ model, not a copy
    EXPECT_EQ(back->row_count(), 2u);
}

TEST_F(Accessors, CallbacksConvertArgumentsAndResults) {
    window.on_compute([](int a, int b) { return a * 10 + b; });
    EXPECT_EQ(window.invoke_compute(4, 2), 42);

    fx::Entry seen;
    int seen_index = -1;
    window.on_picked([&](const fx::Entry& e, int index) {
        seen = e;
        seen_index = index;
    });
    window.invoke_picked({"x", 9, fx::Shade::dark}, 3);
    EXPECT_EQ(seen, (fx::Entry{"x", 9, fx::Shade::dark}));
    EXPECT_EQ(seen_index, 3);
}

TEST_F(Accessors, HandlerThatThrowsYieldsTheDefault) {
    window.on_compute([](int, int) -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(window.invoke_compute(1, 2), 0);
}

TEST_F(Accessors, MissingArgumentsAndWrongKindsBecomeDefaults) {
    int got = -1;
    window.on_compute([&](int a, int b) {
        got = a + b;
        return 0;
    });
    instance->invoke("compute", {Value("not a number")});
    EXPECT_EQ(got, 0);
    instance->props["counter"] = Value("seven");
    EXPECT_EQ(window.get_counter(), 0);
    instance->props["entry"] = Value(3.0);
    EXPECT_EQ(window.get_entry(), fx::Entry{});
}

TEST_F(Accessors, GlobalsReachTheirOwnNames) {
    auto settings = window.global<fx::Settings>();
    settings.set_user_name("bo");
    settings.on_ask(
        [](const SharedString& q, int n) { return SharedString(q.str() + std::to_string(n)); });
    settings.on_options([](const std::shared_ptr<Model<SharedString>>& keys, const SharedString&) {
        auto out = std::make_shared<VectorModel<SharedString>>();
        for (std::size_t i = 0; i < keys->row_count(); ++i)
            out->push_back("<" + keys->row_data(i)->str() + ">");
        return std::shared_ptr<Model<SharedString>>(out);
    });
    EXPECT_EQ(instance->props["Settings.user-name"], Value("bo"));
    EXPECT_EQ(settings.invoke_ask("q", 2), "q2");
    auto keys = std::make_shared<VectorModel<SharedString>>(std::vector<SharedString>{"auto", "x"});
    auto shown = settings.invoke_options(keys, "en");
    ASSERT_EQ(shown->row_count(), 2u);
    EXPECT_EQ(*shown->row_data(0), "<auto>");
}

}  // namespace
