#include "host/backend/mdns_service.h"

#include <chrono>

namespace tolm::host {
namespace {

constexpr std::uint32_t kAnnounceTtl = 120;
constexpr auto kReannounceEvery = std::chrono::seconds(60);
constexpr auto kPollEvery = std::chrono::milliseconds(1000);

}  // namespace

MdnsService::MdnsService() : MdnsService(make_system_mdns_socket_layer()) {}

MdnsService::MdnsService(std::unique_ptr<MdnsSocketLayer> sockets) : sockets_(std::move(sockets)) {}

MdnsService::~MdnsService() {
    stop();
}

std::vector<std::uint8_t> MdnsService::packet(std::uint32_t ttl) {
    const std::string a_address = config_.address.empty()
                                      ? choose_announce_address(sockets_->local_addresses())
                                      : config_.address;
    return build_announcement_packet(config_, instance_fqdn_, host_fqdn_, a_address, ttl);
}

bool MdnsService::send_announcement(std::uint32_t ttl, std::string& error) {
    if (!sockets_->send_multicast(packet(ttl), error)) return false;
    error.clear();
    return true;
}

bool MdnsService::start(const MdnsServiceConfig& config, std::string& error) {
    stop();
    config_ = config;
    instance_fqdn_ =
        sanitize_label(config_.instance_name, "ToLM-Host") + "." + config_.service_type;
    host_fqdn_ = sanitize_label(config_.instance_name, "tolm-host") + ".local";
    if (!send_announcement(kAnnounceTtl, error)) return false;
    {
        std::lock_guard lock(mutex_);
        stop_requested_ = false;
    }
    thread_ = std::thread([this] { run(); });
    running_ = true;
    return true;
}

void MdnsService::stop() {
    if (!running_) return;
    {
        std::lock_guard lock(mutex_);
        stop_requested_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::string ignored;
    send_announcement(0, ignored);
    running_ = false;
}

void MdnsService::run() {
    const bool listening = sockets_->open_listener();
    const std::vector<std::string> names{config_.service_type, instance_fqdn_, host_fqdn_};
    for (;;) {
        const auto window_end = std::chrono::steady_clock::now() + kReannounceEvery;
        while (std::chrono::steady_clock::now() < window_end) {
            {
                std::unique_lock lock(mutex_);
                if (stop_requested_) {
                    lock.unlock();
                    sockets_->close_listener();
                    return;
                }
                if (!listening) {
                    wake_.wait_for(lock, kPollEvery, [this] { return stop_requested_; });
                    continue;
                }
            }
            const auto datagram = sockets_->receive(kPollEvery);
            if (!datagram) continue;
            if (!mdns_datagram_names_any(datagram->bytes.data(), datagram->bytes.size(), names))
                continue;
            // Only the local link may ask; an off-link sender gets nothing back.
            if (!mdns_sender_on_link(datagram->sender_address, sockets_->local_addresses()))
                continue;
            sockets_->send_unicast(packet(kAnnounceTtl), datagram->sender_address,
                                   datagram->sender_port);
        }
        std::string ignored;
        send_announcement(kAnnounceTtl, ignored);
    }
}

}  // namespace tolm::host
