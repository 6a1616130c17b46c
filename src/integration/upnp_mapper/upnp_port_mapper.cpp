#include "integration/upnp_mapper/upnp_port_mapper.h"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>

#include "transport/upnp/upnp_hooks.h"

namespace tolm::integration {
namespace {

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kSecondNs = 1'000'000'000ull;
constexpr std::uint64_t kCheckIntervalNs = 30 * kSecondNs;
constexpr std::uint64_t kRetryAfterFailureNs = 5 * kSecondNs;
constexpr std::uint64_t kStoppedRemovalMs = 250;
constexpr int kDiscoveryWaitMs = 2000;
constexpr int kPortSearchSteps = 16;
constexpr int kNoSuchEntry = 714;
constexpr int kOnlyPermanentLeases = 725;
constexpr char kCancelled[] = "UPnP operation cancelled";

// What the gateway answered, in the terms the mapper works with. The library's
// own answers differ by version; see gateway_answer.
enum class GatewayAnswer { kNone, kConnected, kConnectedReservedWan, kDown };

int stop_requested(void* argument) {
    return static_cast<std::atomic<bool>*>(argument)->load() ? 1 : 0;
}

bool is_usable_ipv4(const std::string& text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1 && address.s_addr != INADDR_ANY;
}

std::uint64_t steady_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > kNever - b ? kNever : a + b;
}

}  // namespace

struct UpnpPortMapper::RouterMapping {
    char internal_client[64] = {};
    char internal_port[16] = {};
    char description[80] = {};
    char enabled[8] = {};
    char lease_duration[32] = {};
};

// The hooks' context for one operation, put back as it was afterwards.
class UpnpPortMapper::ScopedUpnpIo {
  public:
    ScopedUpnpIo(std::atomic<bool>* stop, std::uint64_t deadline_ms, const char* bind_address)
        : context_{stop != nullptr ? &stop_requested : nullptr, stop, deadline_ms, bind_address} {
        previous_ = tolm_upnp_io_set_context(&context_);
    }
    ~ScopedUpnpIo() { tolm_upnp_io_set_context(previous_); }
    ScopedUpnpIo(const ScopedUpnpIo&) = delete;
    ScopedUpnpIo& operator=(const ScopedUpnpIo&) = delete;

  private:
    TolmUpnpIoContext context_;
    TolmUpnpIoContext* previous_ = nullptr;
};

std::string upnp_default_ipv4_route_address() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(1);
    inet_pton(AF_INET, "198.51.100.1", &target.sin_addr);
    std::string result;
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    // Connecting a UDP socket only picks the route; nothing is sent.
    if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        local.sin_addr.s_addr != INADDR_ANY) {
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)) != nullptr) result = text;
    }
    close(fd);
    return result;
}

UpnpPortMapper::UpnpPortMapper() : clock_(&steady_ns) {}

UpnpPortMapper::~UpnpPortMapper() {
    stop_.store(true);
    std::lock_guard lock(mutex_);
    unmap_locked();
}

std::uint64_t UpnpPortMapper::now() const {
    return clock_();
}

void UpnpPortMapper::set_clock(Clock clock) {
    std::lock_guard lock(mutex_);
    clock_ = clock ? std::move(clock) : Clock(&steady_ns);
}

void UpnpPortMapper::set_ssdp_daemon_socket(std::string path) {
    std::lock_guard lock(mutex_);
    ssdp_daemon_socket_ = std::move(path);
}

void UpnpPortMapper::request_stop() {
    stop_.store(true);
}

void UpnpPortMapper::reset_stop() {
    std::lock_guard lock(mutex_);
    stop_.store(false);
}

std::string UpnpPortMapper::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::string UpnpPortMapper::external_wan_address() const {
    std::lock_guard lock(mutex_);
    return wan_address_;
}

std::uint16_t UpnpPortMapper::external_port() const {
    std::lock_guard lock(mutex_);
    return mapped_ && now() < expiry_ ? request_.external_port : 0;
}

