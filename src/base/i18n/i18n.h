#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Translations of the texts the program produces itself (overlay, notices,
// file browser, connection stages ...). The key is the English text, so a
// text without a translation shows in English. All texts are UTF-8; a
// language is a tag such as "ko", "ja-JP" or "en_US.UTF-8".
namespace tolm::i18n {

struct Language {
    std::string code;         // as the catalogue table spells it: "ko", "en", "ja"
    std::string native_name;  // the language's name in itself
};

// The translation of the message, or the message itself.
std::string tr(std::string_view language, std::string_view message);

// The translation of the message in the given context, or the message itself.
std::string trc(std::string_view language, std::string_view context, std::string_view message);

// Translates like tr, then replaces every "{name}" with its value, pair by pair.
std::string tr_format(std::string_view language, std::string_view message,
                      const std::vector<std::pair<std::string, std::string>>& arguments);

// Translates a message that may end in a variable detail after ": ": the
// fixed part goes through the entry "<fixed part>: {detail}" and the detail
// is inserted unchanged.
std::string tr_message(std::string_view language, std::string_view message);

// The catalogue code matching a language tag ("ja_JP.UTF-8" -> "ja"), or "".
std::string normalize(std::string_view language);

// The languages with a catalogue, in table order.
const std::vector<Language>& languages();

// Number of translated entries in exactly that catalogue (0 when there is none).
std::size_t translated_count(std::string_view code);

}  // namespace tolm::i18n
