#pragma once

// Backend-side material for signalling tests and benchmarks: enrolment replies
// and envelopes valid on the backend clock now.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tolm::integration::testing {

std::int64_t unix_ms();
// "YYYY-MM-DDTHH:MM:SSZ".
std::string iso_utc(std::int64_t ms);

// A valid enrolment reply of a controller: endpoint "broker.iot.<region>.pellaro.test".
nlohmann::json enrollment_reply(const std::string& client_id, const std::string& generation,
                                const std::string& region);

// Text of an envelope issued now and expiring in 60 s.
std::string envelope_text(const std::string& type, const nlohmann::json& payload,
                          const std::string& generation, const std::string& reply_to = {});

// A QoS 1 PUBLISH.
std::vector<std::uint8_t> publish_packet(const std::string& topic, const std::string& payload,
                                         std::uint16_t packet_id);

}  // namespace tolm::integration::testing
