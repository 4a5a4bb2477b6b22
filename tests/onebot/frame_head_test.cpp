// The head of every frame is read on the I/O thread without a full parse; it must agree
// with a full parse on every real frame and on the awkward ones.
#include "onebot/frame_head.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.hpp"

namespace orvinex::onebot {
namespace {

namespace fs = std::filesystem;

// What a full parse says about the same three keys.
FrameHead byFullParse(const Json& j) {
    // Keys that are absent leave their fields at the FrameHead defaults, so a frame without any of
    // the three compares against an untouched head.
    FrameHead h;
    // Any value counts as seen, null included: dump() turns 123 into the key "123" and null into
    // "null". Objects and arrays are not spelled out but share one fixed key per kind, so {"a":1}
    // gives "{}" plus the byte 0x01. That last byte keeps it apart from a plain string echo of
    // "{}".
    if (auto it = j.find("echo"); it != j.end()) {
        h.echoSeen = true;
        if (it->is_string()) h.echoKey = it->get<std::string>();
        else if (it->is_object()) h.echoKey = "{}\x01";
        else if (it->is_array()) h.echoKey = "[]\x01";
        else h.echoKey = it->dump();
    }
    // A null post_type is treated as if the key were absent. Other values that are not strings,
    // such as 1 or ["message"], make the head invalid.
    if (auto it = j.find("post_type"); it != j.end()) {
        if (it->is_string()) {
            h.postTypeSeen = true;
            h.postType = it->get<std::string>();
        } else if (!it->is_null()) {
            h.valid = false;
        }
    }
    if (auto it = j.find("self_id"); it != j.end()) {
        // The parser holds non-negative integers as unsigned, so the range check must come before
        // the read as int64_t: 9223372036854775807 passes, one more is refused. 1.5, 1e3 and
        // integers too large for 64 bits are held as floating point and fail the first test.
        if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX))
            h.selfId = it->get<int64_t>();
        else if (!it->is_null())
            h.valid = false;
    }
    return h;
}

// Each field is checked on its own with EXPECT, so one bad frame reports all of its differences,
// each labelled with what.
void expectSame(const FrameHead& got, const FrameHead& want, const std::string& what) {
    EXPECT_EQ(got.echoSeen, want.echoSeen) << what;
    EXPECT_EQ(got.echoKey, want.echoKey) << what;
    EXPECT_EQ(got.postTypeSeen, want.postTypeSeen) << what;
    EXPECT_EQ(got.postType, want.postType) << what;
    EXPECT_EQ(got.selfId, want.selfId) << what;
    EXPECT_EQ(got.valid, want.valid) << what;
}

TEST(FrameHead, AgreesWithAFullParseOnEveryRecordedFrame) {
    int frames = 0;
    for (const auto& entry : fs::directory_iterator(ORVINEX_FIXTURES_DIR "/onebot-v11")) {
        if (entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const Json j = Json::parse(text.str());
        // scanFrameHead accepts objects only, so fixtures with another top-level value have
        // nothing to compare.
        if (!j.is_object()) continue;
        FrameHead head;
        ASSERT_TRUE(scanFrameHead(text.str(), head)) << entry.path();
        expectSame(head, byFullParse(j), entry.path().filename().string());
        ++frames;
    }
    // Without this floor, an empty fixture directory would pass with nothing compared.
    EXPECT_GT(frames, 20);
}

TEST(FrameHead, AgreesWithAFullParseOnAwkwardFrames) {
    const char* cases[] = {
        R"({"post_type":"message","self_id":10001,"message":[{"type":"text","data":{"text":"a \"}\" b"}}]})",
        R"({"message":{"echo":"nested","post_type":"notice"},"post_type":"request"})",
        R"({"echo":"e\\","retcode":0,"data":null})",
        R"({"echo":"e\"1","data":{"x":[1,2,{"y":"]"}]}})",
        R"({"echo":123,"status":"ok"})",
        R"({"echo":{"a":1},"status":"ok"})",
        R"({"echo":[1],"status":"ok"})",
        R"({"echo":null})",
        R"({"echo":true})",
        R"({"ech\u006f":"escaped key"})",
        R"({"post_type":"mess\u0061ge"})",
        R"({"post_type":null,"self_id":null})",
        R"({"post_type":1})",
        R"({"post_type":["message"]})",
        R"({"self_id":"10001"})",
        R"({"self_id":1.5})",
        R"({"self_id":1e3})",
        R"({"self_id":-7})",
        R"({"self_id":9223372036854775807})",
        R"({"self_id":9223372036854775808})",
        R"({"self_id":99999999999999999999999})",
        R"({"post_type":"notice","post_type":"message"})",
        "  {\n \"post_type\" : \"notice\" ,\t\"self_id\":5 }  ",
        R"({})",
    };
    for (const char* text : cases) {
        FrameHead head;
        // A wrongly typed value still scans: {"post_type":1} returns true with valid set to false.
        // A false return is kept for text that is not one well-formed object.
        ASSERT_TRUE(scanFrameHead(text, head)) << text;
        expectSame(head, byFullParse(Json::parse(text)), text);
    }
}

// The bytes "echo" or "meta_event" are found wherever they lie; near misses are not them.
TEST(FrameHead, AnswersAndHeartbeatsAreToldFromEventsAtEveryPosition) {
    const std::string_view found[] = {R"("echo")", R"("meta_event")"};
    // The quotes are part of the match. In \"echo\" a backslash stands before the closing quote,
    // so the bytes "echo" with both quotes never occur there.
    const std::string_view missed[] = {R"("echo)", R"(echo")", R"("ech")", R"("meta_even")", R"("message")",
                                       R"(\"echo\")", R"("e" "m")"};
    // Offsets 0 to 39 start the word at every position of a 16-byte block, and tails of 15, 16 and
    // 17 end the text just around one, where a search working in blocks could miss it or read too
    // far.
    for (std::size_t at = 0; at < 40; ++at) {
        const std::string before(at, 'x');
        for (std::size_t tail : {0, 1, 15, 16, 17, 40}) {
            const std::string after(tail, 'y');
            for (auto word : found)
                EXPECT_TRUE(mayAnswerOrBeat(before + std::string(word) + after)) << word << " at " << at << "+" << tail;
            for (auto word : missed)
                EXPECT_FALSE(mayAnswerOrBeat(before + std::string(word) + after)) << word << " at " << at << "+" << tail;
        }
    }
    EXPECT_FALSE(mayAnswerOrBeat(""));
    EXPECT_TRUE(mayAnswerOrBeat(R"({"status":"ok","retcode":0,"data":null,"echo":"17"})"));
    // Quotes inside a JSON string are escaped, so chat text that mentions "echo" does not make a
    // message event look like an answer.
    EXPECT_FALSE(mayAnswerOrBeat(R"({"post_type":"message","message_type":"group","raw_message":"say \"echo\""})"));
}

TEST(FrameHead, RefusesWhatIsNoObject) {
    // Values under keys the head does not need must still be well formed, as {"a":[1,2} shows.
    // Whitespace may follow the closing brace, but other text may not.
    const char* cases[] = {
        "", "[]", "\"text\"", "42", "{", "{\"a\"", "{\"a\":}", "{\"a\":1,}", "{\"a\":\"unterminated}",
        "{\"a\":[1,2}", "{\"a\":1} trailing", "{\"a\" 1}",
    };
    for (const char* text : cases) {
        FrameHead head;
        EXPECT_FALSE(scanFrameHead(text, head)) << text;
    }
}

}  // namespace
}  // namespace orvinex::onebot