bool UpnpPortMapper::matches(const UpnpMapping& r) const {
    return active_ && r.internal_port == request_.internal_port &&
           r.external_port == first_external_port_ && r.protocol == request_.protocol &&
           r.description == request_.description &&
           r.allow_another_external_port == request_.allow_another_external_port &&
           r.local_address == request_.local_address &&
           r.bind_to_local_address == request_.bind_to_local_address;
}

bool UpnpPortMapper::map_udp(const UpnpMapping& request, std::string& error) {
    if (stopping()) {
        error = kCancelled;
        return false;
    }
    std::lock_guard lock(mutex_);
    if (matches(request)) {
        request_.lease_seconds = request.lease_seconds;
    } else {
        unmap_locked();
        request_ = request;
        first_external_port_ = request.external_port;
    }
    active_ =
        request_.internal_port != 0 && request_.external_port != 0 && request_.protocol == "UDP";
    renew_by_ = 0;
    return update_mapping(error);
}

bool UpnpPortMapper::refresh_if_due(const UpnpMapping& request, std::string& error) {
    {
        std::lock_guard lock(mutex_);
        if (matches(request)) return refresh_if_due(error);
    }
    return map_udp(request, error);
}

bool UpnpPortMapper::refresh_if_due(std::string& error) {
    if (stopping()) {
        error = kCancelled;
        return false;
    }
    std::lock_guard lock(mutex_);
    if (active_ && now() >= next_check_) return update_mapping(error);
    const bool valid = mapped_ && now() < expiry_;
    error = valid ? std::string() : status_;
    return valid;
}

bool UpnpPortMapper::fail(const std::string& message, bool forget_gateway, std::string& error) {
    mapped_ = false;
    error = message;
    status_ = message;
    next_check_ = add_saturating(now(), kRetryAfterFailureNs);
    if (forget_gateway) {
        control_url_.clear();
        service_type_.clear();
    }
    return false;
}

int UpnpPortMapper::read_entry(std::uint16_t port, RouterMapping& entry) const {
    entry = RouterMapping{};
    const std::string external = std::to_string(port);
    return UPNP_GetSpecificPortMappingEntry(control_url_.c_str(), service_type_.c_str(),
                                            external.c_str(), "UDP", nullptr, entry.internal_client,
                                            entry.internal_port, entry.description, entry.enabled,
                                            entry.lease_duration);
}

bool UpnpPortMapper::is_own(const RouterMapping& entry) const {
    return lan_address_ == entry.internal_client &&
           std::to_string(request_.internal_port) == entry.internal_port &&
           request_.description == entry.description;
}

namespace {

// miniupnpc 2.2.4 answers 1 (connected), 2 (an IGD that is not connected, or a
// connected one whose WAN address is a reserved one) or 3 (not an IGD). Its
// later versions tell the two meanings of 2 apart; so do we, by asking.
GatewayAnswer gateway_answer(int answer, UPNPUrls* urls, IGDdatas* data) {
    switch (answer) {
        case 1:
            return GatewayAnswer::kConnected;
        case 2:
            return UPNPIGD_IsConnected(urls, data) ? GatewayAnswer::kConnectedReservedWan
                                                   : GatewayAnswer::kDown;
        default:
            return GatewayAnswer::kNone;
    }
}

}  // namespace

