#include "onebot/event.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvinex::onebot {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(ORVINEX_FIXTURES_DIR) / "onebot-v11";

std::string readFixture(const std::string& name) {
    std::ifstream in(kFixtures / name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A group message frame whose "message" is the given JSON text.
std::string frameWithMessage(std::string_view message) {
    return R"({"post_type":"message","message_type":"group","group_id":824315907,"message":)" +
           std::string(message) + "}";
}

// The data of the single segment of a frame whose message is [segment].
SegmentData dataOf(std::string_view segment) {
    auto ev = decodeEvent(frameWithMessage("[" + std::string(segment) + "]"));
    EXPECT_TRUE(ev.has_value()) << segment << ": " << (ev ? "" : ev.error().message());
    if (!ev || ev->message.size() != 1) return {};
    return ev->message[0].data;
}

TEST(SegmentDecoding, StringValuesAreDecodedOthersKeepTheirJsonText) {
    struct Case {
        std::string_view segment;
        std::string_view name;
        std::string_view want;
    };
    const Case cases[] = {
        {R"({"type":"at","data":{"qq":123}})", "qq", "123"},
        {R"({"type":"at","data":{"qq":"123"}})", "qq", "123"},
        {R"({"type":"at","data":{"qq":"all"}})", "qq", "all"},
        // A typed line break, quotes and backslashes are the characters themselves.
        {R"({"type":"text","data":{"text":"a\nb"}})", "text", "a\nb"},
        {R"({"type":"text","data":{"text":"say \"hi\" \\ \/"}})", "text", "say \"hi\" \\ /"},
        {R"({"type":"text","data":{"text":"\"\""}})", "text", "\"\""},
        // Writers that escape every non-ASCII character, or <, > and &.
        {R"({"type":"text","data":{"text":"\u5f00\u96fe\u6a59"}})", "text", "开雾橙"},
        {R"({"type":"text","data":{"text":"\ud83d\ude00!"}})", "text", "😀!"},
        {R"({"type":"text","data":{"text":"\u003ca\u0026b\u003e"}})", "text", "<a&b>"},
        {R"({"type":"text","data":{"text":"a\ud800b\udc00"}})", "text", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        {R"({"type":"text","data":{"text":"nul\u0000x"}})", "text", std::string_view("nul\0x", 5)},
        {R"({"type":"text","data":{"text":"中文 text"}})", "text", "中文 text"},
        {R"({"type":"text","data":{"text":""}})", "text", ""},
        {R"({"type":"text","data":{"text" :   "  padded  "  }})", "text", "  padded  "},
        {R"({"type":"image","data":{"sub_type":0,"file_size":"48213"}})", "sub_type", "0"},
        {R"({"type":"x","data":{"v":-1.5e3}})", "v", "-1.5e3"},
        {R"({"type":"x","data":{"v":true}})", "v", "true"},
        {R"({"type":"x","data":{"v":null}})", "v", "null"},
        {R"({"type":"face","data":{"raw":{"faceIndex": 14, "t":[1, "x\n"]}}})", "raw",
         R"({"faceIndex": 14, "t":[1, "x\n"]})"},
        {R"({"type":"x","data":{"v":[ 1 ,2 ]}})", "v", "[ 1 ,2 ]"},
        // A card is a JSON string holding the card: its content is plain JSON text.
        {R"({"type":"json","data":{"data":"{\"app\":\"com.tencent.x\",\"a\":\"\\u4e2d\"}"}})", "data",
         R"({"app":"com.tencent.x","a":"\u4e2d"})"},
        // A repeated member keeps the later value.
        {R"({"type":"at","data":{"qq":"1","qq":"2"}})", "qq", "2"},
        // Member names are decoded like any string.
        {R"({"type":"at","data":{"q\u0071":"5"}})", "qq", "5"},
    };
    for (const auto& c : cases) {
        SegmentData data = dataOf(c.segment);
        EXPECT_EQ(data.get(c.name), c.want) << c.segment;
    }
}

