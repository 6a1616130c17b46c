#include "app/single_instance/deep_link.h"

#include <atomic>
#include <mutex>

namespace tolm::app {
namespace {

constexpr std::string_view kScheme = "pellaro";
constexpr std::size_t kMaxUrlBytes = 4096;
constexpr std::size_t kMaxDecodedBytes = 2048;
constexpr std::size_t kMaxMcpLinkBytes = 64;

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// The text after "pellaro://", or nothing when the scheme is another.
std::optional<std::string_view> after_scheme(std::string_view text) {
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos || lowered(text.substr(0, separator)) != kScheme) {
        return std::nullopt;
    }
    return text.substr(separator + 3);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool decode_component(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // Both digits must lie inside the component.
            if (i + 2 >= text.size()) return false;
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0) return false;
            out.push_back(static_cast<char>(high << 4 | low));
            i += 2;
        } else {
            out.push_back(c);
        }
        if (out.size() > kMaxDecodedBytes) return false;
    }
    return true;
}

struct CallbackChannel {
    std::mutex mutex;
    OAuthCallbackHandler handler;
    std::optional<OAuthCallback> pending;
};

CallbackChannel& channel() {
    static CallbackChannel instance;
    return instance;
}

std::atomic<bool> mcp_connect_requested{false};

}  // namespace

std::optional<OAuthCallback> parse_oauth_callback_url(std::string_view url) {
    if (url.empty() || url.size() > kMaxUrlBytes) return std::nullopt;
    for (char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte == 0x7F) return std::nullopt;
    }
    std::optional<std::string_view> rest = after_scheme(url);
    if (!rest) return std::nullopt;
    std::string_view remainder = rest->substr(0, rest->find('#'));
    const std::size_t question = remainder.find('?');
    const std::string_view path = remainder.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : remainder.substr(question + 1);
    if (lowered(without_trailing_slashes(path)) != "oauth/callback") return std::nullopt;

    OAuthCallback callback;
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t amp = query.find('&', start);
        const std::string_view piece = query.substr(
            start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
        if (piece.empty()) continue;
        const std::size_t equals = piece.find('=');
        std::string key;
        std::string value;
        if (!decode_component(piece.substr(0, equals), key)) return std::nullopt;
        if (equals != std::string_view::npos &&
            !decode_component(piece.substr(equals + 1), value)) {
            return std::nullopt;
        }
        if (key == "code") {
            callback.code = std::move(value);
        } else if (key == "state") {
            callback.state = std::move(value);
        } else if (key == "error") {
            callback.error = std::move(value);
        } else if (key == "error_description") {
            callback.error_description = std::move(value);
        }
    }
    return callback;
}

bool is_oauth_callback_argument(std::string_view text) {
    return after_scheme(text).has_value();
}

bool is_mcp_connect_url(std::string_view text) {
    if (text.size() > kMaxMcpLinkBytes) return false;
    const std::optional<std::string_view> rest = after_scheme(text);
    return rest && lowered(without_trailing_slashes(*rest)) == "mcp/connect";
}

void note_mcp_connect_request() {
    mcp_connect_requested.store(true);
}

bool take_mcp_connect_request() {
    return mcp_connect_requested.exchange(false);
}

bool deliver_oauth_callback_url(std::string_view url) {
    std::optional<OAuthCallback> callback = parse_oauth_callback_url(url);
    if (!callback) return false;
    OAuthCallbackHandler handler;
    {
        std::lock_guard lock(channel().mutex);
        if (!channel().handler) {
            channel().pending = std::move(callback);
            return true;
        }
        handler = channel().handler;
    }
    // Called without the lock: a handler may register or clear itself.
    handler(*callback);
    return true;
}

void set_oauth_callback_handler(OAuthCallbackHandler handler) {
    std::optional<OAuthCallback> pending;
    OAuthCallbackHandler copy;
    {
        std::lock_guard lock(channel().mutex);
        channel().handler = std::move(handler);
        if (channel().handler && channel().pending) {
            pending = std::move(channel().pending);
            channel().pending.reset();
            copy = channel().handler;
        }
    }
    if (pending) copy(*pending);
}

void clear_pending_oauth_callback() {
    std::lock_guard lock(channel().mutex);
    channel().pending.reset();
}

}  // namespace tolm::app
