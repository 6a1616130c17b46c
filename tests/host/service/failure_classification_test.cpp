#include "host/service/failure_classification.h"

#include <gtest/gtest.h>

#include "host/service/status_figures.h"

namespace tolm::host::testing {
namespace {

struct Expect {
    const char* state;
    bool recoverable;
};

struct Row {
    const char* text;
    Expect capture, audio, input;
};

TEST(FailureClassification, PermissionStatesAndRecoverableFlags) {
    const Row rows[] = {
        {"", {"unknown", false}, {"unknown", false}, {"unknown", false}},
        {"ACCESS DENIED",
         {"permission-denied", true},
         {"audio-permission-required", true},
         {"unknown", false}},
        {"open: Operation not permitted",
         {"permission-denied", true},
         {"audio-permission-required", true},
         {"unknown", false}},
        {"portalStage=Select_Sources permission=portal-cancelled;",
         {"portal-cancelled", true},
         {"portal-cancelled", false},
         {"portal-cancelled", false}},
        {"permission=portal-ended",
         {"portal-ended", true},
         {"portal-ended", false},
         {"portal-ended", false}},
        // The token ends at the first byte outside a-z, 0-9, '_' and '-'.
        {"Permission=Audio-Build-Missing.x",
         {"audio-build-missing", false},
         {"audio-build-missing", false},
         {"audio-build-missing", false}},
        {"permission=input-backend-unsupported",
         {"input-backend-unsupported", false},
         {"input-backend-unsupported", false},
         {"input-backend-unsupported", false}},
        // An empty token leaves the decision to the later rules.
        {"access denied permission=",
         {"permission-denied", true},
         {"audio-permission-required", true},
         {"unknown", false}},
        // Only the first "permission=" is read.
        {"permission=;permission=denied",
         {"unknown", false},
         {"unknown", false},
         {"unknown", false}},
        {"audio stream is inactive recoverable=1",
         {"unknown", true},
         {"audio-unavailable", true},
         {"unknown", true}},
        {"permission denied recoverable=0",
         {"permission-denied", false},
         {"audio-permission-required", false},
         {"unknown", false}},
        {"recoverable=0 recoverable=1", {"unknown", true}, {"unknown", true}, {"unknown", true}},
        {"no audio available yet",
         {"unknown", false},
         {"audio-unavailable", false},
         {"unknown", false}},
        {"Audio device vanished",
         {"unknown", false},
         {"audio-unavailable", true},
         {"unknown", false}},
        {"speaker gone: Audio Endpoint Changed",
         {"unknown", false},
         {"audio-unavailable", true},
         {"unknown", false}},
        // Another token is recoverable for audio only through the platform's phrases.
        {"permission=busy", {"busy", false}, {"busy", false}, {"busy", false}},
        {"permission=busy GetNextPacketSize failed",
         {"busy", false},
         {"busy", true},
         {"busy", false}},
        {"permission=busy reinitialize WASAPI", {"busy", false}, {"busy", true}, {"busy", false}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("text: \"") + row.text + "\"");
        EXPECT_EQ(host_capture_permission_state_from_error(row.text), row.capture.state);
        EXPECT_EQ(host_capture_failure_recoverable_from_error(row.text), row.capture.recoverable);
        EXPECT_EQ(host_audio_permission_state_from_error(row.text), row.audio.state);
        EXPECT_EQ(host_audio_failure_recoverable_from_error(row.text), row.audio.recoverable);
        EXPECT_EQ(host_input_permission_state_from_error(row.text), row.input.state);
        EXPECT_EQ(host_input_failure_recoverable_from_error(row.text), row.input.recoverable);
    }
}

TEST(FailureClassification, CapturePortalStageKeepsLetterCase) {
    const std::pair<const char*, const char*> rows[] = {
        {"portalStage=Select_Sources permission=portal-cancelled", "Select_Sources"},
        {"x PORTALSTAGE=Start-2;y", "Start-2"},
        {"portalStage=", "none"},
        {"portalStage= Start", "none"},
        {"no stage here", "none"},
        {"", "none"},
    };
    for (const auto& [text, stage] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(host_capture_portal_stage_from_error(text), stage);
    }
}

TEST(InputSignalCounting, CountsByPacketTypeAndClientSlot) {
    struct Row {
        std::uint32_t type;
        std::uint32_t client;
        const char* host_label;                               // nullptr: nothing counted
        std::uint64_t keyboard, pointer, button, controller;  // slot of `client`
    };
    const Row rows[] = {
        {3, 1, "inputKbd", 1, 0, 0, 0},    {23, 8, "inputKbd", 1, 0, 0, 0},
        {5, 2, "inputMouseP", 0, 1, 0, 0}, {0x55000003, 2, "inputMouseP", 0, 1, 0, 0},
        {9, 3, "inputMouseP", 0, 1, 1, 0}, {0x55000001, 4, "inputMouseP", 0, 1, 1, 0},
        {12, 5, "inputCtl", 0, 0, 0, 1},   {0x55000007, 6, "inputCtl", 0, 0, 0, 1},
        {9, 0, "inputMouseP", 0, 0, 0, 0}, {9, 9, "inputMouseP", 0, 0, 0, 0},
        {11, 3, nullptr, 0, 0, 0, 0},      {0x55000008, 3, nullptr, 0, 0, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("type=" + std::to_string(row.type) + " client=" + std::to_string(row.client));
        HostStatus status;
        record_host_input_signal(status, row.type, row.client);
        for (const char* label : {"inputKbd", "inputMouseP", "inputCtl"})
            EXPECT_EQ(status_figure(status, label, 0),
                      row.host_label && std::string(label) == row.host_label ? 1u : 0u)
                << label;
        std::uint64_t others = 0;
        for (std::uint32_t slot = 1; slot <= kHostClientSlots; ++slot) {
            const auto& c = status.input_clients[slot - 1];
            if (slot == row.client) {
                EXPECT_EQ(c.keyboard_events, row.keyboard);
                EXPECT_EQ(c.pointer_events, row.pointer);
                EXPECT_EQ(c.button_events, row.button);
                EXPECT_EQ(c.controller_events, row.controller);
            } else {
                others +=
                    c.keyboard_events + c.pointer_events + c.button_events + c.controller_events;
            }
        }
        EXPECT_EQ(others, 0u);
    }
}

}  // namespace
}  // namespace tolm::host::testing
