#include "app/ui/runtime/value.h"

#include <cmath>
#include <limits>

#include "app/ui/runtime/model.h"

namespace tolm::ui {

Value::Value(StructFields fields)
    : data_(std::make_shared<const StructFields>(std::move(fields))) {}

const StructFields* Value::fields() const {
    const auto* p = std::get_if<std::shared_ptr<const StructFields>>(&data_);
    return p && *p ? p->get() : nullptr;
}

const Value* Value::field(std::string_view name) const {
    const StructFields* all = fields();
    if (!all) return nullptr;
    for (const auto& [key, value] : *all)
        if (key == name) return &value;
    return nullptr;
}

bool operator==(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    if (a.kind() == Value::Kind::Struct) {
        const StructFields* fa = a.fields();
        const StructFields* fb = b.fields();
        if (fa->size() != fb->size()) return false;
        for (const auto& [key, value] : *fa) {
            const Value* other = b.field(key);
            if (!other || !(*other == value)) return false;
        }
        return true;
    }
    return a.data_ == b.data_;
}

namespace {
template <class I>
I clamp_number(const Value& v) {
    if (!v.number() || std::isnan(*v.number())) return 0;
    double d = std::trunc(*v.number());
    if (d <= static_cast<double>(std::numeric_limits<I>::min()))
        return std::numeric_limits<I>::min();
    if (d >= static_cast<double>(std::numeric_limits<I>::max()))
        return std::numeric_limits<I>::max();
    return static_cast<I>(d);
}
}  // namespace

int ValueTraits<int>::from_value(const Value& v) {
    return clamp_number<int>(v);
}
std::int64_t ValueTraits<std::int64_t>::from_value(const Value& v) {
    return clamp_number<std::int64_t>(v);
}

SharedString ValueTraits<SharedString>::from_value(const Value& v) {
    if (v.string()) return *v.string();
    if (v.enumeration()) return SharedString(v.enumeration()->name);
    return {};
}

std::string_view detail::enum_name(const Value& v) {
    if (v.enumeration()) return v.enumeration()->name;
    if (v.string()) return v.string()->str();
    return {};
}

}  // namespace tolm::ui
