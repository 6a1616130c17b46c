#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolm::i18n::detail {

// One catalogue compiled into the program: language code, the language's
// name in itself, and the whole .po text.
struct EmbeddedCatalog {
    const char* code;
    const char* native_name;
    const char* text;
};

inline constexpr std::size_t kEmbeddedCatalogCount = 3;
extern const EmbeddedCatalog kEmbeddedCatalogs[kEmbeddedCatalogCount];

// The translation hook: the translated text for a language tag and a key
// (msgid, or context, 0x04 and msgid), or null. The catalogue module sets it
// during static initialisation; without that module every text stays English.
using LookupFunction = const std::string* (*)(std::string_view language, std::string_view key);
extern LookupFunction lookup;
extern const bool kLookupInstalled;

inline constexpr char kContextSeparator = '\x04';

// Looks keys up by string_view without building a string each time.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
        return std::hash<std::string_view>{}(key);
    }
};
using Catalog = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;

// Parses a .po text into its usable entries: translated, not fuzzy, not plural.
Catalog parse_catalog(std::string_view text);

// ASCII letters to lower case and "_" to "-", as language codes are compared.
std::string lower_code(std::string_view tag);

}  // namespace tolm::i18n::detail
