// Frames as real OneBot implementations write them: every way of escaping a string, and
// the string message format with CQ codes, must reach the group's rules as the same text.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/engine_harness.hpp"

namespace orvinex::group {
namespace {

using namespace std::chrono_literals;
using core::GroupCfg;
using test::EngineHarness;

// The group, owner and member of the frames in fixtures/peer-styles/.
constexpr int64_t kGroup = 824315907;
constexpr int64_t kOwner = 1932200417;
constexpr int64_t kMember = 2154433001;

std::string styleFrame(const std::string& name) {
    std::ifstream in(std::filesystem::path(ORVINEX_FIXTURES_DIR) / "peer-styles" / name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    EXPECT_FALSE(ss.str().empty()) << name;
    return ss.str();
}

// NapCat escapes quotes, backslashes and line breaks: a stored answer keeps the real ones.
TEST(PeerStyles, EscapedLineBreakAndQuotesAreStoredAndAnsweredAsTyped) {
    EngineHarness h;
    h.switchOn(kGroup, [](GroupCfg& g) { g.qa_on = true; });
    h.pushRaw(styleFrame("napcat-escaped-qa.json"));
    const std::string answer = "第一行\n第二行 \"引号\" 反斜杠\\";
    EXPECT_EQ(h.nextReplyText(), "已添加精准问题：多行\n回复：" + answer +
                                     "\n（共 1 个，发送内容与该问题完全一致才回复）");
    auto stored = h.groups().find(kGroup);
    ASSERT_TRUE(stored && stored->qa_precise && stored->qa_precise->size() == 1u);
    EXPECT_EQ((*stored->qa_precise)[0].a, answer);
    h.say(kGroup, kMember, "多行");
    EXPECT_EQ(h.nextReplyText(), answer);
}

// Every non-ASCII character as \uXXXX, emoji as surrogate pairs (Python's and .NET's
// writers by default): the command is understood and the names read as they are.
TEST(PeerStyles, AsciiOnlyFramesAreUnderstood) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.pushRaw(styleFrame("ascii-escaped-command.json"));
    EXPECT_EQ(h.nextReplyText(), "已开问答");
    EXPECT_TRUE(h.groups().find(kGroup)->qa_on);
    EXPECT_TRUE(h.logged("群主🌟"));
}

// Go's encoding/json writes <, > and & as \u003c, \u003e, \u0026: a word holding them matches.
TEST(PeerStyles, WordWithAmpersandMatchesInHtmlEscapedFrames) {
    EngineHarness h;
    h.switchOn(kGroup, [](GroupCfg& g) {
        g.detect_on = true;
        g.fuzzy = {"领券&返现<"};
    });
    h.pushRaw(styleFrame("go-escaped-word.json"));
    auto del = h.server().waitForCall("delete_msg");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->params["message_id"], 1283927203);
}

// The string format: CQ codes are segments, as in the array format.
TEST(PeerStyles, StringFormatMentionIsATarget) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.pushRaw(styleFrame("string-cq-mute.json"));
    auto ban = h.server().waitForCall("set_group_ban");
    ASSERT_TRUE(ban);
    EXPECT_EQ(ban->params["group_id"], kGroup);
    EXPECT_EQ(ban->params["user_id"], kMember);
    EXPECT_EQ(ban->params["duration"], 600);
}

TEST(PeerStyles, StringFormatImageAndCardAreSegments) {
    EngineHarness h;
    h.switchOn(kGroup, [](GroupCfg& g) { g.recall_card_on = true; });
    h.pushRaw(styleFrame("string-cq-image.json"));
    // The message log describes the image as one, not as the text of its code.
    EXPECT_TRUE(h.waitLogged("看图 [图片]"));
    EXPECT_FALSE(h.logged("CQ:image"));
    // A share card whose JSON commas arrive as &#44; is read as the card it is.
    h.pushRaw(styleFrame("string-cq-card.json"));
    auto del = h.server().waitForCall("delete_msg");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->params["message_id"], 1283927206);
    EXPECT_TRUE(h.waitLogged("群分享卡片"));
}

// What the bot sends reaches the peer as exactly the text it holds.
TEST(PeerStyles, SentTextKeepsLineBreaksQuotesBackslashesAndEmoji) {
    EngineHarness h;
    h.switchOn(kGroup, [](GroupCfg& g) {
        g.qa_on = true;
        g.qa_precise = std::vector<core::QaPair>{{"问", "一\n二 \"三\" 四\\五 😀"}};
    });
    h.say(kGroup, kMember, "问");
    auto send = h.nextSend();
    ASSERT_TRUE(send);
    EXPECT_EQ(EngineHarness::textOf(send->params["message"]), "一\n二 \"三\" 四\\五 😀");
    // On the wire: the JSON escapes of a line break, a quote and a backslash, the emoji as UTF-8.
    EXPECT_NE(send->raw.find(R"(一\n二 \"三\" 四\\五 😀)"), std::string::npos) << send->raw;
}

}  // namespace
}  // namespace orvinex::group
