#include <algorithm>
#include <memory>
#include <unordered_map>

#include "base/i18n/i18n.h"
#include "base/i18n/i18n_detail.h"

namespace tolm::i18n {

namespace detail {

std::string lower_code(std::string_view tag) {
    std::string code(tag);
    for (char& c : code) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '_') c = '-';
    }
    return code;
}

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The text of a quoted operand with the usual escapes; anything that is not
// a quoted string reads as empty.
std::string unquote(std::string_view operand) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!operand.empty() && is_space(operand.front())) operand.remove_prefix(1);
    while (!operand.empty() && is_space(operand.back())) operand.remove_suffix(1);
    if (operand.size() < 2 || operand.front() != '"' || operand.back() != '"') return {};
    operand = operand.substr(1, operand.size() - 2);
    std::string text;
    text.reserve(operand.size());
    for (std::size_t i = 0; i < operand.size(); ++i) {
        const char c = operand[i];
        if (c != '\\' || i + 1 == operand.size()) {
            text.push_back(c);
            continue;
        }
        const char next = operand[++i];
        switch (next) {
            case '"':
                text.push_back('"');
                break;
            case '\\':
                text.push_back('\\');
                break;
            case 'n':
                text.push_back('\n');
                break;
            case 'r':
                text.push_back('\r');
                break;
            case 't':
                text.push_back('\t');
                break;
            default:
                text.push_back('\\');
                text.push_back(next);
                break;
        }
    }
    return text;
}

class CatalogParser {
  public:
    void line(std::string_view line) {
        while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
        if (std::all_of(line.begin(), line.end(), is_blank)) {
            commit();
        } else if (line.starts_with("#,")) {
            if (state_ == kAfterMsgstr) commit();
            if (line.find("fuzzy") != std::string_view::npos) fuzzy_ = true;
        } else if (line.starts_with("#")) {
            if (state_ == kAfterMsgstr) commit();
        } else if (line.starts_with("msgctxt ")) {
            if (state_ == kAfterMsgstr) commit();
            context_ = unquote(line.substr(8));
            state_ = kAfterMsgctxt;
        } else if (line.starts_with("msgid ")) {
            if (state_ == kAfterMsgstr) commit();
            msgid_ = unquote(line.substr(6));
            state_ = kAfterMsgid;
        } else if (line.starts_with("msgstr ")) {
            msgstr_ = unquote(line.substr(7));
            state_ = kAfterMsgstr;
        } else if (line.starts_with("\"")) {
            switch (state_) {
                case kAfterMsgctxt:
                    context_ += unquote(line);
                    break;
                case kAfterMsgid:
                    msgid_ += unquote(line);
                    break;
                case kAfterMsgstr:
                    msgstr_ += unquote(line);
                    break;
                default:
                    break;
            }
        }
        // Anything else, plural forms included, is not used.
    }

    Catalog finish() {
        commit();
        return std::move(catalog_);
    }

  private:
    enum State { kNone, kAfterMsgctxt, kAfterMsgid, kAfterMsgstr };

    void commit() {
        if (!msgid_.empty() && !msgstr_.empty() && !fuzzy_) {
            std::string key = context_.empty() ? msgid_ : context_ + kContextSeparator + msgid_;
            catalog_.insert_or_assign(std::move(key), std::move(msgstr_));
        }
        context_.clear();
        msgid_.clear();
        msgstr_.clear();
        fuzzy_ = false;
        state_ = kNone;
    }

    Catalog catalog_;
    std::string context_, msgid_, msgstr_;
    bool fuzzy_ = false;
    State state_ = kNone;
};

struct Registry {
    std::vector<Language> languages;
    std::unordered_map<std::string, Catalog> catalogs;  // by lower-cased code
};

const Registry& registry() {
    static const Registry built = [] {
        Registry r;
        for (const EmbeddedCatalog& record : kEmbeddedCatalogs) {
            r.languages.push_back(Language{record.code, record.native_name});
            r.catalogs[lower_code(record.code)] = parse_catalog(record.text);
        }
        return r;
    }();
    return built;
}

// Drops the last "-" subtag; false when there is none.
bool drop_last_subtag(std::string& code) {
    const std::size_t dash = code.rfind('-');
    if (dash == std::string::npos) return false;
    code.resize(dash);
    return true;
}

const std::string* lookup_in_catalogs(std::string_view language, std::string_view key) {
    const Registry& r = registry();
    std::string code = lower_code(language);
    do {
        if (code.empty()) return nullptr;
        if (auto catalog = r.catalogs.find(code); catalog != r.catalogs.end()) {
            if (auto entry = catalog->second.find(key); entry != catalog->second.end()) {
                return &entry->second;
            }
        }
    } while (drop_last_subtag(code));
    return nullptr;
}

bool install_lookup() {
    lookup = &lookup_in_catalogs;
    return true;
}

}  // namespace

Catalog parse_catalog(std::string_view text) {
    CatalogParser parser;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        parser.line(line);
    }
    return parser.finish();
}

const bool kLookupInstalled = install_lookup();

}  // namespace detail

std::string normalize(std::string_view language) {
    std::string code = detail::lower_code(language);
    code.resize(std::min(code.find_first_of(".@"), code.size()));
    if (code.empty()) return {};
    const auto& table = detail::registry().languages;
    do {
        for (const Language& entry : table) {
            if (detail::lower_code(entry.code) == code) return entry.code;
        }
    } while (detail::drop_last_subtag(code));
    return {};
}

const std::vector<Language>& languages() {
    return detail::registry().languages;
}

std::size_t translated_count(std::string_view code) {
    const auto& catalogs = detail::registry().catalogs;
    const auto found = catalogs.find(std::string(code));
    return found != catalogs.end() ? found->second.size() : 0;
}

}  // namespace tolm::i18n
