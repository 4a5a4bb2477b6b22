#include "moderation/content_checks.hpp"

#include <gtest/gtest.h>

#include "moderation/bundle_text.hpp"
#include "moderation/picture_hash.hpp"
#include "platform/image.hpp"
#include "support/engine_harness.hpp"
#include "support/images.hpp"
#include "support/text_pictures.hpp"

namespace orvinex::moderation {
namespace {

using namespace std::chrono_literals;
using core::GroupCfg;
using test::EngineHarness;
using test::Reply;

constexpr int64_t kGroup = 100;
constexpr int64_t kMember = 30001;
constexpr int64_t kAdmin = 20004;

platform::Image decoded(const std::string& bytes) {
    auto img = platform::decodeImage(bytes);
    EXPECT_TRUE(img) << "decodes";
    return img ? *img : platform::Image{};
}

TEST(PictureHash, ACopyStaysNearAndAnotherPictureIsFar) {
    const platform::Image ad = test::screenshotLike(480, 640, 7);
    const uint64_t h = pictureHash(ad);
    struct Case {
        std::string what;
        platform::Image img;
        bool same;
    } cases[] = {
        {"re-encoded as JPEG 60", decoded(test::encodeJpegFile(ad, 60)), true},
        {"shrunk to half", platform::scaleBilinear(ad, 240, 320), true},
        {"shrunk to a quarter in two halvings", platform::scaleBilinear(platform::scaleBilinear(ad, 240, 320), 120, 160), true},
        {"half size as JPEG 50", decoded(test::encodeJpegFile(platform::scaleBilinear(ad, 240, 320), 50)), true},
        {"enlarged", platform::scaleBilinear(ad, 720, 960), true},
        {"another screenshot", test::screenshotLike(480, 640, 8), false},
        {"a screenshot of another size", test::screenshotLike(400, 600, 12), false},
        {"a photo", test::photoLike(480, 640, 7), false},
    };
    for (const auto& c : cases) {
        const int d = hashDistance(h, pictureHash(c.img));
        if (c.same) EXPECT_LE(d, kSamePictureBits) << c.what;
        else EXPECT_GT(d, kSamePictureBits + 5) << c.what;  // with room to spare
    }
    EXPECT_EQ(parseHashText(hashText(h)), h);
    EXPECT_FALSE(parseHashText("0123"));
    EXPECT_FALSE(parseHashText("0123456789ABCDEF"));
    EXPECT_FALSE(parseHashText("0123456789abcdeg"));
}

TEST(BundleText, CardsShowTheirTitlesDescriptionsAndPrompts) {
    onebot::Segment json{"json", {}};
    json.data.set("data", R"({"app":"com.tencent.miniapp","prompt":"[QQ小程序]加群领红包",)"
                          R"("meta":{"detail_1":{"title":"领红包啦","desc":"扫码进群"}}})");
    EXPECT_EQ(cardVisibleText(json), "[QQ小程序]加群领红包\n领红包啦\n扫码进群");
    onebot::Segment xml{"xml", {}};
    xml.data.set("data", R"(<msg brief="加群&amp;领红包"><item><title>福利群</title><summary>点击进群</summary></item></msg>)");
    EXPECT_EQ(cardVisibleText(xml), "加群&领红包\n福利群\n点击进群");
    onebot::Segment broken{"json", {}};
    broken.data.set("data", "{not json");
    EXPECT_EQ(cardVisibleText(broken), "");
}

TEST(BundleText, EachPeersFormOfABundleIsReadOneLevelDeepAndBounded) {
    const Json napcat = Json::parse(R"({"messages":[
        {"sender":{"user_id":1},"message":[{"type":"text","data":{"text":"加群"}},{"type":"image","data":{"url":"u1"}}]},
        {"message":[{"type":"forward","data":{"id":"inner"}},{"type":"text","data":{"text":"领红包"}}]}]})");
    BundleContent b = bundleContent(napcat);
    EXPECT_EQ(b.text, "加群\n领红包");
    EXPECT_EQ(b.images, (std::vector<std::string>{"u1"}));
    EXPECT_EQ(b.messages, 2u);

    const Json cqhttp = Json::parse(R"({"messages":[{"content":"看这里[CQ:image,file=a.png]"}]})");
    b = bundleContent(cqhttp);
    EXPECT_EQ(b.text, "看这里");
    EXPECT_EQ(b.images, (std::vector<std::string>{"a.png"}));

    const Json nodes = Json::parse(R"([{"type":"node","data":{"content":[{"type":"text","data":{"text":"你好"}}]}}])");
    EXPECT_EQ(bundleContent(nodes).text, "你好");

    Json many = Json::array();
    for (int i = 0; i < kBundleMessages + 1; ++i) many.push_back({{"message", "第" + std::to_string(i) + "条"}});
    b = bundleContent(many);
    EXPECT_EQ(b.messages, kBundleMessages);
    EXPECT_TRUE(b.cut);
    EXPECT_EQ(bundleContent(Json("nonsense")).messages, 0u);
}

