#include "app/settings/state_files/host_child_status.h"

#include <algorithm>

#include "app/settings/settings_file.h"
#include "app/settings/state_files/text_line.h"

namespace tolm::app {
namespace {

using state_files::TextLineReader;
using state_files::TextLineWriter;

int status_version(const host::HostStatus& s) {
    const auto& events = s.security_events;
    if (!s.direct_mcp_sessions.empty()) return 16;
    if (std::any_of(events.begin(), events.end(), [](auto& e) { return e.force_notice; }))
        return 15;
    if (std::any_of(events.begin(), events.end(), [](auto& e) { return e.group_notice; }))
        return 14;
    const auto& slots = s.input_clients;
    if (std::any_of(slots.begin(), slots.end(), [](auto& c) { return c.connected && c.kind != 0; }))
        return 13;
    if (!events.empty() || std::any_of(slots.begin(), slots.end(),
                                       [](auto& c) { return !c.identity_fingerprint.empty(); }))
        return 12;
    return s.remote_input_blocked ? 11 : 10;
}

std::string failure_detail_text(const host::HostStatus& s) {
    auto cleaned = connection_diagnostic_detail(s.last_error);
    if (cleaned.empty()) return cleaned;
    return support_failure_detail(std::move(cleaned), s.support_error.for_detail(s.last_error));
}

bool lower_hex(const std::string& text) {
    return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

bool session_text(const std::string& text) {
    return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

void write_client(std::string& out, const host::HostInputClientStatus& c, int version) {
    TextLineWriter w;
    w.flag(c.connected).number(c.generation).number(c.secondary_id).number(c.display_index);
    w.number(c.port).flag(c.access_1).flag(c.access_2).flag(c.access_3);
    w.flag(c.state_flag_1).flag(c.state_flag_2).flag(c.state_flag_3);
    w.flag(c.state_flag_4).flag(c.state_flag_5).flag(c.state_flag_6);
    w.number(c.keyboard_events).number(c.pointer_events).number(c.button_events);
    w.number(c.controller_events).flag(c.access_4).flag(c.access_5).flag(c.access_6);
    w.quoted(c.client_label).quoted(c.client_detail).flag(c.input_flag_1).flag(c.tablet_selected);
    w.quoted(c.computer_name).quoted(c.account_name).flag(c.input_flag_3).flag(c.input_flag_4);
    if (version >= 12) w.quoted(c.identity_fingerprint);
    if (version >= 13) w.number(c.kind);
    out += w.text() + "\n";
}

bool read_client(TextLineReader& r, host::HostInputClientStatus& c, int version) {
    bool ok = r.flag(c.connected) && r.number(c.generation) && r.number(c.secondary_id) &&
              r.number_as(c.display_index) && r.number_as(c.port) && r.flag(c.access_1) &&
              r.flag(c.access_2) && r.flag(c.access_3) && r.flag(c.state_flag_1) &&
              r.flag(c.state_flag_2) && r.flag(c.state_flag_3) && r.flag(c.state_flag_4) &&
              r.flag(c.state_flag_5) && r.flag(c.state_flag_6) && r.number(c.keyboard_events) &&
              r.number(c.pointer_events) && r.number(c.button_events) &&
              r.number(c.controller_events);
    if (ok && version >= 6)
        ok = r.flag(c.access_4) && r.flag(c.access_5) && r.flag(c.access_6) &&
             r.quoted(c.client_label) && r.quoted(c.client_detail);
    if (ok && version >= 7) ok = r.flag(c.input_flag_1) && r.flag(c.tablet_selected);
    if (ok && version >= 9) ok = r.quoted(c.computer_name) && r.quoted(c.account_name);
    if (ok && version >= 10) ok = r.flag(c.input_flag_3) && r.flag(c.input_flag_4);
    if (ok && version >= 12) ok = r.quoted(c.identity_fingerprint);
    if (ok && version >= 13) ok = r.number_as(c.kind) && c.kind <= 4;
    return ok && !(c.connected && c.generation == 0);
}

bool read_events(TextLineReader& r, host::HostStatus& s, int version) {
    std::uint64_t count = 0;
    if (!r.number(s.security_event_sequence) || !r.number(count) ||
        count > host::kMaxSecurityEvents)
        return false;
    std::uint64_t previous = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        host::HostConnectionSecurityEvent e;
        bool ok = r.number(e.sequence) && r.quoted(e.identity_fingerprint) &&
                  r.quoted(e.client_label) && r.quoted(e.client_detail) &&
                  r.quoted(e.computer_name) && r.quoted(e.account_name);
        if (ok && version >= 14) ok = r.flag(e.group_notice);
        if (ok && version >= 15) ok = r.flag(e.force_notice);
        if (!ok || e.sequence <= previous || e.sequence > s.security_event_sequence) return false;
        if (!lower_hex(e.identity_fingerprint) || (e.force_notice && !e.group_notice)) return false;
        previous = e.sequence;
        s.security_events.push_back(std::move(e));
    }
    return true;
}

bool read_sessions(TextLineReader& r, host::HostStatus& s) {
    std::uint64_t count = 0;
    if (!r.number(count) || count > host::kMaxDirectMcpSessions) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        host::HostDirectMcpSession session;
        if (!r.quoted(session.session_id) || !r.quoted(session.lease_id)) return false;
        if (!session_text(session.session_id) || !session_text(session.lease_id)) return false;
        const auto& list = s.direct_mcp_sessions;
        if (std::find(list.begin(), list.end(), session) != list.end()) return false;
        s.direct_mcp_sessions.push_back(std::move(session));
    }
    return true;
}

}  // namespace

bool write_host_child_status(const std::filesystem::path& path, const host::HostStatus& s) {
    if (path.empty()) return true;
    const auto& events = s.security_events;
    if (std::any_of(events.begin(), events.end(),
                    [](auto& e) { return e.force_notice && !e.group_notice; }))
        return false;
    // Checked before anything is written, so a refused status never leaves a file behind.
    if (events.size() > host::kMaxSecurityEvents ||
        s.direct_mcp_sessions.size() > host::kMaxDirectMcpSessions)
        return false;
    const int version = status_version(s);

    TextLineWriter header;
    header.number(static_cast<std::uint64_t>(version)).flag(s.sharing).flag(s.registered);
    header.number(s.connected_clients).quoted(s.remote_id).quoted(failure_detail_text(s));
    header.flag(s.audio_ready).flag(s.microphone_active).flag(s.echo_cancel_active);
    header.quoted(s.pending_connection_approval_id).quoted(s.pending_connection_remote_id);
    header.flag(s.local_hotkeys_ready).quoted(s.local_hotkeys_error).flag(s.quic_connected.load());
    header.quoted(s.pen_backend).flag(s.diagnostics.media_retiring);
    header.flag(s.diagnostics.media_retirement_stalled).number(s.diagnostics.media_retirement_ms);
    if (version >= 11) header.flag(s.remote_input_blocked);
    std::string text = header.text() + "\n";
    for (const auto& client : s.input_clients) write_client(text, client, version);
    if (version >= 12) {
        text +=
            TextLineWriter().number(s.security_event_sequence).number(events.size()).text() + "\n";
        for (const auto& e : events) {
            TextLineWriter w;
            w.number(e.sequence).quoted(e.identity_fingerprint).quoted(e.client_label);
            w.quoted(e.client_detail).quoted(e.computer_name).quoted(e.account_name);
            if (version >= 14) w.flag(e.group_notice);
            if (version >= 15) w.flag(e.force_notice);
            text += w.text() + "\n";
        }
    }
    if (version >= 16) {
        text += std::to_string(s.direct_mcp_sessions.size()) + "\n";
        for (const auto& session : s.direct_mcp_sessions)
            text +=
                TextLineWriter().quoted(session.session_id).quoted(session.lease_id).text() + "\n";
    }
    return settings_file::write_file_atomically(path, text);
}

bool read_host_child_status(const std::filesystem::path& path, host::HostStatus& status) {
    std::string text;
    if (path.empty() || !settings_file::read_whole_file(path, text)) return false;
    host::HostStatus s;
    TextLineReader r(text);
    std::uint64_t version = 0;
    if (!r.number(version) || version < 1 || version > 16) return false;
    const int v = static_cast<int>(version);
    bool ok = r.flag(s.sharing) && r.flag(s.registered) && r.number_as(s.connected_clients) &&
              r.quoted(s.remote_id) && r.quoted(s.last_error);
    if (ok && v >= 2)
        ok = r.flag(s.audio_ready) && r.flag(s.microphone_active) && r.flag(s.echo_cancel_active);
    if (ok && v >= 3)
        ok = r.quoted(s.pending_connection_approval_id) && r.quoted(s.pending_connection_remote_id);
    if (ok && v >= 4) ok = r.flag(s.local_hotkeys_ready) && r.quoted(s.local_hotkeys_error);
    if (ok && v >= 5) {
        bool connected = false;
        ok = r.flag(connected);
        s.quic_connected.store(connected);
    }
    if (ok && v >= 7) ok = r.quoted(s.pen_backend);
    if (ok && v >= 8)
        ok = r.flag(s.diagnostics.media_retiring) &&
             r.flag(s.diagnostics.media_retirement_stalled) &&
             r.number(s.diagnostics.media_retirement_ms);
    if (ok && v >= 11) ok = r.flag(s.remote_input_blocked);
    if (!ok || s.connected_clients > host::kHostClientSlots) return false;
    if (v >= 5) {
        for (auto& client : s.input_clients)
            if (!read_client(r, client, v)) return false;
    }
    if (v >= 12 && !read_events(r, s, v)) return false;
    if (v >= 16 && !read_sessions(r, s)) return false;
    s.sharing = s.sharing && s.registered;
    status = std::move(s);
    return true;
}

}  // namespace tolm::app
