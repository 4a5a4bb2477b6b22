/*
 * Turns WebSocket frames into bytes and back for the client side, without doing any I/O itself.
 * Outgoing text, pings and closes become masked frames appended to a caller's buffer. Incoming
 * bytes go through a parser that takes one frame per call, checks it against the protocol, and
 * keeps the pieces of a fragmented message between calls until the last one arrives. The SHA-1 and
 * base64 step serves the opening handshake, and the UTF-8 check covers incoming text messages and
 * close reasons.
 */
#include "platform/ws_frame.hpp"

#include <cstring>

#include <fmt/format.h>

#include "platform/crypto.hpp"

namespace orvinex::platform::ws {

namespace {

constexpr std::size_t kMaxControlPayload = 125;

// Bit 3 of the opcode separates control frames (8 to 15) from data frames (0 to 7).
bool isControl(uint8_t op) { return (op & 0x08) != 0; }

bool knownOpcode(uint8_t op) {
    return op == 0 || op == 1 || op == 2 || op == 8 || op == 9 || op == 10;
}

// Bytes 01 2C give 1 * 256 + 44 = 300. With n above 8 the leading bytes would be shifted out of
// the result.
uint64_t readBigEndian(const unsigned char* p, std::size_t n) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Close codes a peer may send (RFC 6455 section 7.4): 1000-1003, 1007-1014, 3000-4999.
bool validCloseCode(uint16_t code) {
    if (code >= 3000 && code <= 4999) return true;
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

// n must be 1 to 31: for 0 the right shift would be by 32, which is undefined for a 32-bit value.
uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

}  // namespace

std::array<unsigned char, 20> sha1(std::string_view data) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    // The message, a 1 bit, zeros, and its length in bits: a whole number of 64-byte blocks.
    std::string padded(data);
    padded.push_back(static_cast<char>(0x80));
    while (padded.size() % 64 != 56) padded.push_back('\0');
    // Taken from data, not padded, because the length field counts the message without its
    // padding. A 3-byte input gets 0x80, 52 zeros and these 8 bytes, 64 in all; a 56-byte input no
    // longer fits and grows to 128.
    const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
    for (int shift = 56; shift >= 0; shift -= 8) padded.push_back(static_cast<char>(bits >> shift));

    const auto* p = reinterpret_cast<const unsigned char*>(padded.data());
    for (std::size_t block = 0; block < padded.size(); block += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(p[block + 4 * i]) << 24 | uint32_t(p[block + 4 * i + 1]) << 16 |
                   uint32_t(p[block + 4 * i + 2]) << 8 | uint32_t(p[block + 4 * i + 3]);
        // The 16 words of the block are stretched to 80, one for each round below.
        for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
            else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
            else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
            else f = b ^ c ^ d, k = 0xCA62C1D6;
            const uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d, d = c, c = rotl(b, 30), b = a, a = t;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
    }
    std::array<unsigned char, 20> out{};
    // Each word is written high byte first whatever the host's byte order: i = 5 takes h[1] >> 16,
    // its second byte.
    for (int i = 0; i < 20; ++i) out[i] = static_cast<unsigned char>(h[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

// The value a server has to send back in Sec-WebSocket-Accept for this key. The key is hashed as
// its base64 text, not decoded first; the 20-byte digest becomes 28 characters.
std::string acceptKeyFor(std::string_view key) {
    std::string input(key);
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const auto digest = sha1(input);
    return base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool validUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Plain ASCII eight bytes at a time: most of a JSON text.
        while (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            // A set top bit in one of the eight bytes means non-ASCII is near. The code below then
            // advances one character at a time, and the outer loop tries whole words again after
            // each.
            if ((word & 0x8080808080808080ull) != 0) break;
            p += 8;
        }
        if (p >= end) break;
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t n;
        unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
        // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII
        // characters.
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            if (c == 0xE0) lo = 0xA0;        // overlong
            else if (c == 0xED) hi = 0x9F;   // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            if (c == 0xF0) lo = 0x90;        // overlong
            else if (c == 0xF4) hi = 0x8F;   // above U+10FFFF
        } else {
            return false;
        }
        // Must come before p[1] and the later bytes are read; a character cut off at the end of
        // the text makes it invalid.
        if (static_cast<std::size_t>(end - p) < n) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t i = 2; i < n; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += n;
    }
    return true;
}

// Appends one complete masked frame to out, leaving what is already there, so several frames can
// be gathered in one buffer. payload must not point into out, since the resize may move its
// storage.
void appendClientFrame(std::string& out, Opcode op, std::string_view payload, uint32_t maskKey) {
    const std::size_t n = payload.size();
    // The longest header: 2 bytes, 8 of extended length and 4 of mask key.
    unsigned char head[14];
    std::size_t h = 0;
    head[h++] = static_cast<unsigned char>(0x80 | static_cast<uint8_t>(op));
    if (n < 126) {
        head[h++] = static_cast<unsigned char>(0x80 | n);
    } else if (n <= 0xFFFF) {
        // 126 announces a 16-bit length: a 300-byte payload gives 0xFE 0x01 0x2C, and the header
        // is 8 bytes with the key.
        head[h++] = 0x80 | 126;
        head[h++] = static_cast<unsigned char>(n >> 8);
        head[h++] = static_cast<unsigned char>(n);
    } else {
        head[h++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8) head[h++] = static_cast<unsigned char>(uint64_t(n) >> shift);
    }
    unsigned char key[4] = {static_cast<unsigned char>(maskKey >> 24), static_cast<unsigned char>(maskKey >> 16),
                            static_cast<unsigned char>(maskKey >> 8), static_cast<unsigned char>(maskKey)};
    std::memcpy(head + h, key, 4);
    h += 4;

    const std::size_t start = out.size();
    out.resize(start + h + n);
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
    std::memcpy(dst, head, h);
    dst += h;
    const auto* src = reinterpret_cast<const unsigned char*>(payload.data());
    std::size_t i = 0;
    if (n >= 8) {
        uint64_t key8;
        unsigned char rep[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
        std::memcpy(&key8, rep, 8);
        // Eight is a multiple of the key's four bytes, so the key stays in step from word to word
        // and the tail loop can go on with i & 3. Loading key and data the same way makes the
        // host's byte order irrelevant.
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, src + i, 8);
            w ^= key8;
            std::memcpy(dst + i, &w, 8);
        }
    }
    for (; i < n; ++i) dst[i] = src[i] ^ key[i & 3];
}

std::string closePayload(uint16_t code, std::string_view reason) {
    std::string out;
    out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code & 0xFF));
    // Two of the 125 bytes a control frame may carry are taken by the code, so the reason is cut
    // to 123.
    out.append(reason.substr(0, kMaxControlPayload - 2));
    return out;
}

