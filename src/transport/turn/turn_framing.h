#pragma once

// Framing of what a TURN server sends: the split of a TCP/TLS byte stream into
// STUN messages and ChannelData frames, and the peer data a frame carries.
// Kept apart from the client's socket so the parsing can be exercised alone.

#include <cstddef>
#include <cstdint>

#include "transport/net/bud_socket.h"
#include "transport/turn/turn_messages.h"

namespace tolm::transport::turn {

inline constexpr uint16_t kChannel = 0x4000;
inline constexpr size_t kMaxPayload = 16384;
inline constexpr size_t kMaxFrame = 16896;

bool same_ipv4_endpoint(const TolmBudEndpoint& a, const TolmBudEndpoint& b);

// Takes the next whole frame off the front of `stream`: 1 a frame (moved to `out`),
// 0 more bytes needed, -1 the stream cannot be framed.
int take_stream_frame(Bytes& stream, Bytes* out);

// The peer data in a frame: a ChannelData frame on our channel, or a Data indication
// whose XOR-PEER-ADDRESS is `peer`. False when the frame is neither or malformed.
bool peer_data(const Bytes& frame, const TolmBudEndpoint& peer, const uint8_t** data,
               size_t* length);

}  // namespace tolm::transport::turn
