#pragma once

namespace tolm::host {

// What the platform lets this program do, in the order the permission check
// prints them.
struct PlatformPermissions {
    bool screen = false;
    bool accessibility = false;
    bool microphone = false;
    bool remote_desktop = false;
    bool input_monitoring = false;
    bool system_audio = false;
};

// Nothing here asks the user first: screen, input and microphone are open to
// the session's own processes; system audio capture is not offered.
inline PlatformPermissions query_platform_permissions(bool /*include_microphone*/) {
    return {true, true, true, true, true, false};
}

}  // namespace tolm::host
