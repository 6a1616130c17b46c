// The dynamic value that crosses between the generated accessors and the
// window runtime: one of the interface's value kinds.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/ui/runtime/types.h"

namespace tolm::ui {

class Value;
class ValueModel;

// A struct value: field names (snake_case) with their values, in any order.
using StructFields = std::vector<std::pair<std::string, Value>>;

// An enum value: the variant's name as the markup spells it.
struct EnumValue {
    std::string name;
    friend bool operator==(const EnumValue&, const EnumValue&) = default;
};

class Value {
  public:
    enum class Kind { Void, Number, String, Bool, Color, Image, Struct, Model, Enum };

    Value() = default;
    Value(double number) : data_(number) {}
    Value(int number) : data_(static_cast<double>(number)) {}
    Value(bool flag) : data_(flag) {}
    Value(SharedString text) : data_(std::move(text)) {}
    Value(const char* text) : data_(SharedString(text)) {}
    Value(Color color) : data_(color) {}
    Value(Image image) : data_(std::move(image)) {}
    Value(StructFields fields);
    Value(std::shared_ptr<ValueModel> model) : data_(std::move(model)) {}
    Value(EnumValue value) : data_(std::move(value)) {}

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    const double* number() const { return std::get_if<double>(&data_); }
    const SharedString* string() const { return std::get_if<SharedString>(&data_); }
    const bool* boolean() const { return std::get_if<bool>(&data_); }
    const Color* color() const { return std::get_if<Color>(&data_); }
    const Image* image() const { return std::get_if<Image>(&data_); }
    const StructFields* fields() const;
    const std::shared_ptr<ValueModel>* model() const {
        return std::get_if<std::shared_ptr<ValueModel>>(&data_);
    }
    const EnumValue* enumeration() const { return std::get_if<EnumValue>(&data_); }
    // A struct's field, or nullptr.
    const Value* field(std::string_view name) const;

    friend bool operator==(const Value& a, const Value& b);

  private:
    std::variant<std::monostate, double, SharedString, bool, Color, Image,
                 std::shared_ptr<const StructFields>, std::shared_ptr<ValueModel>, EnumValue>
        data_;
};

// Conversion between C++ types and Value. Total in both directions: a value of
// the wrong kind converts to the type's default, so a markup change can never
// crash the program through a conversion.
template <class T, class = void>
struct ValueTraits;

template <class T>
Value to_value(const T& v) {
    return ValueTraits<T>::to_value(v);
}
template <class T>
T from_value(const Value& v) {
    return ValueTraits<T>::from_value(v);
}

template <>
struct ValueTraits<bool> {
    static Value to_value(bool v) { return Value(v); }
    static bool from_value(const Value& v) { return v.boolean() ? *v.boolean() : false; }
};
template <>
struct ValueTraits<int> {
    static Value to_value(int v) { return Value(v); }
    static int from_value(const Value& v);
};
template <>
struct ValueTraits<float> {
    static Value to_value(float v) { return Value(static_cast<double>(v)); }
    static float from_value(const Value& v) {
        return v.number() ? static_cast<float>(*v.number()) : 0.0f;
    }
};
template <>
struct ValueTraits<double> {
    static Value to_value(double v) { return Value(v); }
    static double from_value(const Value& v) { return v.number() ? *v.number() : 0.0; }
};
template <>
struct ValueTraits<std::int64_t> {
    static Value to_value(std::int64_t v) { return Value(static_cast<double>(v)); }
    static std::int64_t from_value(const Value& v);
};
template <>
struct ValueTraits<SharedString> {
    static Value to_value(const SharedString& v) { return Value(v); }
    static SharedString from_value(const Value& v);
};
template <>
struct ValueTraits<Color> {
    static Value to_value(Color v) { return Value(v); }
    static Color from_value(const Value& v) { return v.color() ? *v.color() : Color(); }
};
template <>
struct ValueTraits<Image> {
    static Value to_value(const Image& v) { return Value(v); }
    static Image from_value(const Value& v) { return v.image() ? *v.image() : Image(); }
};

// Helpers for generated struct and enum conversions.
namespace detail {
template <class T>
void read_field(const Value& v, std::string_view name, T& out) {
    if (const Value* f = v.field(name)) out = from_value<T>(*f);
}
// The name of an enum value, from either an enum or a plain string.
std::string_view enum_name(const Value& v);
}  // namespace detail

}  // namespace tolm::ui