Json eventWith(int64_t user, const std::string& role, Json segments, int64_t id) {
    auto e = EngineHarness::messageEvent(kGroup, user, "", role, id);
    e["message"] = std::move(segments);
    return e;
}

Json imageSeg(const std::string& file) { return {{"type", "image"}, {"data", {{"file", file}}}}; }

// Serves the files written into the test folder as get_image answers.
void serveImages(EngineHarness& h) {
    h.server().script("get_image", test::Responder([&h](const test::ApiCall& c) {
        return Reply::ok(Json{{"file", (h.dir().path() / c.params["file"].get<std::string>()).string()}});
    }));
}

TEST(AdPictures, AMarkedPictureAndItsCopiesAreHandledLikeAWordHitAndOthersAreNot) {
    EngineHarness h;
    h.switchOn(kGroup, [](GroupCfg& g) {
        g.notice_on = true;
        g.punish_on = true;
        g.mode = "mute";
    });
    const platform::Image ad = test::screenshotLike(400, 600, 3);
    h.dir().write("ad.png", test::encodePng(ad));
    h.dir().write("ad-copy.jpg", test::encodeJpegFile(platform::scaleBilinear(ad, 200, 300), 70));
    h.dir().write("cat.png", test::encodePng(test::photoLike(400, 600, 5)));
    serveImages(h);

    h.push(eventWith(kMember, "member", Json::array({imageSeg("ad.png")}), 9001));
    h.expectReplies(kGroup, {
        {kMember, "member", "加广告图", "权限不足：需要群主/管理员/授权成员身份"},
        {kAdmin, "admin", "加广告图", "用法：回复一张图片并发送「加广告图」"},
        {kAdmin, "admin", "查广告图", "尚未添加广告图\n回复一张广告图片并发送「加广告图」标记它"},
    });
    auto mark = EngineHarness::messageEvent(kGroup, kAdmin, "加广告图", "admin", 9002);
    mark["message"] = Json::array({{{"type", "reply"}, {"data", {{"id", "9001"}}}}, {{"type", "text"}, {"data", {{"text", "加广告图"}}}}});
    h.push(mark);
    EXPECT_EQ(h.nextReplyText(), "已添加广告图1\n相同或相似的图片将按词汇处罚处理\n发送「开广告图撤回」后生效");
    ASSERT_EQ(h.groups().find(kGroup)->ad_images.size(), 1u);
    h.push(mark);
    EXPECT_EQ(h.nextReplyText(), "该图片已是广告图1");
    h.say(kGroup, 20003, "开广告图撤回", "owner");
    EXPECT_EQ(h.nextReplyText(), "已开启广告图撤回\n与已标记的1张广告图相同或相似的图片将被撤回");

    h.push(eventWith(kMember, "member", Json::array({imageSeg("cat.png")}), 9101));
    h.push(eventWith(kAdmin, "admin", Json::array({imageSeg("ad-copy.jpg")}), 9102));  // managers are exempt
    h.push(eventWith(kMember + 1, "member", Json::array({imageSeg("ad-copy.jpg")}), 9103));
    auto del = h.server().waitForCall("delete_msg", 10s);
    ASSERT_TRUE(del);
    EXPECT_EQ(del->params["message_id"], 9103);
    auto ban = h.server().waitForCall("set_group_ban");
    ASSERT_TRUE(ban);
    EXPECT_EQ(ban->params["user_id"], kMember + 1);
    const std::string notice = h.nextReplyText(10s);
    EXPECT_NE(notice.find("命中类型：广告图\n命中词汇：已标记的广告图1\n处理方式：撤回+禁言600秒"), std::string::npos) << notice;
    h.drain();
    EXPECT_EQ(h.callsSoFar("delete_msg"), 1u) << "the ordinary picture and the admin's stay";

    h.expectReplies(kGroup, {
        {kAdmin, "admin", "删广告图2", "广告图2不存在，发送「查广告图」查看"},
        {kAdmin, "admin", "删广告图1", "已删除广告图1"},
        {kAdmin, "admin", "删广告图1", "尚未添加广告图"},
    });
}

Json forwardSeg(const std::string& id) { return {{"type", "forward"}, {"data", {{"id", id}}}}; }

Json bundleOf(const std::string& text) {
    return {{"messages", Json::array({{{"message", Json::array({{{"type", "text"}, {"data", {{"text", text}}}}})}}})}};
}

