#include "integration/signaling/ws_frame.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace tolm::integration {
namespace {

constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

bool is_control(WsOpcode opcode) {
    return (static_cast<std::uint8_t>(opcode) & 0x8) != 0;
}

bool known_opcode(std::uint8_t value) {
    return value <= 0x2 || (value >= 0x8 && value <= 0xA);
}

}  // namespace

std::vector<std::uint8_t> ws_encode_client_frame(WsOpcode opcode,
                                                 std::span<const std::uint8_t> payload,
                                                 const std::array<std::uint8_t, 4>& mask,
                                                 bool fin) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.size() + 14);
    out.push_back(
        static_cast<std::uint8_t>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode)));
    const std::uint64_t size = payload.size();
    if (size <= 125) {
        out.push_back(static_cast<std::uint8_t>(0x80 | size));
    } else if (size <= 0xFFFF) {
        out.push_back(0x80 | 126);
        out.push_back(static_cast<std::uint8_t>(size >> 8));
        out.push_back(static_cast<std::uint8_t>(size));
    } else {
        out.push_back(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(size >> shift));
    }
    out.insert(out.end(), mask.begin(), mask.end());
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(payload[i] ^ mask[i % 4]);
    return out;
}

void WsFrameReader::feed(std::span<const std::uint8_t> bytes) {
    if (consumed_ > 0 && consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

WsFrameReader::Result WsFrameReader::next(WsFrame& frame, std::string& error) {
    const std::size_t available = buffer_.size() - consumed_;
    const std::uint8_t* p = buffer_.data() + consumed_;
    if (available < 2) return Result::NeedMore;
    if ((p[0] & 0x70) != 0) {
        error = "reserved bits set";
        return Result::Error;
    }
    if (!known_opcode(p[0] & 0x0F)) {
        error = "unknown opcode";
        return Result::Error;
    }
    if ((p[1] & 0x80) != 0) {
        error = "masked frame from server";
        return Result::Error;
    }
    const auto opcode = static_cast<WsOpcode>(p[0] & 0x0F);
    const bool fin = (p[0] & 0x80) != 0;
    std::uint64_t size = p[1] & 0x7F;
    std::size_t header = 2;
    if (size == 126) {
        if (available < 4) return Result::NeedMore;
        size = (std::uint64_t{p[2]} << 8) | p[3];
        header = 4;
    } else if (size == 127) {
        if (available < 10) return Result::NeedMore;
        size = 0;
        for (int i = 0; i < 8; ++i) size = (size << 8) | p[2 + i];
        header = 10;
    }
    if (is_control(opcode) && (size > kWsMaxControlPayload || !fin)) {
        error = "invalid control frame";
        return Result::Error;
    }
    if (size > kWsMaxMessage) {
        error = "frame exceeds message limit";
        return Result::Error;
    }
    if (available - header < size) return Result::NeedMore;
    frame.opcode = opcode;
    frame.fin = fin;
    frame.payload.assign(p + header, p + header + size);
    consumed_ += header + static_cast<std::size_t>(size);
    if (consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    }
    return Result::Frame;
}

WsMessageAssembler::Result WsMessageAssembler::add(WsFrame&& frame,
                                                   std::vector<std::uint8_t>& message,
                                                   std::string& error) {
    if (frame.opcode == WsOpcode::Text) {
        error = "text frame on a binary channel";
        return Result::Error;
    }
    if (frame.opcode == WsOpcode::Binary) {
        if (in_message_) {
            error = "new message inside a fragmented one";
            return Result::Error;
        }
        in_message_ = true;
        pending_.clear();
    } else if (frame.opcode != WsOpcode::Continuation || !in_message_) {
        error = "unexpected continuation frame";
        return Result::Error;
    }
    if (pending_.size() + frame.payload.size() > kWsMaxMessage) {
        error = "message exceeds size limit";
        return Result::Error;
    }
    pending_.insert(pending_.end(), frame.payload.begin(), frame.payload.end());
    if (!frame.fin) return Result::NeedMore;
    in_message_ = false;
    message.swap(pending_);
    pending_.clear();
    return Result::Message;
}

WsCloseInfo ws_close_info(std::span<const std::uint8_t> payload) {
    WsCloseInfo info;
    if (payload.size() < 2) return info;
    info.code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
    const std::size_t length = std::min<std::size_t>(payload.size() - 2, 123);
    info.reason.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t byte = payload[2 + i];
        info.reason.push_back(byte < 0x20 || byte == 0x7F ? ' ' : static_cast<char>(byte));
    }
    return info;
}

std::string ws_accept_key(const std::string& client_key) {
    const std::string joined = client_key + kAcceptGuid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    return base64(digest, sizeof digest);
}

std::string ws_new_client_key() {
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    return base64(nonce, sizeof nonce);
}

std::array<std::uint8_t, 4> ws_new_mask() {
    std::array<std::uint8_t, 4> mask{};
    RAND_bytes(mask.data(), static_cast<int>(mask.size()));
    return mask;
}

}  // namespace tolm::integration
