// Command-line arguments another program can start us with: "pellaro://" deep links,
// the OAuth sign-in callback and its query arguments, and the MCP connect link, taken
// the way a start with such an argument takes them.
#include <cstdlib>
#include <string_view>

#include "app/single_instance/deep_link.h"
#include "fuzz_target.h"

namespace app = tolm::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view argument(reinterpret_cast<const char*>(data), size);
    const bool ours = app::is_oauth_callback_argument(argument);
    const bool mcp = app::is_mcp_connect_url(argument);
    const auto callback = app::parse_oauth_callback_url(argument);
    // Anything taken as a link must be one of ours.
    if ((mcp || callback) && !ours) std::abort();
    if (!ours) return 0;
    if (mcp) {
        app::note_mcp_connect_request();
        app::take_mcp_connect_request();
        return 0;
    }
    bool handled = false;
    app::set_oauth_callback_handler([&](const app::OAuthCallback&) { handled = true; });
    if (app::deliver_oauth_callback_url(argument) != callback.has_value() ||
        handled != callback.has_value()) {
        std::abort();
    }
    app::set_oauth_callback_handler({});
    app::deliver_oauth_callback_url(argument);
    app::clear_pending_oauth_callback();
    return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seed_frames() {
    std::vector<std::vector<uint8_t>> seeds;
    for (const std::string_view link :
         {"pellaro://oauth/callback?code=abc%20123&state=xyz",
          "PELLARO://OAuth/Callback/?error=access_denied&error_description=User+said+no#frag",
          "pellaro://mcp/connect", "pellaro://mcp/connect/", "pellaro://oauth/callback?&&=&code",
          "https://example.org/oauth/callback?code=1"}) {
        seeds.emplace_back(link.begin(), link.end());
    }
    return seeds;
}
