#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tolm::platform {

enum class WindowsExecutionKind { standard_user = 0, elevated_user = 1, local_system = 2 };

struct WindowsExecutionIdentity {
    WindowsExecutionKind kind = WindowsExecutionKind::standard_user;
    std::string sid;  // "uid:<n>" here; "S-1-5-18" for the system account

    bool operator==(const WindowsExecutionIdentity&) const = default;
};

// What the saved-login rule asks of the current thread's token.
struct ThreadTokenState {
    bool open_failed = false;  // opening failed for another reason than "no token"
    bool has_token = false;    // the thread impersonates someone
    std::optional<WindowsExecutionIdentity> identity;
    bool impersonation_level_ok = false;  // above identification
    std::uint32_t session_id = 0;
};

// The identity questions of the saved-login rule. The Linux provider answers
// from the real uid (a thread never impersonates here); tests install
// simulated ones to drive the system-host rows.
class IdentityProvider {
  public:
    virtual ~IdentityProvider() = default;
    virtual std::optional<WindowsExecutionIdentity> process_identity() = 0;
    virtual ThreadTokenState thread_token() = 0;
    virtual std::uint32_t active_console_session() = 0;
    virtual std::uint32_t process_session() = 0;
    // The state folder of the thread token's user, when it can be told.
    virtual std::optional<std::filesystem::path> user_state_dir() = 0;
    // The owner of a folder as an identity text.
    virtual std::optional<std::string> owner_sid(const std::filesystem::path& folder) = 0;
    // Begins and ends acting as the user named by TOLM_HOST_USER_SID.
    virtual bool impersonate_host_user() { return false; }
    virtual void revert_to_self() {}
};

// The provider in use; set_identity_provider(nullptr) restores the real one.
IdentityProvider& identity_provider();
void set_identity_provider(std::shared_ptr<IdentityProvider> provider);

std::optional<WindowsExecutionIdentity> current_windows_execution_identity();
bool windows_saved_login_access_allowed();
bool system_saved_login_profile_allowed(const std::string& sid);

// The scope inside which the saved login may be read or written; in a
// system-account process it acts as the host user first.
class WindowsSavedLoginScope {
  public:
    WindowsSavedLoginScope();
    ~WindowsSavedLoginScope();
    WindowsSavedLoginScope(const WindowsSavedLoginScope&) = delete;
    WindowsSavedLoginScope& operator=(const WindowsSavedLoginScope&) = delete;

    bool allowed = false;

  private:
    bool impersonating_ = false;
};

}  // namespace tolm::platform
