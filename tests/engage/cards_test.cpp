#include "engage/render/cards.hpp"

#include <gtest/gtest.h>

#include "platform/image.hpp"
#include "support/images.hpp"
#include "support/test_output.hpp"

namespace orvinex::engage::render {
namespace {

uint32_t px(const Image& img, int x, int y) {
    const uint8_t* p = img.at(x, y);
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

std::tm localTm(int y, int mon, int d, int h, int mi, int wday) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_wday = wday;
    return t;
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const Font* font() {
    static auto f = loadReplyAssets();
    return f.get();
}

// Decodes a JPEG the test wrote, to check it is whole and of the expected size.
void expectJpeg(const std::string& jpeg, int w, int h, std::string_view name) {
    test::writeJpegOutput(name, jpeg);
    auto img = platform::decodeImage(jpeg);
    ASSERT_TRUE(img) << name;
    EXPECT_EQ(img->width, w) << name;
    EXPECT_EQ(img->height, h) << name;
}

TEST(ReplyCard, HeaderParsing) {
    const Persona p;
    struct Case {
        std::string text;
        std::string title;
        std::vector<std::string> body;
    } cases[] = {
        {"Lumeris · 问答系统\n-\n开/关问答\n加模糊问 问 答\n", "问答系统", {"开/关问答", "加模糊问 问 答"}},
        {"Lumeris ·\n-\nx", "雾橙回信", {"x"}},            // nothing left of the title
        {"Lumeris•・‧ 标题\n - \nx", "标题", {"x"}},        // bullets stripped, "-" trimmed
        {"你好\n-\nx", "雾橙回信", {"你好", "-", "x"}},     // no brand: everything is body
        {"Lumeris · 标题", "雾橙回信", {"Lumeris · 标题"}},  // one line only
        {"已禁言 123 10分0秒\n\n", "雾橙回信", {"已禁言 123 10分0秒"}},
    };
    for (const auto& c : cases) {
        ReplyHead h = parseReplyHead(c.text, p);
        EXPECT_EQ(h.title, c.title) << c.text;
        EXPECT_EQ(h.body, c.body) << c.text;
    }
    // The configured words count, not the built-in ones.
    ReplyHead h = parseReplyHead("Acme · 菜单\n-\nx", Persona{"小橙", "Acme"});
    EXPECT_EQ(h.title, "菜单");
    EXPECT_EQ(parseReplyHead("Acme\n-\nx", Persona{"小橙", "Acme"}).title, "小橙回信");
}

TEST(ReplyCard, LayoutRules) {
    auto layout = [](std::vector<std::string> body) { return layoutReply(ReplyHead{"t", std::move(body)}); };
    // A first line of 19 CJK characters (608) is the headline; 40 (1280) is not.
    EXPECT_EQ(layout({repeat("签", 19)}).headline, repeat("签", 19));
    EXPECT_EQ(layout({repeat("签", 40)}).headline, "");
    // The headline alone leaves an empty body of one line height.
    EXPECT_EQ(layout({"你好"}).bodyHeight, 51);
    // 17 CJK characters (510 > 484) wrap as text; 16 (480) make a pill row.
    auto l = layout({"标题", repeat("签", 17), repeat("签", 16), "-", ""});
    ASSERT_EQ(l.lines.size(), 4u);
    EXPECT_EQ(l.lines[0].kind, 0);
    EXPECT_EQ(l.lines[1].kind, 3);
    EXPECT_EQ(l.lines[2].kind, 1);
    EXPECT_EQ(l.lines[3].kind, 2);
    EXPECT_EQ(l.bodyHeight, 51 + 68 + 30 + 25);
    // Long texts shrink the body font: 30, 27, 24, 21.
    std::vector<std::string> many(60, repeat("签", 30));
    auto shrunk = layout(many);
    EXPECT_EQ(shrunk.fontSize, 21);
    EXPECT_FALSE(shrunk.cut);
    // A text far beyond the shrinks is cut with "…", never a gigantic card.
    std::vector<std::string> huge(5000, repeat("签", 30));
    auto cut = layout(huge);
    EXPECT_TRUE(cut.cut);
    EXPECT_LE(cut.bodyHeight, kMaxReplyBody);
    EXPECT_EQ(cut.lines.back().s, "…");
}

TEST(ReplyCard, RendersTheCardsAUserSees) {
    ASSERT_TRUE(font()) << "no Chinese font installed";
    const std::tm now = localTm(2026, 12, 15, 8, 30, 2);
    Image avatar = test::photoLike(640, 640, 7);
    // The one-line answer: the headline, an empty body: 760 × 589.
    ReplyCardInput one{"已禁言 123 10分0秒", Persona{}, &avatar, now};
    auto img = drawReplyCard(font(), one);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 760);
    EXPECT_EQ(img->height, 589);
    EXPECT_EQ(px(*img, 104, 162) == 0x9E5C6C, false);  // the avatar covers the ring's centre
    EXPECT_EQ(px(*img, 104 - 80, 162), 0x9E5C6Cu);      // the ring around it
    auto jpeg = renderReplyImage(font(), one);
    ASSERT_TRUE(jpeg);
    expectJpeg(*jpeg, 760, 589, "reply-one-line.jpg");

    // A menu with pill rows, a 200-character text line and the drawn face (no avatar).
    std::string menu = "Lumeris · 问答系统\n-\n开/关问答\n加模糊问 问 答\n加精准问 问 答\n查模糊问题\n-\n" +
                       repeat("这是一段很长的回复内容，用来检查换行是否正确。", 9) + "\n\n最后一行 OK";
    auto card = renderReplyImage(font(), ReplyCardInput{menu, Persona{}, nullptr, now});
    ASSERT_TRUE(card);
    test::writeJpegOutput("reply-menu.jpg", *card);

    // A very long text still makes a card, cut to its height cap.
    std::string longText;
    for (int i = 0; i < 3000; ++i) longText += repeat("长", 30) + "\n";
    auto big = drawReplyCard(font(), ReplyCardInput{longText, Persona{}, nullptr, now});
    ASSERT_TRUE(big);
    EXPECT_LE(big->height, kMaxReplyBody + 444 + 94);
    auto bigJpeg = platform::encodeJpeg(*big, 92);
    ASSERT_TRUE(bigJpeg);

    EXPECT_EQ(renderReplyImage(nullptr, one).error().message(), "图片回复资源缺失");
}

TEST(Cards, CheckinRankingAndChime) {
    ASSERT_TRUE(font()) << "no Chinese font installed";
    const std::tm now = localTm(2026, 12, 15, 9, 5, 33);
    Image red(100, 100, 230, 40, 40);
    Image photo = test::photoLike(100, 100, 3);

    auto checkin = drawCheckinCard(font(), CheckinCardInput{Persona{}, &photo, 3, 12, 40, "09:05:33", 3, now});
    ASSERT_TRUE(checkin);
    EXPECT_EQ(checkin->width, 750);
    EXPECT_EQ(checkin->height, 778);
    EXPECT_EQ(px(*checkin, 375 - 64 - 3, 206), 0xFFFFFFu);  // the white border of the round avatar
    auto checkinJpeg = renderCheckinImage(font(), CheckinCardInput{Persona{}, &photo, 3, 12, 40, "09:05:33", 3, now});
    ASSERT_TRUE(checkinJpeg);
    expectJpeg(*checkinJpeg, 750, 778, "checkin.jpg");
    auto noAvatar = renderCheckinImage(font(), CheckinCardInput{Persona{}, nullptr, 1, 1, 1, "00:00:01", 1, now});
    ASSERT_TRUE(noAvatar);
    test::writeJpegOutput("checkin-no-avatar.jpg", *noAvatar);

    RankCardInput three{"发言日榜（12/15）", " 条", {}};
    three.entries = {{20001, 120, "第一名的名字特别特别特别特别长长长长长长", &red},
                     {20002, 99, "小明", nullptr},
                     {20003, 7, "Alice", &photo}};
    auto rank = drawRankCard(font(), three);
    ASSERT_TRUE(rank);
    EXPECT_EQ(rank->width, 750);
    EXPECT_EQ(rank->height, 646);
    EXPECT_EQ(px(*rank, 30, 366), 0xFFB74Du);        // gold medal of the first place
    EXPECT_EQ(px(*rank, 30, 366 + 112), 0xB0BEC8u);  // silver
    EXPECT_EQ(px(*rank, 30, 366 + 224), 0xD49669u);  // bronze
    EXPECT_EQ(px(*rank, 108, 366), 0xE62828u);       // the round avatar of row 1
    EXPECT_EQ(px(*rank, 108 - 37, 366 - 37), 0xFCFCFDu);  // its square corner stays background
    EXPECT_EQ(px(*rank, 108, 366 + 112), 0xE0E2E6u);      // no avatar: the grey disc
    auto rankJpeg = renderRankImage(font(), three);
    ASSERT_TRUE(rankJpeg);
    expectJpeg(*rankJpeg, 750, 646, "rank-3.jpg");

    RankCardInput ten{"邀请排行", " 人", {}};
    for (int i = 0; i < 10; ++i)
        ten.entries.push_back({30000 + i, 20 - i, "成员" + std::to_string(i + 1), i % 2 ? &photo : nullptr});
    auto tenJpeg = renderRankImage(font(), ten);
    ASSERT_TRUE(tenJpeg);
    expectJpeg(*tenJpeg, 750, 310 + 1120, "rank-10.jpg");

    struct Greeting {
        int hour;
        const char* greet;
    } greetings[] = {{23, "夜深了"}, {0, "夜深了"}, {4, "夜深了"}, {5, "清晨好"}, {7, "清晨好"}, {8, "上午好"},
                     {11, "中午好"}, {12, "中午好"}, {13, "下午好"}, {17, "傍晚好"}, {19, "晚上好"}, {22, "晚上好"}};
    for (const auto& g : greetings) EXPECT_EQ(chimeGreet(localTm(2026, 12, 15, g.hour, 0, 2)), g.greet) << g.hour;
    EXPECT_EQ(chimeWeekday(localTm(2026, 12, 13, 0, 0, 0)), "星期日");
    EXPECT_EQ(chimeWeekday(localTm(2026, 12, 15, 0, 0, 2)), "星期二");

    auto chime = renderChimeImage(font(), ChimeCardInput{Persona{}, &photo, localTm(2026, 12, 15, 23, 0, 2)});
    ASSERT_TRUE(chime);
    expectJpeg(*chime, 750, 724, "chime.jpg");
    auto chimeFace = renderChimeImage(font(), ChimeCardInput{Persona{"小橙", "Acme"}, nullptr, localTm(2026, 12, 15, 7, 0, 2)});
    ASSERT_TRUE(chimeFace);
    test::writeJpegOutput("chime-drawn-face.jpg", *chimeFace);
    // Another zone than China's is named with its offset, on the card and in its footer.
    auto chimeBerlin = renderChimeImage(font(), ChimeCardInput{Persona{}, nullptr, localTm(2026, 12, 15, 13, 0, 2),
                                                               "Europe/Berlin", std::chrono::hours(1)});
    ASSERT_TRUE(chimeBerlin);
    test::writeJpegOutput("chime-europe-berlin.jpg", *chimeBerlin);
    EXPECT_EQ(chimeZoneLabel("Asia/Shanghai", std::chrono::hours(8)), "北京时间 · UTC+8");
    EXPECT_EQ(chimeZoneLabel("UTC", std::chrono::hours(0)), "UTC · UTC+0");
    EXPECT_EQ(chimeZoneLabel("Asia/Kolkata", std::chrono::minutes(330)), "Asia/Kolkata · UTC+5:30");

    EXPECT_EQ(renderCheckinImage(nullptr, {}).error().message(), "字体缺失");
    EXPECT_EQ(renderRankImage(nullptr, {}).error().message(), "字体缺失");
    EXPECT_EQ(renderChimeImage(nullptr, {}).error().message(), "字体未加载");
}

}  // namespace
}  // namespace orvinex::engage::render