TEST(SegmentDecoding, DataThatIsNotAnObjectLeavesTheMapEmpty) {
    const std::string_view cases[] = {
        R"({"type":"text"})",
        R"({"type":"text","data":null})",
        R"({"type":"text","data":{}})",
        R"({"type":"text","data":[{"text":"x"}]})",
        R"({"type":"text","data":"text"})",
        R"({"type":"text","data":5})",
        R"({"type":"text","data":{"text":"x"},"data":false})",
    };
    for (auto c : cases) {
        auto ev = decodeEvent(frameWithMessage("[" + std::string(c) + "]"));
        ASSERT_TRUE(ev.has_value()) << c;
        ASSERT_EQ(ev->message.size(), 1u) << c;
        EXPECT_EQ(ev->message[0].type, "text") << c;
        EXPECT_TRUE(ev->message[0].data.empty()) << c;
    }
}

TEST(MessageDecoding, StringMessageIsReadAsTextWithCqCodes) {
    auto ev = decodeEvent(frameWithMessage(R"("hello")"));
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->message, Message{textSeg("hello")});

    auto esc = decodeEvent(frameWithMessage(R"("a\nb\u4e2d")"));
    ASSERT_TRUE(esc.has_value());
    EXPECT_EQ(esc->message, Message{textSeg("a\nb中")});

    // The JSON string is decoded first, then its codes are read.
    auto codes = decodeEvent(frameWithMessage(R"("\u7981\u8a00[CQ:at,qq=123] 10")"));
    ASSERT_TRUE(codes.has_value());
    EXPECT_EQ(codes->message, (Message{textSeg("禁言"), atSeg(123), textSeg(" 10")}));
}

TEST(MessageDecoding, SegmentsKeepTheirOrder) {
    auto ev = decodeEvent(frameWithMessage(
        R"([{"type":"reply","data":{"id":"9"}},{"type":"at","data":{"qq":1}},{"type":"text","data":{"text":"x"}}])"));
    ASSERT_TRUE(ev.has_value());
    ASSERT_EQ(ev->message.size(), 3u);
    EXPECT_EQ(ev->message[0], replySeg(9));
    EXPECT_EQ(ev->message[1], atSeg(1));
    EXPECT_EQ(ev->message[2], textSeg("x"));
}

TEST(MessageDecoding, NullOrEmptyMessageHasNoSegments) {
    for (std::string_view m : {"null", "[]", "[ ]"}) {
        auto ev = decodeEvent(frameWithMessage(m));
        ASSERT_TRUE(ev.has_value()) << m;
        EXPECT_TRUE(ev->message.empty()) << m;
        EXPECT_EQ(ev->group_id, 824315907) << m;
    }
}

TEST(MessageDecoding, OtherKindsOfMessageMakeTheEventUndecodable) {
    const std::string_view cases[] = {
        "5", "true", R"({"type":"text"})", "[5]", R"(["text"])", R"([[]])",
        R"([{"type":1,"data":{}}])",
        R"([{"type":{"a":1}}])",
    };
    for (auto c : cases) {
        auto ev = decodeEvent(frameWithMessage(c));
        ASSERT_FALSE(ev.has_value()) << c;
        EXPECT_EQ(ev.error().message(), kBadMessageField) << c;
    }
}

TEST(EventDecoding, FieldsAreStrictByType) {
    struct Case {
        std::string_view frame;
        bool ok;
    };
    const Case cases[] = {
        {R"({"group_id":"824315907"})", false},
        {R"({"user_id":true})", false},
        {R"({"message_id":1.5})", false},
        {R"({"message_id":1.0})", false},
        {R"({"message_id":1e3})", false},
        {R"({"self_id":9223372036854775808})", false},
        {R"({"self_id":-9223372036854775809})", false},
        {R"({"post_type":5})", false},
        {R"({"flag":["x"]})", false},
        {R"({"comment":{}})", false},
        {R"({"sender":"me"})", false},
        {R"({"sender":{"user_id":"1"}})", false},
        {R"({"sender":{"role":1}})", false},
        {R"({"type":1, "group_id":{"x":1}})", false},
        // null counts as absent; unknown keys of any kind are ignored.
        {R"({"group_id":null,"post_type":null,"sender":null,"message":null})", true},
        {R"({"time":1.5,"status":{"good":true},"anonymous":null,"extra":[1,{"a":"b"}]})", true},
        {R"({"sender":{"user_id":1,"level":"1","age":0,"title":null}})", true},
        {R"({"self_id":-9223372036854775808})", true},
        {R"({"group_id":-0})", true},
        {"null", true},
        {"  {}  \n", true},
    };
    for (const auto& c : cases) {
        auto ev = decodeEvent(c.frame);
        EXPECT_EQ(ev.has_value(), c.ok) << c.frame;
    }
}

