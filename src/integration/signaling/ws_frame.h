#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tolm::integration {

// WebSocket framing of the signalling channel (client side): frames we send
// are always masked, frames from the server never are.
enum class WsOpcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

inline constexpr std::size_t kWsMaxMessage = 131072;
inline constexpr std::size_t kWsMaxControlPayload = 125;

struct WsFrame {
    WsOpcode opcode = WsOpcode::Binary;
    bool fin = true;
    std::vector<std::uint8_t> payload;
};

// One whole masked client frame.
std::vector<std::uint8_t> ws_encode_client_frame(WsOpcode opcode,
                                                 std::span<const std::uint8_t> payload,
                                                 const std::array<std::uint8_t, 4>& mask,
                                                 bool fin = true);

// Splits the server's byte stream into frames. A frame whose payload exceeds
// the message limit is refused before its bytes are buffered.
class WsFrameReader {
  public:
    enum class Result { NeedMore, Frame, Error };

    void feed(std::span<const std::uint8_t> bytes);
    Result next(WsFrame& frame, std::string& error);
    std::size_t buffered() const { return buffer_.size() - consumed_; }

  private:
    std::vector<std::uint8_t> buffer_;
    std::size_t consumed_ = 0;
};

// Joins data frames into messages. Only binary messages are accepted; the
// whole message is bounded by kWsMaxMessage.
class WsMessageAssembler {
  public:
    enum class Result { NeedMore, Message, Error };

    Result add(WsFrame&& frame, std::vector<std::uint8_t>& message, std::string& error);

  private:
    bool in_message_ = false;
    std::vector<std::uint8_t> pending_;
};

// Close code (1005 when absent) and reason (at most 123 bytes, control bytes
// replaced by spaces) of a close frame's payload.
struct WsCloseInfo {
    std::uint16_t code = 1005;
    std::string reason;
};
WsCloseInfo ws_close_info(std::span<const std::uint8_t> payload);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string ws_accept_key(const std::string& client_key);
// A fresh random Sec-WebSocket-Key (16 random bytes in base64).
std::string ws_new_client_key();
// Four random masking bytes.
std::array<std::uint8_t, 4> ws_new_mask();

}  // namespace tolm::integration
