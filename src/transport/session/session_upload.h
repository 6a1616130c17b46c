#pragma once

// Upload arbitration: whether a client may push bulk data at full speed, and when the
// host holds its video for it. Decided across every responder session of the process
// and carried in 24-byte upload messages inside keep-alive packets. Not part of the
// public interface.

#include <cstdint>

#include "transport/session/bud_session.h"

namespace tolm::bud {

inline constexpr uint64_t kUploadMessageSize = 24;
enum UploadKind : uint8_t {
    kUploadRequest = 1,
    kUploadGrant = 2,
    kUploadRevoke = 3,
    kUploadAcknowledged = 4,
};

// Microseconds of the millisecond tick counter, the clock of the arbitration.
uint64_t upload_now_us();

// Registry of responder sessions: joined at open (subscribed to video), left at the last
// release; a reset for a new handshake subscribes the session again.
void upload_register(TolmBudSession* s);
void upload_unregister(TolmBudSession* s);
void upload_resubscribe(TolmBudSession* s);

// Initiator: forget requests and grants at the ready transition (state_mu held).
void upload_clear_initiator(TolmBudSession* s);
// Initiator: a bulk message was offered; uploads stay active for a while (state_mu held).
void upload_note_bulk(TolmBudSession* s);
// Periodic work: requests of an initiator, revokes of a responder. Takes state_mu.
void upload_maintain(TolmBudSession* s);
// A keep-alive payload; anything that is not an upload message for this role is ignored.
// Takes state_mu.
void handle_upload_message(TolmBudSession* s, const uint8_t* payload, uint64_t len);

// Whether arbitration lets this session's bulk run free of video (state_mu held):
// a responder that is registered and unsubscribed while no session of the process is
// subscribed; an initiator that holds an unexpired grant.
bool upload_lets_bulk_run(TolmBudSession* s);
// Whether a responder's video must wait for an uploader to give way.
bool upload_holds_video(TolmBudSession* s);

// Builds an upload message into out (kUploadMessageSize bytes).
void encode_upload_message(uint8_t kind, uint64_t generation, uint64_t request, uint8_t* out);

}  // namespace tolm::bud