bool UpnpPortMapper::discover(const char* bind_address, std::string& error) {
    std::string last_error;
    const std::string& local = request_.local_address;
    // Without the bind flag a given local address is only a first choice of interface.
    const bool two_passes = !request_.bind_to_local_address && !local.empty();
    const int passes = two_passes ? 2 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const char* multicast_if =
            (request_.bind_to_local_address || (two_passes && pass == 0)) && !local.empty()
                ? local.c_str()
                : nullptr;
        int discover_error = 0;
        UPNPDev* devices = upnpDiscover(kDiscoveryWaitMs, multicast_if, ssdp_daemon_socket_.c_str(),
                                        UPNP_LOCAL_PORT_ANY, 0, 2, &discover_error);
        if (stopping()) {
            freeUPNPDevlist(devices);
            error = kCancelled;
            return false;
        }
        if (devices == nullptr) {
            last_error = "SSDP discovery failed: " + std::to_string(discover_error);
            discovery_ = last_error;
            continue;
        }
        device_count_ = 0;
        for (const UPNPDev* d = devices; d != nullptr; d = d->pNext) ++device_count_;
        UPNPUrls urls{};
        IGDdatas data{};
        char lan[64] = {};
        const int raw = UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof(lan));
        freeUPNPDevlist(devices);
        const GatewayAnswer answer =
            raw > 0 ? gateway_answer(raw, &urls, &data) : GatewayAnswer::kNone;
        if (stopping()) {
            if (raw > 0) FreeUPNPUrls(&urls);
            error = kCancelled;
            return false;
        }
        const bool connected =
            answer == GatewayAnswer::kConnected || answer == GatewayAnswer::kConnectedReservedWan;
        if (connected && urls.controlURL != nullptr && urls.controlURL[0] != '\0' &&
            lan[0] != '\0') {
            if (bind_address != nullptr && lan != std::string(bind_address)) {
                FreeUPNPUrls(&urls);
                error = "UPnP gateway selected a different LAN address than the listener";
                return false;
            }
            control_url_ = urls.controlURL;
            service_type_ = data.first.servicetype;
            lan_address_ = lan;
            FreeUPNPUrls(&urls);
            return true;
        }
        if (raw > 0) FreeUPNPUrls(&urls);
        if (connected) {
            last_error = "no valid UPnP IGD found via SSDP";
        } else if (answer == GatewayAnswer::kDown) {
            last_error = "UPnP IGD found but its WAN connection is down";
        } else {
            last_error =
                "no UPnP IGD answered SSDP (router UPnP off or blocked; other UPnP devices=" +
                std::to_string(device_count_) + ")";
        }
        discovery_ = "SSDP devices=" + std::to_string(device_count_) + " igd=no";
    }
    error = last_error;
    return false;
}