// Parses the frame at the start of data. When bytes are missing, nothing is consumed and wanted_
// holds the total needed so far, so the next call must present the same frame from its first byte.
// For a 300-byte payload wanted_ goes 2, 4, 304, then back to 2.
Result<FrameReader::Step> FrameReader::next(std::string_view data, Incoming& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    wanted_ = 2;
    if (data.size() < 2) return Step{};
    const bool fin = (p[0] & 0x80) != 0;
    const uint8_t op = p[0] & 0x0F;
    if ((p[0] & 0x70) != 0) return fail("协议错误：保留位不为 0");
    if ((p[1] & 0x80) != 0) return fail("协议错误：服务端的帧带有掩码");
    if (!knownOpcode(op)) return fail("协议错误：未知的操作码 {}", op);
    const uint8_t len7 = p[1] & 0x7F;
    const std::size_t headLen = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
    wanted_ = headLen;
    if (data.size() < headLen) return Step{};
    uint64_t length = len7;
    if (len7 == 126) length = readBigEndian(p + 2, 2);
    else if (len7 == 127) length = readBigEndian(p + 2, 8);
    // The protocol requires the top bit of a 64-bit length to be zero.
    if (length >> 63) return fail("协议错误：帧长度无效");

    if (isControl(op)) {
        if (!fin) return fail("协议错误：控制帧被分片");
        if (length > kMaxControlPayload) return fail("协议错误：控制帧过长");
    } else {
        // Control frames skip these checks and leave the partial message alone, so a ping may
        // arrive between two fragments.
        if (op == 0 && !inMessage_) return fail("协议错误：没有可延续的消息");
        if (op != 0 && inMessage_) return fail("协议错误：上一条消息尚未结束");
        const uint64_t before = op == 0 ? partial_.size() : 0;
        // Decided from the header, before the payload is waited for. With max_ 1000 and 900 bytes
        // gathered, a 200-byte continuation fails at once. Testing length alone first keeps the
        // sum from wrapping.
        if (length > max_ || before + length > max_) return fail("消息过大（超过 {} 字节）", max_);
    }
    wanted_ = headLen + static_cast<std::size_t>(length);
    if (data.size() < wanted_) return Step{};

    const std::string_view payload = data.substr(headLen, static_cast<std::size_t>(length));
    const Step whole{wanted_, true};
    wanted_ = 2;
    switch (static_cast<Opcode>(op)) {
        case Opcode::Ping:
        case Opcode::Pong:
            out.kind = op == 9 ? Incoming::Kind::Ping : Incoming::Kind::Pong;
            out.body = payload;
            return whole;
        case Opcode::Close:
            out.kind = Incoming::Kind::Close;
            // 1005 stands for "no status code given" and is kept when the payload is empty; a peer
            // that sends it explicitly is rejected by validCloseCode.
            out.closeCode = 1005;
            out.closeReason.clear();
            if (payload.size() == 1) return fail("协议错误：关闭帧的状态码不完整");
            if (payload.size() >= 2) {
                out.closeCode = static_cast<uint16_t>(readBigEndian(p + headLen, 2));
                if (!validCloseCode(out.closeCode)) return fail("协议错误：关闭状态码 {} 无效", out.closeCode);
                out.closeReason.assign(payload.substr(2));
                if (!validUtf8(out.closeReason)) return fail("协议错误：关闭原因不是合法的 UTF-8");
            }
            return whole;
        default:
            break;
    }

    // Data: a whole message in one frame, or a piece of one.
    if (op != 0 && fin) {
        if (op == 1 && !validUtf8(payload)) return fail("协议错误：文本消息不是合法的 UTF-8");
        out.kind = Incoming::Kind::Message;
        out.binary = op == 2;
        out.body = payload;
        return whole;
    }
    if (op != 0) {
        inMessage_ = true;
        partialBinary_ = op == 2;
        partial_.assign(payload);
    } else {
        partial_.append(payload);
    }
    // The frame is consumed but no message is ready. Text is not checked yet, because a character
    // may be split between two fragments.
    if (!fin) return Step{whole.used, false};
    inMessage_ = false;
    if (!partialBinary_ && !validUtf8(partial_)) {
        partial_.clear();
        return fail("协议错误：文本消息不是合法的 UTF-8");
    }
    out.kind = Incoming::Kind::Message;
    out.binary = partialBinary_;
    // joined takes over the gathered bytes first, and body is set from it afterwards; partial_ is
    // then cleared because a moved-from string has no guaranteed content.
    out.joined = std::move(partial_);
    out.body = out.joined;
    partial_.clear();
    return whole;
}

}  // namespace orvinex::platform::ws
