#include <string>

#include "base/i18n/i18n.h"
#include "base/i18n/i18n_detail.h"

namespace tolm::i18n {

namespace detail {
// Constant-initialised to null, so the catalogue module may set it from its
// own static initialisation in any order.
LookupFunction lookup = nullptr;
}  // namespace detail

namespace {

const std::string* find(std::string_view language, std::string_view key) {
    const detail::LookupFunction hook = detail::lookup;
    return hook != nullptr ? hook(language, key) : nullptr;
}

// Replaces every occurrence of `placeholder`, continuing after each inserted
// value so that a value is never searched again for the same placeholder.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    if (placeholder.empty()) return;
    std::size_t from = 0;
    while ((from = text.find(placeholder, from)) != std::string::npos) {
        text.replace(from, placeholder.size(), value);
        from += value.size();
    }
}

}  // namespace

std::string tr(std::string_view language, std::string_view message) {
    const std::string* found = find(language, message);
    return found != nullptr ? *found : std::string(message);
}

std::string trc(std::string_view language, std::string_view context, std::string_view message) {
    std::string key;
    key.reserve(context.size() + 1 + message.size());
    key.append(context).push_back(detail::kContextSeparator);
    key.append(message);
    const std::string* found = find(language, key);
    return found != nullptr ? *found : std::string(message);
}

std::string tr_format(std::string_view language, std::string_view message,
                      const std::vector<std::pair<std::string, std::string>>& arguments) {
    std::string text = tr(language, message);
    for (const auto& [name, value] : arguments) replace_all(text, "{" + name + "}", value);
    return text;
}

std::string tr_message(std::string_view language, std::string_view message) {
    if (detail::lookup == nullptr) return std::string(message);
    if (const std::string* whole = find(language, message)) return *whole;
    const std::size_t colon = message.find(": ");
    if (colon == std::string_view::npos) return std::string(message);
    const std::string key = std::string(message.substr(0, colon)) + ": {detail}";
    const std::string* found = find(language, key);
    if (found == nullptr) return std::string(message);
    std::string text = *found;
    constexpr std::string_view kDetail = "{detail}";
    if (const std::size_t at = text.find(kDetail); at != std::string::npos) {
        text.replace(at, kDetail.size(), message.substr(colon + 2));
    }
    return text;
}

}  // namespace tolm::i18n
