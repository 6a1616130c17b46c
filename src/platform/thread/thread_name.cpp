#include "platform/thread/thread_name.h"

#include <pthread.h>

namespace tolm::platform {

std::string fit_thread_name(std::string_view name) {
    if (name.size() <= kMaxThreadNameBytes) return std::string(name);
    std::size_t cut = kMaxThreadNameBytes;
    // Step back over continuation bytes so a multi-byte character is never split.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

bool set_current_thread_name(std::string_view name) {
    const std::string fitted = fit_thread_name(name);
    return pthread_setname_np(pthread_self(), fitted.c_str()) == 0;
}

std::string current_thread_name() {
    char buffer[kMaxThreadNameBytes + 1] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
    return buffer;
}

}  // namespace tolm::platform
