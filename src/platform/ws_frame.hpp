#pragma once
// WebSocket framing of the client side (RFC 6455), free of any I/O: the reader takes the
// server's frames out of a byte buffer and puts fragmented messages back together; the
// writer builds masked client frames. No extension is negotiated, so the reserved bits
// must be zero.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvinex::platform::ws {

enum class Opcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// The Sec-WebSocket-Accept value a server must answer to the key of an upgrade request.
std::string acceptKeyFor(std::string_view key);

// SHA-1 of data (only what the upgrade handshake needs; not for security).
std::array<unsigned char, 20> sha1(std::string_view data);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view text);

// Appends one complete client frame (FIN set) whose payload is masked with `maskKey`.
void appendClientFrame(std::string& out, Opcode op, std::string_view payload, uint32_t maskKey);

// The payload of a close frame: the status code (big-endian) and the reason.
std::string closePayload(uint16_t code, std::string_view reason = {});

// What the reader took out of the buffer.
struct Incoming {
    enum class Kind { Message, Ping, Pong, Close };
    Kind kind = Kind::Message;
    bool binary = false;   // a message that came as binary frames
    // The message, or the ping/pong payload. It points into the bytes given to the reader
    // (a message in one frame) or at `joined` (a message in pieces): use it before the
    // buffer changes.
    std::string_view body;
    std::string joined;
    uint16_t closeCode = 1005;  // a close without a code reads 1005 ("no status")
    std::string closeReason;
};

class FrameReader {
public:
    explicit FrameReader(std::size_t maxMessageBytes) : max_(maxMessageBytes) {}

    struct Step {
        std::size_t used = 0;  // bytes taken from the front of the buffer; 0: more are needed
        bool got = false;      // `out` holds a message or a control frame
    };
    // Takes the next frame from the front of `data`. A frame that only continues a message
    // is used up without giving anything yet. Fails on a protocol violation or a message
    // over the size limit; the connection must then be dropped.
    Result<Step> next(std::string_view data, Incoming& out);

    // Bytes the frame at the front of the buffer needs in all (header and payload), as far
    // as known from the bytes seen by the last call: lets the caller size its buffer.
    std::size_t wanted() const { return wanted_; }

private:
    std::size_t max_;
    std::size_t wanted_ = 2;
    bool inMessage_ = false;
    bool partialBinary_ = false;
    std::string partial_;
};

}  // namespace orvinex::platform::ws
