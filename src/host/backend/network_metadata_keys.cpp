#include "host/backend/network_metadata_keys.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tolm::host {
namespace {

using nlohmann::json;

constexpr const char* kAddressLists[] = {"lanAddresses", "privateIps", "internalAddresses"};

json parse_object(const std::string& text) {
    auto value = json::parse(text, nullptr, false);
    return value.is_object() ? value : json();
}

std::string compact(const json& value) {
    // Non-ASCII stays UTF-8; invalid bytes are replaced rather than thrown on.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void sort_address_lists(json& object) {
    for (const char* name : kAddressLists) {
        auto it = object.find(name);
        if (it != object.end() && it->is_array()) std::sort(it->begin(), it->end());
    }
}

}  // namespace

std::string network_metadata_key(const std::string& report) {
    auto object = parse_object(report);
    if (!object.is_object()) return report;
    sort_address_lists(object);

    const auto lan = object.find("lanAddresses");
    if (lan != object.end() && lan->is_array() && !lan->empty()) {
        const json primary = lan->front();
        for (const char* name : {"address", "privateIp", "lanAddress", "internalAddress"}) {
            auto it = object.find(name);
            if (it != object.end()) *it = primary;
        }
    }

    auto info = object.find("networkInfo");
    if (info != object.end() && info->is_object()) {
        sort_address_lists(*info);
        auto stun = info->find("stun");
        if (stun != info->end() && stun->is_object()) {
            stun->erase("rttMs");
            stun->erase("successfulProbes");
        }
        auto candidates = info->find("candidates");
        if (candidates != info->end() && candidates->is_array()) {
            std::vector<std::pair<std::string, json>> keyed;
            keyed.reserve(candidates->size());
            for (auto& candidate : *candidates) keyed.emplace_back(compact(candidate), candidate);
            std::stable_sort(keyed.begin(), keyed.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            json sorted = json::array();
            for (auto& [text, candidate] : keyed) sorted.push_back(std::move(candidate));
            *candidates = std::move(sorted);
        }
    }
    return compact(object);
}

std::string network_metadata_endpoint_stable_key(const std::string& report) {
    auto object = parse_object(network_metadata_key(report));
    if (!object.is_object()) return report;
    for (const char* name :
         {"publicPort", "externalPort", "natType", "udpPunchHole", "udpPunchHoleAvailable"}) {
        object.erase(name);
    }
    auto info = object.find("networkInfo");
    if (info != object.end() && info->is_object()) {
        for (const char* name : {"publicPort", "natType", "udpPunchHole", "stun", "candidates"}) {
            info->erase(name);
        }
    }
    return compact(object);
}

}  // namespace tolm::host