TEST(EventDecoding, ValuesLandInTheirFields) {
    auto ev = decodeEvent(R"({"post_type":"request","request_type":"group","sub_type":"add",
        "self_id":1,"group_id":2,"user_id":3,"message_id":4,"operator_id":-5,
        "flag":"f\"1","comment":"问题\n答案","raw_message":"[CQ:at,qq=1]","notice_type":"n",
        "message_type":"group","sender":{"user_id":3,"role":"admin","nickname":"小\u660e","card":"c"},
        "group_id":7})");
    ASSERT_TRUE(ev.has_value()) << ev.error().message();
    EXPECT_EQ(ev->post_type, "request");
    EXPECT_EQ(ev->request_type, "group");
    EXPECT_EQ(ev->sub_type, "add");
    EXPECT_EQ(ev->self_id, 1);
    EXPECT_EQ(ev->group_id, 7);  // the later of two equal keys wins
    EXPECT_EQ(ev->user_id, 3);
    EXPECT_EQ(ev->message_id, 4);
    EXPECT_EQ(ev->operator_id, -5);
    EXPECT_EQ(ev->flag, "f\"1");
    EXPECT_EQ(ev->comment, "问题\n答案");
    EXPECT_EQ(ev->raw_message, "[CQ:at,qq=1]");
    EXPECT_EQ(ev->notice_type, "n");
    EXPECT_EQ(ev->message_type, "group");
    EXPECT_EQ(ev->sender, (Sender{3, "admin", "小明", "c"}));
}

