/*
 * Checks WebSocket framing in both directions: hand-built server frames go through FrameReader,
 * and frames from appendClientFrame are taken apart byte by byte. serverFrame encodes the input,
 * feed drives a reader over a buffer and gathers messages and the first error in a Fed, and the
 * tests compare the result. A reader carries unfinished fragmented messages from one call to the
 * next, so its frames must be fed in stream order. UTF-8 validation and the SHA-1 handshake answer
 * are compared with fixed values, without a reader.
 */
#include "platform/ws_frame.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/crypto.hpp"

namespace orvinex::platform::ws {
namespace {

// A frame as a server sends it: never masked. `lengthForm` 126 or 127 forces a longer length
// field than needed.
std::string serverFrame(bool fin, uint8_t op, std::string_view payload, int lengthForm = 0) {
    std::string f;
    // The end-of-message flag is the top bit and the opcode sits in the low bits: a final text
    // frame (op 1) starts with 0x81, an unfinished one with 0x01.
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | op));
    const uint64_t n = payload.size();
    // Tested first so that a payload above 65535 bytes gets the eight-byte field whatever
    // `lengthForm` says; two bytes could not hold its length.
    if (lengthForm == 127 || n > 0xFFFF) {
        f.push_back(127);
        // Most significant byte first; the cast keeps the low eight bits of each shift. 70000 is
        // 0x11170, so five zero bytes are followed by 01 11 70.
        for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(n >> s));
    } else if (lengthForm == 126 || n >= 126) {
        // 126 announces a two-byte length. Forced for the nine bytes of "long form", the header
        // reads 126, 0, 9.
        f.push_back(126);
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n));
    } else {
        // Here n is at most 125, so the top bit of this byte, which would mean "masked", stays
        // clear.
        f.push_back(static_cast<char>(n));
    }
    f.append(payload);
    return f;
}

// Feeds a buffer to the reader the way the connection does and collects what comes out.
struct Fed {
    // Messages in the order they completed. Their text is in `joined`; `body` is emptied because
    // its view would dangle.
    std::vector<Incoming> items;
    // Empty as long as the reader reported no error.
    std::string error;
    std::size_t leftover = 0;
};
Fed feed(FrameReader& reader, std::string_view bytes) {
    Fed out;
    // Ends when the bytes run out, when the reader fails, or when only an incomplete frame is
    // left.
    while (!bytes.empty()) {
        Incoming in;
        auto step = reader.next(bytes, in);
        if (!step) {
            out.error = step.error().message();
            break;
        }
        // Nothing used means the front frame is incomplete; asking again with the same bytes would
        // loop forever.
        if (step->used == 0) break;
        // Done before looking at `got`, since a fragment uses up bytes without yielding a message.
        bytes.remove_prefix(step->used);
        if (step->got) {
            in.joined = std::string(in.body);  // the view does not outlive this call's bytes
            in.body = {};
            out.items.push_back(std::move(in));
        }
    }
    out.leftover = bytes.size();
    return out;
}

TEST(WsFrame, Utf8Validation) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Several rows sit right at a boundary: F4 8F BF BF is the last code point and F4 90 80 80
    // would be 0x110000, one past it. The literal with the bad byte is split after \xFF because
    // the following "def" are hex digits and would be read as part of the escape.
    const std::vector<Case> cases = {
        {"", true},
        {"{\"message\":\"hello\"}", true},
        {"群消息 汉字", true},
        {"\xF0\x9F\x98\x80 emoji", true},
        {"\xEF\xBF\xBF", true},                       // U+FFFF
        {"\xF4\x8F\xBF\xBF", true},                   // U+10FFFF
        {"\xC0\x80", false},                          // overlong NUL
        {"\xE0\x80\x80", false},                      // overlong
        {"\xF0\x80\x80\x80", false},                  // overlong
        {"\xED\xA0\x80", false},                      // surrogate
        {"\xF4\x90\x80\x80", false},                  // above U+10FFFF
        {"\xE6\xB1", false},                          // cut short
        {"\x80", false},                              // lone continuation byte
        {"\xFF", false},
        {"\xE6\x41\x89", false},                      // a plain byte where a continuation belongs
        {"0123456789abc\xFF" "def0123456789", false},  // a bad byte after a fast ASCII run
        {std::string(1000, 'a') + "汉", true},
    };
    for (const auto& c : cases) EXPECT_EQ(validUtf8(c.text), c.valid) << c.text;
}

