#include "app/settings/login/saved_login_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace tolm::platform {
namespace {

std::string uid_sid(uid_t uid) {
    return "uid:" + std::to_string(uid);
}

class LinuxIdentityProvider final : public IdentityProvider {
  public:
    std::optional<WindowsExecutionIdentity> process_identity() override {
        // Only the service stand-in runs as the system account; a user
        // process is elevated when its effective uid differs from its own.
        const auto kind = ::geteuid() != ::getuid() ? WindowsExecutionKind::elevated_user
                                                    : WindowsExecutionKind::standard_user;
        return WindowsExecutionIdentity{kind, uid_sid(::getuid())};
    }
    ThreadTokenState thread_token() override { return {}; }
    std::uint32_t active_console_session() override { return 1; }
    std::uint32_t process_session() override { return 1; }
    std::optional<std::filesystem::path> user_state_dir() override { return std::nullopt; }
    std::optional<std::string> owner_sid(const std::filesystem::path& folder) override {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
        return uid_sid(st.st_uid);
    }
};

std::mutex provider_mutex;
std::shared_ptr<IdentityProvider> current_provider;

// The process identity is asked once and kept; a failed ask is retried.
std::mutex identity_mutex;
std::optional<WindowsExecutionIdentity> cached_identity;

}  // namespace

IdentityProvider& identity_provider() {
    std::lock_guard guard(provider_mutex);
    if (!current_provider) current_provider = std::make_shared<LinuxIdentityProvider>();
    return *current_provider;
}

void set_identity_provider(std::shared_ptr<IdentityProvider> provider) {
    {
        std::lock_guard guard(provider_mutex);
        current_provider = std::move(provider);
    }
    std::lock_guard guard(identity_mutex);
    cached_identity.reset();
}

std::optional<WindowsExecutionIdentity> current_windows_execution_identity() {
    std::lock_guard guard(identity_mutex);
    if (!cached_identity) cached_identity = identity_provider().process_identity();
    return cached_identity;
}

bool system_saved_login_profile_allowed(const std::string& sid) {
    const char* state = std::getenv("TOLM_STATE_DIR");
    if (state == nullptr || *state == '\0') return false;
    std::error_code ec;
    if (!std::filesystem::is_directory(state, ec)) return false;
    auto& provider = identity_provider();
    if (const auto user_dir = provider.user_state_dir(); user_dir && !user_dir->empty()) {
        if (std::filesystem::equivalent(*user_dir, state, ec) && !ec) return true;
    }
    const auto owner = provider.owner_sid(state);
    return owner && *owner == sid;
}

bool windows_saved_login_access_allowed() {
    const auto process = current_windows_execution_identity();
    if (!process) return false;
    auto& provider = identity_provider();
    const auto thread = provider.thread_token();
    if (thread.open_failed) return false;
    if (!thread.has_token) return process->kind != WindowsExecutionKind::local_system;
    if (!thread.identity || !thread.impersonation_level_ok) return false;
    if (process->kind == WindowsExecutionKind::local_system) {
        const char* sid = std::getenv("TOLM_HOST_USER_SID");
        if (sid == nullptr) return false;
        const std::string host_sid(sid);
        if (host_sid.empty() || host_sid.size() > 199) return false;
        if (thread.identity->kind == WindowsExecutionKind::local_system) return false;
        if (thread.identity->sid != host_sid) return false;
        if (thread.session_id == 0 || thread.session_id != provider.active_console_session() ||
            thread.session_id != provider.process_session())
            return false;
        return system_saved_login_profile_allowed(host_sid);
    }
    return thread.identity->sid == process->sid && thread.identity->kind == process->kind;
}

WindowsSavedLoginScope::WindowsSavedLoginScope() {
    const auto process = current_windows_execution_identity();
    if (process && process->kind == WindowsExecutionKind::local_system)
        impersonating_ = identity_provider().impersonate_host_user();
    allowed = windows_saved_login_access_allowed();
}

WindowsSavedLoginScope::~WindowsSavedLoginScope() {
    if (impersonating_) identity_provider().revert_to_self();
}

}  // namespace tolm::platform
