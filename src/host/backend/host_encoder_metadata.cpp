#include "host/backend/host_encoder_metadata.h"

#include "app/settings/platform_policy/platform_settings_policy.h"
#include "host/backend/media_capabilities.h"

namespace tolm::host {
namespace {

struct BackendCapabilities {
    const char* backend;
    const char* encoder_suffix;  // null: the software encoder
    bool h264, hevc, av1, yuv444, ten_bit, main10, hdr, rfi, display_probe;
};

constexpr BackendCapabilities kCapabilities[] = {
    {"nvenc", "_nvenc", true, true, true, true, true, true, true, true, true},
    {"qsv", "_qsv", true, true, false, false, true, false, true, false, true},
    {"amf", "_amf", true, true, true, false, true, false, true, false, true},
    {"mediafoundation", "_mf", true, true, false, false, false, false, false, false, true},
    {"software", nullptr, true, false, false, false, false, false, false, false, false},
};

const BackendCapabilities* capabilities_of(std::string_view backend) {
    for (const auto& entry : kCapabilities)
        if (backend == entry.backend) return &entry;
    return nullptr;
}

}  // namespace

HostEncoderMetadataPlan host_encoder_metadata_plan(const HostConfig& config,
                                                   std::string_view backend) {
    const std::string_view chosen = backend.empty() ? config.encoder_backend : backend;
    const auto codec = integration::canonical_stream_codec(config.video_codec);
    std::string reason;  // the planner's explanation is not reported
    const auto settings_plan = make_host_encoder_backend_plan(chosen, codec, reason, config.width,
                                                              config.height, config.fps);
    HostEncoderMetadataPlan plan;
    if (settings_plan.kind == HostBackendPlanKind::unsupported) return plan;
    plan.unsupported = false;
    plan.av1_streaming = integration::av1_streaming_enabled();
    for (const auto& name : settings_plan.candidates) {
        const auto* caps = capabilities_of(name);
        if (caps == nullptr) continue;
        if (caps->encoder_suffix != nullptr) {
            plan.candidates.push_back(codec + caps->encoder_suffix);
        } else if (codec != "av1") {
            plan.candidates.emplace_back("windows-mf-software-h264");
        }
    }
    // The first candidate is the back-end the host starts with.
    const auto* caps = settings_plan.candidates.empty()
                           ? nullptr
                           : capabilities_of(settings_plan.candidates.front());
    if (caps == nullptr) {
        plan.backend = settings_plan.candidates.empty() ? std::string(chosen)
                                                        : settings_plan.candidates.front();
        return plan;
    }
    plan.backend = caps->backend;
    plan.supports_h264 = caps->h264;
    plan.supports_hevc = caps->hevc;
    plan.supports_av1 = caps->av1;
    plan.supports_yuv444 = caps->yuv444;
    plan.supports_ten_bit = caps->ten_bit;
    plan.hevc_main10_hardware = caps->main10;
    plan.supports_hdr = caps->hdr;
    plan.reference_frame_invalidation = caps->rfi;
    plan.active_display_probe = caps->display_probe;
    return plan;
}

bool encoder_plan_has_candidate(const HostEncoderMetadataPlan& plan, const char* text) {
    if (text == nullptr || text[0] == '\0' || plan.unsupported || plan.candidates.empty())
        return false;
    for (const auto& name : plan.candidates)
        if (name.find(text) != std::string::npos) return true;
    return false;
}

std::vector<std::string> host_encoder_backend_capability_tags(const HostEncoderMetadataPlan& p) {
    std::vector<std::string> tags;
    if (p.supports_h264) tags.emplace_back("h264");
    if (p.supports_hevc) tags.emplace_back("hevc");
    tags.emplace_back(p.supports_av1 && p.av1_streaming ? "av1" : "av1-disabled");
    if (p.av1_hardware) tags.emplace_back("av1-hardware-detected");
    tags.emplace_back(p.supports_yuv444 ? "yuv444" : "yuv444-disabled");
    tags.emplace_back(p.supports_ten_bit ? "10bit" : "10bit-disabled");
    if (p.hevc_main10_hardware)
        tags.emplace_back(p.supports_ten_bit ? "main10" : "main10-hardware-disabled");
    tags.emplace_back(p.supports_hdr ? "hdr" : "hdr-disabled");
    if (p.reference_frame_invalidation) tags.emplace_back("ref-frame-invalidation");
    if (p.async_teardown) tags.emplace_back("async-teardown");
    if (p.active_display_probe) tags.emplace_back("active-display-probe");
    return tags;
}

}  // namespace tolm::host