bool UpnpPortMapper::update_mapping(std::string& error) {
    status_.clear();
    if (!active_) return fail("UPnP requires stable local and external UDP ports", false, error);
    const char* bind_address =
        request_.bind_to_local_address ? request_.local_address.c_str() : nullptr;
    ScopedUpnpIo io(&stop_, 0, bind_address);
    if (bind_address != nullptr && !is_usable_ipv4(bind_address)) {
        return fail("UPnP requires a local IPv4 listener address", false, error);
    }

    if (control_url_.empty()) {
        std::string message;
        if (!discover(bind_address, message)) return fail(message, false, error);
    }

    char wan[64] = {};
    if (UPNP_GetExternalIPAddress(control_url_.c_str(), service_type_.c_str(), wan) == 0 &&
        wan[0] != '\0') {
        wan_address_ = wan;
    } else {
        wan_address_.clear();
    }
    if (stopping()) return fail(kCancelled, false, error);
    discovery_ = "SSDP devices=" + std::to_string(device_count_) + " igd=yes";
    if (!lan_address_.empty()) discovery_ += " lan=" + lan_address_;
    if (!wan_address_.empty()) discovery_ += " wan=" + wan_address_;

    RouterMapping entry;
    int read = read_entry(request_.external_port, entry);
    if (stopping()) return fail(kCancelled, false, error);
    if (read == 0 && request_.allow_another_external_port) {
        for (int step = 0; step < kPortSearchSteps && read == 0 && !is_own(entry); ++step) {
            request_.external_port =
                request_.external_port == 65535 ? 49152 : request_.external_port + 1;
            read = read_entry(request_.external_port, entry);
            if (stopping()) return fail(kCancelled, false, error);
        }
    }
    if (read != 0 && read != kNoSuchEntry) {
        return fail("UPnP mapping verification failed: " + std::to_string(read), true, error);
    }
    const bool exists = read == 0;
    if (exists && !is_own(entry)) {
        return fail("UPnP external UDP port is owned by another mapping", false, error);
    }

    const std::uint64_t started = now();
    bool added = false;
    if (!exists || !mapped_ || std::strcmp(entry.enabled, "1") != 0 || started >= renew_by_) {
        const std::string external = std::to_string(request_.external_port);
        const std::string internal = std::to_string(request_.internal_port);
        std::string lease = std::to_string(request_.lease_seconds);
        int add = UPNP_AddPortMapping(control_url_.c_str(), service_type_.c_str(), external.c_str(),
                                      internal.c_str(), lan_address_.c_str(),
                                      request_.description.c_str(), "UDP", nullptr, lease.c_str());
        if (add == kOnlyPermanentLeases && request_.lease_seconds != 0) {
            add = UPNP_AddPortMapping(control_url_.c_str(), service_type_.c_str(), external.c_str(),
                                      internal.c_str(), lan_address_.c_str(),
                                      request_.description.c_str(), "UDP", nullptr, "0");
        }
        // A stop breaks the exchange; that is a cancellation, not a gateway fault.
        if (stopping()) return fail(kCancelled, false, error);
        if (add != 0) {
            return fail("UPnP AddPortMapping failed: " + std::to_string(add), true, error);
        }
        added = true;
        read = read_entry(request_.external_port, entry);
    }
    if (stopping()) return fail(kCancelled, false, error);
    if (read != 0 || !is_own(entry) || std::strcmp(entry.enabled, "1") != 0 ||
        entry.lease_duration[0] == '\0') {
        return fail("UPnP mapping readback did not confirm the requested mapping", true, error);
    }
    std::uint64_t lease = 0;
    for (const char* p = entry.lease_duration; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || (lease = lease * 10 + (*p - '0')) > 0xFFFFFFFFull) {
            return fail("UPnP mapping readback returned an invalid lease", false, error);
        }
    }

    const std::uint64_t at = now();
    const std::uint64_t half = lease == 0 ? kNever : add_saturating(at, lease * kSecondNs / 2);
    expiry_ = lease == 0 ? kNever : add_saturating(at, lease * kSecondNs);
    renew_by_ = added ? half : std::min(half, renew_by_);
    next_check_ = std::min(renew_by_, add_saturating(at, kCheckIntervalNs));
    mapped_ = true;
    status_ = "UPnP UDP " + (wan_address_.empty() ? std::string() : wan_address_ + ":") +
              std::to_string(request_.external_port) + " -> " +
              std::to_string(request_.internal_port) + " | " + discovery_;
    error.clear();
    return true;
}

void UpnpPortMapper::unmap() {
    std::lock_guard lock(mutex_);
    unmap_locked();
}

void UpnpPortMapper::unmap_locked() {
    if (active_ && !control_url_.empty()) {
        // Once stopping, the removal still gets one short, bounded try.
        const bool stopped = stopping();
        const char* bind_address =
            request_.bind_to_local_address && is_usable_ipv4(request_.local_address)
                ? request_.local_address.c_str()
                : nullptr;
        ScopedUpnpIo io(stopped ? nullptr : &stop_,
                        stopped ? tolm_upnp_io_now_ms() + kStoppedRemovalMs : 0, bind_address);
        RouterMapping entry;
        if (read_entry(request_.external_port, entry) == 0 && is_own(entry)) {
            const std::string external = std::to_string(request_.external_port);
            UPNP_DeletePortMapping(control_url_.c_str(), service_type_.c_str(), external.c_str(),
                                   "UDP", nullptr);
        }
    }
    mapped_ = false;
    active_ = false;
    next_check_ = 0;
    renew_by_ = 0;
    expiry_ = 0;
    control_url_.clear();
    service_type_.clear();
    status_.clear();
    discovery_.clear();
    lan_address_.clear();
    wan_address_.clear();
    device_count_ = 0;
}

}  // namespace tolm::integration