TEST(EventDecoding, DecodedStringsAreValidUtf8) {
    struct Case {
        std::string frame;
        std::string want;
    };
    const Case cases[] = {
        {R"({"comment":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
        {R"({"comment":"a\ud800b"})", "a\xEF\xBF\xBD" "b"},
        {R"({"comment":"\udc00\ud800\u0041"})", "\xEF\xBF\xBD\xEF\xBF\xBD" "A"},
        {"{\"comment\":\"a\xFF\xC3(b\"}", "a\xEF\xBF\xBD\xEF\xBF\xBD(b"},
        {"{\"comment\":\"\xED\xA0\x80\"}", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {R"({"comment":"\t\\\/\b\f\r"})", "\t\\/\b\f\r"},
    };
    for (const auto& c : cases) {
        auto ev = decodeEvent(c.frame);
        ASSERT_TRUE(ev.has_value()) << c.frame;
        EXPECT_EQ(ev->comment, c.want) << c.frame;
    }
}

// Strings are scanned many bytes at a step: a quote, backslash, control or non-ASCII byte
// is found at every position of a long string, and one that ends a step does not hide the next.
TEST(EventDecoding, EveryPositionOfALongStringIsLookedAt) {
    for (std::size_t at = 0; at < 40; ++at) {
        const std::string before(at, 'a');
        const std::string after(40 - at, 'b');
        auto decoded = [&](const std::string& body) {
            // A member after the string, so that a whole step can hold its end.
            auto ev = decodeEvent("{\"comment\":\"" + body + "\",\"sub_type\":\"approve\"}");
            return ev ? std::optional<std::string>(ev->comment) : std::nullopt;
        };
        EXPECT_EQ(decoded(before + "\\\"" + after), before + "\"" + after) << at;
        EXPECT_EQ(decoded(before + "\\n\\t" + after), before + "\n\t" + after) << at;
        EXPECT_EQ(decoded(before + "\xFF" + after), before + "\xEF\xBF\xBD" + after) << at;
        EXPECT_EQ(decoded(before + "中" + after), before + "中" + after) << at;
        EXPECT_EQ(decoded(before + '\x1F' + after), std::nullopt) << at;
        // The closing quote at this position: the rest is outside the string.
        EXPECT_EQ(decoded(before), before) << at;
        EXPECT_EQ(decoded(before + "\"" + after), std::nullopt) << at;
    }
}

TEST(EventDecoding, MalformedFramesFailWithoutHarm) {
    const std::string cases[] = {
        "", "   ", "{", "}", "nul", "{\"a\":}", "{\"a\":1,}", "{,}", "{\"a\" 1}", "{\"a\":tru}",
        "{'a':1}", "{\"a\":01}", "{\"a\":1.}", "{\"a\":-}", "{\"a\":.5}", "{\"a\":1e}", "{} x", "{}{}",
        "[1,2", "{\"a\":\"\\x\"}", "{\"a\":\"\\u12\"}", "{\"a\":\"open}", std::string("{\"a\":\"\x01\"}"),
        "{\"message\":[{\"type\":\"text\",\"data\":{\"text\":\"x\",}}]}",
        "{\"message\":[{\"type\":\"text\"}}", "{\"message\":5 x}",
        std::string("{\"post_type\":\"message\"\0}", 24),
    };
    for (const auto& c : cases) EXPECT_FALSE(decodeEvent(c).has_value()) << c;
}

TEST(EventDecoding, EveryTruncationOfARealFrameFails) {
    std::string frame = readFixture("event-group-message-reply-image-face.json");
    frame.erase(frame.find_last_not_of(" \n") + 1);
    ASSERT_TRUE(decodeEvent(frame).has_value());
    for (std::size_t n = 0; n < frame.size(); ++n)
        EXPECT_FALSE(decodeEvent(std::string_view(frame).substr(0, n)).has_value()) << n;
}

TEST(EventDecoding, NestingIsLimitedAndNeverCrashes) {
    auto nested = [](std::size_t depth, bool closed) {
        return std::string(depth, '[') + (closed ? std::string(depth, ']') : "");
    };
    // The event object itself is the first level of 10000.
    EXPECT_TRUE(decodeEvent("{\"x\":" + nested(9999, true) + "}").has_value());
    EXPECT_FALSE(decodeEvent("{\"x\":" + nested(10000, true) + "}").has_value());
    EXPECT_FALSE(decodeEvent("{\"x\":" + nested(1000000, false)).has_value());
    EXPECT_FALSE(decodeEvent(nested(1000000, true)).has_value());
    std::string objects;
    for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
    EXPECT_FALSE(decodeEvent(objects).has_value());
    // Inside segment data the raw text of a deep value is kept whole.
    std::string deep = nested(100, true);
    SegmentData data = dataOf(R"({"type":"x","data":{"v":)" + deep + "}}");
    EXPECT_EQ(data.get("v"), deep);
}

TEST(EventDecoding, RecordedFramesDecode) {
    struct Want {
        std::string file;
        std::string post_type, message_type, notice_type, sub_type, request_type, flag, comment;
        int64_t group_id, user_id, operator_id, message_id;
        // What confirms the bot's actions: a mute's duration, a card change.
        int64_t duration = 0;
        std::string card_new = "", card_old = "";
    };
    const Want wants[] = {
        {"event-notice-group_increase.json", "notice", "", "group_increase", "approve", "", "", "",
         824315907, 2877001122, 1932200417, 0},
        {"event-notice-group_decrease-leave.json", "notice", "", "group_decrease", "leave", "", "", "",
         824315907, 2877001122, 0, 0},
        {"event-notice-group_decrease-kick.json", "notice", "", "group_decrease", "kick", "", "", "",
         824315907, 2154433001, 3889000001, 0},
        {"event-notice-group_admin-set.json", "notice", "", "group_admin", "set", "", "", "", 824315907,
         1932200417, 0, 0},
        {"event-notice-group_ban-ban.json", "notice", "", "group_ban", "ban", "", "", "", 824315907,
         2154433001, 3889000001, 0, 600},
        {"event-notice-group_ban-whole.json", "notice", "", "group_ban", "ban", "", "", "", 824315907, 0,
         3889000001, 0, -1},
        {"event-notice-group_ban-lift.json", "notice", "", "group_ban", "lift_ban", "", "", "", 824315907,
         2154433001, 3889000001, 0, 0},
        {"event-notice-group_card.json", "notice", "", "group_card", "", "", "", "", 824315907, 2154433001, 0, 0, 0,
         "小明-已改", "小明-运维"},
        {"event-notice-group_recall.json", "notice", "", "group_recall", "", "", "", "", 824315907,
         2154433001, 3889000001, 1283927162},
        {"event-request-friend.json", "request", "", "", "", "friend", "1755158390", "我是群里的小红", 0,
         3011223344, 0, 0},
        {"event-request-group-add.json", "request", "", "", "add", "group", "1755158397123456",
         "问题：暗号？\n答案：芝麻开门", 824315907, 3011223344, 0, 0},
        {"event-request-group-invite.json", "request", "", "", "invite", "group", "1755158399654321", "",
         915500123, 1932200417, 0, 0},
        {"event-meta-heartbeat.json", "meta_event", "", "", "", "", "", "", 0, 0, 0, 0},
        {"event-meta-lifecycle-connect.json", "meta_event", "", "", "connect", "", "", "", 0, 0, 0, 0},
        {"event-group-message-array.json", "message", "group", "", "normal", "", "", "", 824315907,
         2154433001, 0, 1283927162},
        {"event-group-message-string-format.json", "message", "group", "", "normal", "", "", "", 824315907,
         2154433001, 0, 1283927162},
        {"event-group-message-reply-image-face.json", "message", "group", "", "normal", "", "", "",
         824315907, 1932200417, 0, 2049913377},
    };
    std::size_t seen = 0;
    for (const auto& entry : fs::directory_iterator(kFixtures)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("event-", 0) != 0) continue;
        ++seen;
        auto ev = decodeEvent(readFixture(name));
        ASSERT_TRUE(ev.has_value()) << name << ": " << ev.error().message();
        EXPECT_EQ(ev->self_id, 3889000001) << name;
        const Want* w = nullptr;
        for (const auto& c : wants)
            if (c.file == name) w = &c;
        ASSERT_NE(w, nullptr) << "no expectation for " << name;
        EXPECT_EQ(ev->post_type, w->post_type) << name;
        EXPECT_EQ(ev->message_type, w->message_type) << name;
        EXPECT_EQ(ev->notice_type, w->notice_type) << name;
        EXPECT_EQ(ev->sub_type, w->sub_type) << name;
        EXPECT_EQ(ev->request_type, w->request_type) << name;
        EXPECT_EQ(ev->flag, w->flag) << name;
        EXPECT_EQ(ev->comment, w->comment) << name;
        EXPECT_EQ(ev->group_id, w->group_id) << name;
        EXPECT_EQ(ev->user_id, w->user_id) << name;
        EXPECT_EQ(ev->operator_id, w->operator_id) << name;
        EXPECT_EQ(ev->message_id, w->message_id) << name;
        EXPECT_EQ(ev->duration, w->duration) << name;
        EXPECT_EQ(ev->card_new, w->card_new) << name;
        EXPECT_EQ(ev->card_old, w->card_old) << name;
    }
    EXPECT_EQ(seen, std::size(wants));
}

TEST(EventDecoding, RecordedGroupMessagesCarrySenderAndSegments) {
    auto arr = decodeEvent(readFixture("event-group-message-array.json"));
    ASSERT_TRUE(arr.has_value());
    EXPECT_EQ(arr->sender, (Sender{2154433001, "member", "小明", "小明-运维"}));
    EXPECT_EQ(arr->raw_message, "[CQ:at,qq=3889000001] /禁言 @某人 10");
    EXPECT_EQ(arr->message, (Message{atSeg(3889000001), textSeg(" /禁言 @某人 10")}));

    // The same message in the string format gives the same segments.
    auto str = decodeEvent(readFixture("event-group-message-string-format.json"));
    ASSERT_TRUE(str.has_value());
    EXPECT_EQ(str->message, arr->message);

    auto mixed = decodeEvent(readFixture("event-group-message-reply-image-face.json"));
    ASSERT_TRUE(mixed.has_value());
    EXPECT_EQ(mixed->sender.role, "admin");
    ASSERT_EQ(mixed->message.size(), 4u);
    EXPECT_EQ(mixed->message[0], replySeg(1283927162));
    const Segment& image = mixed->message[1];
    EXPECT_EQ(image.type, "image");
    EXPECT_EQ(image.data.get("summary"), "[图片]");
    EXPECT_EQ(image.data.get("file"), "B407F708A2C6A506342098DF7CAC4A57.jpg");
    EXPECT_EQ(image.data.get("sub_type"), "0");
    EXPECT_EQ(image.data.get("file_size"), "48213");
    EXPECT_EQ(image.data.get("url"), "https://multimedia.nt.qq.com.cn/download?appid=1407&fileid=EhQxxxx&rkey=CAQSxxxx");
    EXPECT_EQ(mixed->message[2], textSeg("看这个"));
    const Segment& face = mixed->message[3];
    EXPECT_EQ(face.type, "face");
    EXPECT_EQ(face.data.get("id"), "14");
    EXPECT_EQ(face.data.get("resultId"), "");
    EXPECT_EQ(face.data.get("chainCount"), "0");
    // The nested object keeps its raw text, line breaks and indentation included.
    EXPECT_EQ(face.data.get("raw"),
              "{\n          \"faceIndex\": 14,\n          \"faceText\": \"/微笑\",\n          \"faceType\": 1\n        }");
}

// The worker decodes every event into the same record: whatever an earlier event left in
// it (more segments, data members, a sender, a message at all) must not show through.
TEST(EventDecoding, AReusedEventHoldsOnlyTheLatestFrame) {
    const std::string frames[] = {
        readFixture("event-group-message-reply-image-face.json"),
        R"({"post_type":"message","message":[{"type":"text","data":{"text":"only"}}]})",
        R"({"post_type":"notice","notice_type":"group_increase","user_id":5})",
        R"({"message":[{"type":"image","data":{"file":"a","url":"b","file":"c"}},{"type":"at"},null]})",
        R"({"message":[{"type":"text","data":5},{"data":{"qq":"1"},"type":"at"}]})",
        R"({"message":"plain text","sender":{"user_id":7,"card":"卡"}})",
        readFixture("event-group-message-array.json"),
        R"({"message":[]})",
        "null",
        R"({"post_type":"request","request_type":"friend","flag":"f","comment":"hi"})",
    };
    Event reused;
    // Every frame after every other one, in both orders.
    for (const auto& before : frames) {
        for (const auto& frame : frames) {
            ASSERT_TRUE(decodeEvent(before, reused).has_value()) << before;
            auto fresh = decodeEvent(frame);
            ASSERT_TRUE(fresh.has_value()) << frame;
            ASSERT_TRUE(decodeEvent(frame, reused).has_value()) << frame;
            EXPECT_EQ(reused, *fresh) << before << "\nthen\n" << frame;
        }
    }
}

TEST(DecodeMessage, StandsAloneWithTheSameRules) {
    auto m = decodeMessage(R"([{"type":"at","data":{"qq":42}}, {"type":"text","data":{"text":"x\ty"}}])");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, (Message{atSeg(42), textSeg("x\ty")}));
    EXPECT_EQ(decodeMessage(R"("plain")").value(), Message{textSeg("plain")});
    EXPECT_EQ(decodeMessage("42").error().message(), kBadMessageField);
    EXPECT_FALSE(decodeMessage("[] []").has_value());
}

