// Preloaded into the interface's Node process. The Slint binding looks its
// translations up with gettext under an empty domain, which gettext cannot
// bind to a folder; this maps the empty domain to the program's own one, so
// the catalogues that ship with the program are found without installing
// them system-wide.
#include <dlfcn.h>
#include <libintl.h>

namespace {

constexpr const char* kDomain = "pellaro-ui";

const char* domain_or_ours(const char* domain) {
    return domain && *domain ? domain : kDomain;
}

// The catalogues are UTF-8 and so is the interface, whatever the C locale's
// character set.
[[gnu::constructor]] void utf8_catalogues() {
    bind_textdomain_codeset(kDomain, "UTF-8");
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

char* dgettext(const char* domain, const char* msgid) {
    using Fn = char* (*)(const char*, const char*);
    static Fn real = next<Fn>("dgettext");
    return real ? real(domain_or_ours(domain), msgid) : const_cast<char*>(msgid);
}

char* dngettext(const char* domain, const char* msgid, const char* plural, unsigned long n) {
    using Fn = char* (*)(const char*, const char*, const char*, unsigned long);
    static Fn real = next<Fn>("dngettext");
    if (real) return real(domain_or_ours(domain), msgid, plural, n);
    return const_cast<char*>(n == 1 ? msgid : plural);
}
}
