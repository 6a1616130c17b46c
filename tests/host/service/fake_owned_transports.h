#pragma once

// A small host-owned transport list for the binding cache and relay tests:
// plain entries stand for any transport the host owns (by a marker pointer),
// relay entries are owned as the service would own them.

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/service/host_owned_transport_list.h"

namespace tolm::host::testing {

class FakeOwnedTransports final : public HostOwnedTransportList {
  public:
    struct Entry {
        bool relay = false;
        std::string binding_id;
        TolmBudTransport* transport = nullptr;
        std::optional<RelayClientTransport> owned;
    };

    std::unique_lock<std::mutex> lock() override { return std::unique_lock(mutex); }
    std::uint64_t generation() const override { return generation_; }
    void for_each_transport(
        const std::function<void(bool, const std::string&, TolmBudTransport*)>& visit) override {
        for (auto& entry : entries) {
            if (entry.transport != nullptr) visit(entry.relay, entry.binding_id, entry.transport);
        }
    }
    bool has_relay(const std::string& binding_id) const override {
        for (const auto& entry : entries) {
            if (entry.relay && entry.binding_id == binding_id) return true;
        }
        return false;
    }
    void publish_relay(RelayClientTransport relay) override {
        Entry entry;
        entry.relay = true;
        entry.binding_id = relay.binding_id;
        entry.transport = relay.transport.get();
        entry.owned = std::move(relay);
        entries.push_back(std::move(entry));
    }
    std::vector<RelayClientTransport> take_relays(
        const std::function<bool(const std::string&)>& retire) override {
        std::vector<RelayClientTransport> out;
        std::vector<Entry> kept;
        for (auto& entry : entries) {
            if (entry.relay && retire(entry.binding_id)) {
                if (entry.owned) out.push_back(std::move(*entry.owned));
            } else {
                kept.push_back(std::move(entry));
            }
        }
        entries = std::move(kept);
        return out;
    }

    // Test helpers; each takes the lock itself.
    void add(bool relay, const std::string& binding_id, TolmBudTransport* marker) {
        std::lock_guard guard(mutex);
        entries.push_back({relay, binding_id, marker, std::nullopt});
    }
    void tear_down() {
        std::vector<Entry> gone;
        {
            std::lock_guard guard(mutex);
            ++generation_;
            gone.swap(entries);
        }
    }
    std::size_t relay_count() {
        std::lock_guard guard(mutex);
        std::size_t n = 0;
        for (const auto& entry : entries) n += entry.relay ? 1 : 0;
        return n;
    }

    std::mutex mutex;
    std::vector<Entry> entries;

  private:
    std::uint64_t generation_ = 0;
};

}  // namespace tolm::host::testing
