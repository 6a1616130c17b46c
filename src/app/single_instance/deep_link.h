#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolm::app {

// The parameters of a "pellaro://oauth/callback?..." sign-in callback.
struct OAuthCallback {
    std::string code;
    std::string state;
    std::string error;
    std::string error_description;
};

std::optional<OAuthCallback> parse_oauth_callback_url(std::string_view url);

// Any argument whose scheme (before the first "://") is "pellaro", in any case.
bool is_oauth_callback_argument(std::string_view text);

// "pellaro://mcp/connect" (trailing "/" allowed, nothing else), at most 64 bytes.
bool is_mcp_connect_url(std::string_view text);

// A process-wide flag that the interface's tick takes.
void note_mcp_connect_request();
bool take_mcp_connect_request();

// Hands a callback URL to the registered handler, or keeps it (only the
// newest) until one is registered. False when the URL is no valid callback.
bool deliver_oauth_callback_url(std::string_view url);

using OAuthCallbackHandler = std::function<void(const OAuthCallback&)>;

// Replaces the handler (an empty one unregisters); a pending callback goes to
// the new handler at once.
void set_oauth_callback_handler(OAuthCallbackHandler handler);
void clear_pending_oauth_callback();

}  // namespace tolm::app