TEST(ForwardedBundles, AnAdInsideIsCaughtAndOrdinaryBundlesAndCardsAreNot) {
    EngineHarness h;
    h.switchOn(kGroup, [](GroupCfg& g) {
        g.detect_on = true;
        g.fuzzy = {"加群领红包"};
        g.forward_check_on = true;
    });
    h.server().script("get_forward_msg", test::Responder([](const test::ApiCall& c) {
        return Reply::ok(c.params["id"] == "ad" ? bundleOf("大家好\n快来加群领红包") : bundleOf("明天几点开会？"));
    }));
    h.push(eventWith(kMember, "member", Json::array({forwardSeg("plain")}), 9201));
    h.push(eventWith(kMember, "member", Json::array({forwardSeg("ad")}), 9202));
    auto del = h.server().waitForCall("delete_msg", 10s);
    ASSERT_TRUE(del);
    EXPECT_EQ(del->params["message_id"], 9202);

    // A card whose prompt holds the word is caught on the spot; an ordinary card is not.
    Json card{{"type", "json"},
              {"data", {{"data", R"({"app":"com.tencent.miniapp","prompt":"[QQ小程序]加群领红包","meta":{}})"}}}};
    Json plainCard{{"type", "json"}, {"data", {{"data", R"({"app":"com.tencent.miniapp","prompt":"[QQ小程序]天气"})"}}}};
    h.push(eventWith(kMember, "member", Json::array({plainCard}), 9203));
    h.push(eventWith(kMember, "member", Json::array({card}), 9204));
    ASSERT_TRUE(h.server().waitForCall("delete_msg", 5s, 1));
    h.drain();
    const auto dels = h.server().calls("delete_msg");
    ASSERT_EQ(dels.size(), 2u);
    EXPECT_EQ(dels[1].params["message_id"], 9204);
    EXPECT_EQ(h.server().callCount("get_forward_msg"), 2u);
}

TEST(ForwardedBundles, AnImplementationWithoutTheCallIsNotedOnce) {
    EngineHarness h;
    h.switchOn(kGroup, [](GroupCfg& g) { g.forward_check_on = true; });
    h.server().script("get_forward_msg", Reply::failed(1404, "不支持的API get_forward_msg"));
    h.push(eventWith(kMember, "member", Json::array({forwardSeg("a")}), 9301));
    EXPECT_TRUE(h.waitLogged("当前 OneBot 实现不支持 get_forward_msg，合并转发的内容不再检测"));
    h.drain();
    h.push(eventWith(kMember, "member", Json::array({forwardSeg("b")}), 9302));
    h.drain();
    EXPECT_EQ(h.server().callCount("get_forward_msg"), 1u);
}

TEST(AdPictures, AFloodOfPicturesNeverDelaysACommand) {
    EngineHarness h;
    h.switchOn(kGroup, [](GroupCfg& g) {
        g.ad_image_on = true;
        g.ad_images = {"0123456789abcdef"};
    });
    // Every picture takes the peer 300 ms to hand over.
    h.server().script("get_image", Reply::failed(1200, "slow").after(300ms));
    for (int i = 0; i < 300; ++i)
        h.push(eventWith(kMember, "member", Json::array({imageSeg("p" + std::to_string(i) + ".png")}), 10000 + i));
    h.say(kGroup, kAdmin, "查广告图", "admin");
    EXPECT_EQ(h.nextReplyText(2s), "广告图（共1张，已开启撤回）：\n1. 特征 0123456789abcdef");
    EXPECT_LE(h.server().callCount("get_image"), 20u) << "two workers: the command did not wait for the pictures";
    EXPECT_TRUE(h.waitLogged("图片过多")) << "pictures beyond the waiting room are left unread";
}

TEST(PictureText, AdTextInAPictureIsCaughtAndAnOrdinaryChatPictureIsNot) {
    if (test::chineseFontCount() == 0) GTEST_SKIP() << "no Chinese font to draw with";
    EngineHarness h;
    h.switchOn(kGroup, [](GroupCfg& g) {
        g.detect_on = true;
        g.fuzzy = {"加群领红包", "扫码进群"};
    });
    h.dir().write("ad.png", test::encodePng(test::drawTextPicture(
                                {.text = "福利来了\n加群领红包", .size = 44, .ground = test::TextGround::Colour, .seed = 3})));
    h.dir().write("chat.png", test::encodePng(test::drawTextPicture(
                                  {.text = "明天下午三点开会\n记得带电脑", .size = 36, .ground = test::TextGround::Gradient})));
    serveImages(h);
    h.push(eventWith(kMember, "member", Json::array({imageSeg("ad.png")}), 9401));
    h.drain();
    EXPECT_EQ(h.callsSoFar("delete_msg"), 0u) << "off by default";
    h.say(kGroup, 20003, "开图片识别", "owner");
    EXPECT_EQ(h.nextReplyText(), "已开启图片识别\n图片中的文字将按本群词库检测");
    h.push(eventWith(kMember, "member", Json::array({imageSeg("chat.png")}), 9402));
    h.push(eventWith(kMember, "member", Json::array({imageSeg("ad.png")}), 9403));
    auto del = h.server().waitForCall("delete_msg", 20s);
    ASSERT_TRUE(del) << "get_image calls: " << h.server().callCount("get_image") << " logged: " << h.logged("图片识别不可用");
    const std::string notice = h.nextReplyText(10s);
    h.drain();
    EXPECT_EQ(h.callsSoFar("delete_msg"), 1u) << "the chat picture stays";
}

}  // namespace
}  // namespace orvinex::moderation