TEST(OutgoingSegments, AreWrittenWithTextValuesOnly) {
    Message msg{replySeg(-7), atSeg(123), atSeg("all"), textSeg("a\nb"), imageSeg("base64://AAAA")};
    Json want = Json::parse(R"([
        {"type":"reply","data":{"id":"-7"}},
        {"type":"at","data":{"qq":"123"}},
        {"type":"at","data":{"qq":"all"}},
        {"type":"text","data":{"text":"a\nb"}},
        {"type":"image","data":{"file":"base64://AAAA"}}])");
    EXPECT_EQ(segmentsToJson(msg), want);
    EXPECT_EQ(segmentsToJson({}), Json::array());
    EXPECT_EQ(segmentsToJson({Segment{"face", {}}}), Json::parse(R"([{"type":"face","data":{}}])"));
}

TEST(SegmentDataMap, SetReplacesAndKeepsFirstPlace) {
    SegmentData d{{"a", "1"}, {"b", "2"}};
    d.set("a", "3");
    d.set("c", "4");
    std::vector<SegmentData::Entry> entries(d.begin(), d.end());
    EXPECT_EQ(entries, (std::vector<SegmentData::Entry>{{"a", "3"}, {"b", "2"}, {"c", "4"}}));
    EXPECT_EQ(d.find("z"), nullptr);
    EXPECT_EQ(d.get("z"), "");
}

}  // namespace
}  // namespace orvinex::onebot