TEST(WsFrame, Sha1AndTheHandshakeAnswer) {
    auto hex = [](std::array<unsigned char, 20> d) {
        return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
    };
    // With no input the single block consists of padding alone.
    EXPECT_EQ(hex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // 56 bytes: the padding needs a second block.
    EXPECT_EQ(hex(sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // 1000 bytes are 15 full blocks of 64 and 40 bytes over, so state must carry across many
    // blocks, and the bit length, 8000, needs more than one byte of the length field.
    EXPECT_EQ(hex(sha1(std::string(1000, 'a'))), "291e9a6c66994949b57ba5e650361e98fc36b1ba");
    // The example of the WebSocket standard.
    EXPECT_EQ(acceptKeyFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsFrame, ClientFramesAreMaskedWithTheShortestLength) {
    struct Case {
        std::size_t size;
        std::size_t headLen;  // without the mask key
    };
    // The sizes stand on both sides of each switch: 125 is the last to fit the short field, 126
    // the first to need two extra bytes, 65535 the last to fit those, and 65536 needs eight extra,
    // giving a header of 2 + 8 = 10.
    for (const auto& c : std::vector<Case>{{0, 2}, {5, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}}) {
        std::string payload;
        // A pattern of 26 letters does not line up with the four-byte key, so a payload shifted by
        // some bytes would not compare equal.
        for (std::size_t i = 0; i < c.size; ++i) payload.push_back(static_cast<char>('a' + i % 26));
        std::string frame = "x";  // frames are appended to what the buffer holds
        appendClientFrame(frame, Opcode::Text, payload, 0xA1B2C3D4);
        // The 1 is the "x" already in the buffer and the 4 is the mask key: size 126 gives 1 + 4 +
        // 4 + 126 = 135. Asserted, because the pointer reads below rely on these bytes being
        // there.
        ASSERT_EQ(frame.size(), 1 + c.headLen + 4 + c.size) << c.size;
        const auto* f = reinterpret_cast<const unsigned char*>(frame.data()) + 1;
        EXPECT_EQ(f[0], 0x81);
        EXPECT_TRUE(f[1] & 0x80) << "masked";
        // The key number goes out most significant byte first.
        const unsigned char key[4] = {0xA1, 0xB2, 0xC3, 0xD4};
        EXPECT_EQ(std::memcmp(f + c.headLen, key, 4), 0);
        std::string unmasked(reinterpret_cast<const char*>(f + c.headLen + 4), c.size);
        // XOR with the same key undoes the mask; the key index counts from the first payload byte,
        // not from the start of the frame.
        for (std::size_t i = 0; i < unmasked.size(); ++i) unmasked[i] ^= static_cast<char>(key[i % 4]);
        EXPECT_EQ(unmasked, payload) << c.size;
    }
    std::string ping;
    appendClientFrame(ping, Opcode::Ping, "", 1);
    // Two header bytes and four key bytes: the key is present even with no payload to mask.
    EXPECT_EQ(ping.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(ping[0]), 0x89);
}

TEST(WsFrame, WholeFramesComeOutEvenWhenTheBytesArriveOneByOne) {
    const std::string big(70000, 'x');
    // The five frames use all three length encodings: 70000 bytes need the eight-byte field, and
    // the last frame takes the two-byte one though its text is short. The binary payload is given
    // an explicit size because it starts with a NUL.
    const std::string stream = serverFrame(true, 1, R"({"post_type":"message"})") + serverFrame(true, 9, "hb") +
                               serverFrame(true, 2, std::string("\0\1\2", 3)) + serverFrame(true, 1, big) +
                               serverFrame(true, 1, "long form", 126);
    // All at once.
    FrameReader all(1 << 20);
    auto fed = feed(all, stream);
    ASSERT_EQ(fed.error, "");
    ASSERT_EQ(fed.items.size(), 5u);
    EXPECT_EQ(fed.items[0].joined, R"({"post_type":"message"})");
    EXPECT_EQ(fed.items[1].kind, Incoming::Kind::Ping);
    EXPECT_EQ(fed.items[1].joined, "hb");
    EXPECT_TRUE(fed.items[2].binary);
    EXPECT_EQ(fed.items[2].joined.size(), 3u);
    EXPECT_EQ(fed.items[3].joined, big);
    EXPECT_EQ(fed.items[4].joined, "long form");

    // Growing one byte at a time: nothing is taken before a frame is complete, and the
    // reader says how many bytes the frame at the front needs.
    FrameReader slow(1 << 20);
    // The window from `start` to `end` holds the bytes that have arrived but were not yet taken;
    // `start` moves only when a frame is consumed.
    std::size_t start = 0, got = 0;
    for (std::size_t end = start + 1; end <= stream.size(); ++end) {
        Incoming in;
        auto step = slow.next(std::string_view(stream).substr(start, end - start), in);
        ASSERT_TRUE(step) << step.error().message();
        if (step->used == 0) {
            // The stated need must exceed what is present, or a caller waiting for that many bytes
            // would retry without any progress.
            EXPECT_GT(slow.wanted(), end - start);
            continue;
        }
        // A frame has to be taken on the very step that delivers its last byte, so it uses the
        // whole window.
        EXPECT_EQ(step->used, end - start);
        start = end;
        got += step->got ? 1 : 0;
    }
    EXPECT_EQ(got, 5u);
}

TEST(WsFrame, FragmentsAreJoinedAndControlFramesMayComeBetween) {
    FrameReader reader(1 << 20);
    const std::string han = "汉";  // its three bytes are split over two fragments
    // The first fragment ends inside a character and is not valid UTF-8 on its own; only the
    // joined text is. Opcode 0 continues the open message, and the pong (10) arrives while that
    // message is unfinished.
    auto fed = feed(reader, serverFrame(false, 1, "he" + han.substr(0, 1)) + serverFrame(true, 10, "") +
                                serverFrame(false, 0, han.substr(1)) + serverFrame(true, 0, "llo") +
                                serverFrame(false, 2, "a") + serverFrame(true, 0, "b"));
    ASSERT_EQ(fed.error, "");
    // Six frames make three items. The pong comes first because the text completes only with its
    // third fragment.
    ASSERT_EQ(fed.items.size(), 3u);
    EXPECT_EQ(fed.items[0].kind, Incoming::Kind::Pong);
    EXPECT_EQ(fed.items[1].joined, "he" + han + "llo");
    EXPECT_FALSE(fed.items[1].binary);
    EXPECT_EQ(fed.items[2].joined, "ab");
    // Continuation frames do not say what they carry, so the kind has to be remembered from the
    // first fragment.
    EXPECT_TRUE(fed.items[2].binary);
}

TEST(WsFrame, CloseFramesCarryTheirCodeAndReason) {
    FrameReader reader(1024);
    auto fed = feed(reader, serverFrame(true, 8, closePayload(4009, "session timed out")) + serverFrame(true, 8, ""));
    ASSERT_EQ(fed.error, "");
    ASSERT_EQ(fed.items.size(), 2u);
    EXPECT_EQ(fed.items[0].kind, Incoming::Kind::Close);
    EXPECT_EQ(fed.items[0].closeCode, 4009);
    EXPECT_EQ(fed.items[0].closeReason, "session timed out");
    // 1005 is the standard's code for "no status received": it is reported for an empty close
    // payload and, as the refusal test below shows, not accepted from the wire.
    EXPECT_EQ(fed.items[1].closeCode, 1005);
    EXPECT_EQ(fed.items[1].closeReason, "");
}

TEST(WsFrame, ProtocolFaultsAndOversizeMessagesAreRefused) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // the start of the message
    };
    // An empty text frame whose length byte gets the mask bit (0x00 becomes 0x80), followed by a
    // four-byte key of zeros.
    std::string masked = serverFrame(true, 1, "");
    masked[1] = static_cast<char>(0x80);
    masked += std::string(4, '\0');
    // 0x7F selects the eight-byte length, whose first byte 0x80 sets the top bit.
    std::string hugeLength = "\x81\x7F\x80" + std::string(7, '\0');
    // The limit is tried in two ways: 65 bytes in one frame, and 40 + 40 = 80 over two frames that
    // each fit alone. Literals containing a NUL are built with an explicit size, as they would
    // otherwise end there.
    const std::vector<Case> cases = {
        {"reserved bit", std::string("\xC1\x00", 2), "协议错误：保留位不为 0"},
        {"masked by the server", masked, "协议错误：服务端的帧带有掩码"},
        {"unknown opcode", serverFrame(true, 3, ""), "协议错误：未知的操作码 3"},
        {"fragmented control frame", serverFrame(false, 9, ""), "协议错误：控制帧被分片"},
        {"control frame too long", serverFrame(true, 9, std::string(126, 'p')), "协议错误：控制帧过长"},
        {"continuation of nothing", serverFrame(true, 0, "x"), "协议错误：没有可延续的消息"},
        {"new message before the last ended", serverFrame(false, 1, "a") + serverFrame(true, 1, "b"),
         "协议错误：上一条消息尚未结束"},
        {"length with the top bit", hugeLength, "协议错误：帧长度无效"},
        {"one frame over the limit", serverFrame(true, 1, std::string(65, 'x')), "消息过大（超过 64 字节）"},
        {"fragments over the limit", serverFrame(false, 1, std::string(40, 'x')) + serverFrame(true, 0, std::string(40, 'x')),
         "消息过大（超过 64 字节）"},
        {"text that is not UTF-8", serverFrame(true, 1, "\xC0\x80"), "协议错误：文本消息不是合法的 UTF-8"},
        {"fragmented text that is not UTF-8", serverFrame(false, 1, "\xE6") + serverFrame(true, 0, "A"),
         "协议错误：文本消息不是合法的 UTF-8"},
        {"close with half a code", serverFrame(true, 8, "\x03"), "协议错误：关闭帧的状态码不完整"},
        {"close with a reserved code", serverFrame(true, 8, closePayload(1005)), "协议错误：关闭状态码 1005 无效"},
    };
    for (const auto& c : cases) {
        // A new reader for each case, so that a message left open by one cannot change the outcome
        // of the next.
        FrameReader reader(64);
        auto fed = feed(reader, c.bytes);
        // An empty error fails too, since no expected prefix is empty.
        EXPECT_TRUE(fed.error.starts_with(c.error)) << c.name << ": " << fed.error;
    }
    // Binary data is not checked as text; the limit counts the payload exactly.
    FrameReader reader(64);
    // C0 80 is refused as text in the list above but passes in a binary frame; 64 bytes are
    // exactly at the limit.
    auto fed = feed(reader, serverFrame(true, 2, "\xC0\x80") + serverFrame(true, 1, std::string(64, 'x')));
    EXPECT_EQ(fed.error, "");
    EXPECT_EQ(fed.items.size(), 2u);
}

}  // namespace
}  // namespace orvinex::platform::ws
