#include "moderation/qr_check.hpp"

#include <gtest/gtest.h>

#include "platform/tasks.hpp"

#include <atomic>

#include <fmt/format.h>

#include "core/log.hpp"
#include "support/fake_onebot.hpp"
#include "support/images.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orvinex::moderation {
namespace {

using namespace std::chrono_literals;
using test::FakeOneBot;
using test::Reply;

std::string httpAnswer(int status, std::string_view body) {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status, body.size(),
                       body);
}

// A Bot connected to a fake OneBot server, a second fake serving plain HTTP as the image
// host, and a checker whose hook records what it is handed.
class QrCheck : public ::testing::Test {
protected:
    void SetUp() override {
        core::connectLogs(&log, &offi);
        core::Config c;
        c.ws_url = onebot.url();
        cfg.set(c);
        store = std::make_unique<core::GroupStore>(dir / "群数据", 1h);
        (void)store->load();
        onebot::BotOptions o;
        o.reconnectDelay = 100ms;
        bot = std::make_unique<onebot::Bot>(cfg, *store, o);
        ASSERT_TRUE(bot->link().ConnectBot().success);
        ASSERT_TRUE(test::waitUntil([&] { return bot->link().online(); }, 5s));
    }
    void TearDown() override {
        checker.reset();
        bot->Stop();
        bot.reset();
        core::disconnectLogs(&log, &offi);
    }
    void makeChecker(QrCheckOptions o = {}) {
        checker = std::make_unique<QrChecker>(o);
        checker->setOnFound([this](const onebot::Event& e, const core::GroupCfgPtr& gc, std::string_view reason) {
            std::lock_guard lock(mu);
            hits.push_back({e.message_id, gc, std::string(reason)});
        });
    }
    std::string imageUrl(std::string_view name) const {
        return fmt::format("http://127.0.0.1:{}/{}", host.port(), name);
    }
    static onebot::Event event(int64_t messageId) {
        onebot::Event e;
        e.post_type = "message";
        e.message_type = "group";
        e.group_id = 100;
        e.user_id = 20002;
        e.message_id = messageId;
        return e;
    }
    bool logged(std::string_view text) const {
        for (const auto& entry : log.Snapshot())
            if (entry.text.find(text) != std::string::npos) return true;
        return false;
    }
    struct Hit {
        int64_t messageId;
        core::GroupCfgPtr gc;
        std::string reason;
    };
    std::vector<Hit> hitsNow() {
        std::lock_guard lock(mu);
        return hits;
    }

    core::LogBuffer log{800}, offi{800};
    test::TempDir dir;
    FakeOneBot onebot;
    FakeOneBot host;  // the image host (plain HTTP)
    core::SharedConfig cfg{dir / "config.json"};
    std::unique_ptr<core::GroupStore> store;
    std::unique_ptr<onebot::Bot> bot;
    std::unique_ptr<QrChecker> checker;
    std::mutex mu;
    std::vector<Hit> hits;
    const std::string codePng = test::encodePng(test::qrCode("https://qm.qq.com/q/Ad", 4));
    const std::string photoJpeg = test::encodeJpegFile(test::photoLike(300, 200, 9));
};

TEST(ImageRef, PrefersUrlOverFile) {
    EXPECT_EQ(imageRef({"image", {{"file", "a.jpg"}, {"url", "http://x/a.jpg"}}}), "http://x/a.jpg");
    EXPECT_EQ(imageRef({"image", {{"file", "a.jpg"}, {"url", ""}}}), "a.jpg");
    EXPECT_EQ(imageRef({"image", {{"file", "a.jpg"}}}), "a.jpg");
    EXPECT_EQ(imageRef({"image", {}}), "");

    auto e = onebot::decodeEvent(dumpCompact(FakeOneBot::fixture("event-group-message-reply-image-face.json")));
    ASSERT_TRUE(e);
    ASSERT_EQ(e->message.at(1).type, "image");
    EXPECT_EQ(imageRef(e->message[1]),
              "https://multimedia.nt.qq.com.cn/download?appid=1407&fileid=EhQxxxx&rkey=CAQSxxxx");
}

TEST_F(QrCheck, LoadsTheLocalCopyNamedByGetImage) {
    const auto path = dir.write("cache/abc.png", codePng);
    onebot.script("get_image", Reply::ok({{"file", path.string()}, {"url", "ignored"}}));
    host.serveRaw(httpAnswer(200, "from the network"));
    auto bytes = loadImageBytes(*bot, imageUrl("abc.png"));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, codePng);
    auto call = onebot.waitForCall("get_image");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->params, Json({{"file", imageUrl("abc.png")}}));
    EXPECT_TRUE(host.requestHeads().empty());
}

TEST_F(QrCheck, FallsBackToHttpWhenGetImageGivesNothingUsable) {
    const Reply answers[] = {
        Reply::fixture("response-get_image.json"),  // a path on the implementation's host
        Reply::ok({{"file", (dir / "missing.png").string()}}),
        Reply::ok({{"file", ""}}),
        Reply::ok(nullptr),
        Reply::failed(1200, "image not found"),
    };
    host.serveRaw(httpAnswer(404, "not found page"));
    for (const auto& answer : answers) {
        onebot.script("get_image", answer);
        auto bytes = loadImageBytes(*bot, imageUrl("x.jpg"));
        ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes, "not found page");  // whatever the status
    }
    const std::string head = host.lastRequestHead();
    EXPECT_NE(head.find("GET /x.jpg "), std::string::npos) << head;
    EXPECT_NE(head.find("User-Agent: Mozilla/5.0\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Referer: https://q.qq.com\r\n"), std::string::npos) << head;
}

TEST_F(QrCheck, DownloadIsCappedAndFailureGivesNothing) {
    onebot.script("get_image", Reply::failed(1200, "no"));
    host.serveRaw(httpAnswer(200, std::string(5000, 'b')));
    QrCheckOptions small;
    small.maxDownload = 1000;
    auto bytes = loadImageBytes(*bot, imageUrl("big.png"), small);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 1000u);

    EXPECT_FALSE(loadImageBytes(*bot, "abc.image"));  // a bare file name cannot be fetched
}

TEST_F(QrCheck, HitsCallTheHookAndResultsAreCached) {
    makeChecker();
    host.serveRaw(httpAnswer(200, codePng));
    onebot.script("get_image", Reply::failed(1200, "no"));
    auto gc = std::make_shared<const core::GroupCfg>();

    const std::string withCode = imageUrl("code.png");
    checker->qrCheckAsync(*bot, event(1), gc, withCode);
    ASSERT_TRUE(checker->waitIdle(10s));
    auto seen = hitsNow();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].messageId, 1);
    EXPECT_EQ(seen[0].gc, gc);
    EXPECT_EQ(seen[0].reason, "二维码图片");

    // The same reference again: recalled again from the cache, nothing fetched.
    checker->qrCheckAsync(*bot, event(2), gc, withCode);
    ASSERT_TRUE(checker->waitIdle(10s));
    EXPECT_EQ(hitsNow().size(), 2u);
    EXPECT_EQ(hitsNow()[1].messageId, 2);
    EXPECT_EQ(onebot.calls("get_image").size(), 1u);
    EXPECT_EQ(host.requestHeads().size(), 1u);

    // An image without a code, then one that cannot be fetched: both cached as "not found".
    host.serveRaw(httpAnswer(200, photoJpeg));
    for (const std::string& ref : {imageUrl("photo.jpg"), std::string("gone.image")}) {
        checker->qrCheckAsync(*bot, event(3), gc, ref);
        checker->qrCheckAsync(*bot, event(4), gc, ref);
        ASSERT_TRUE(checker->waitIdle(10s));
        EXPECT_EQ(checker->cache().find(ref), false) << ref;
    }
    EXPECT_EQ(hitsNow().size(), 2u);
    // Two checks of one new reference may both fetch it (they run side by side), never more.
    EXPECT_LE(onebot.calls("get_image").size(), 5u);
}

TEST_F(QrCheck, AtMostTwoChecksRunAtOnce) {
    makeChecker();
    host.serveRaw(httpAnswer(200, photoJpeg));
    // Each check holds its slot while the server takes this long to answer.
    constexpr auto answerAfter = 300ms;
    onebot.script("get_image", Reply::failed(1200, "no").after(answerAfter));
    auto gc = std::make_shared<const core::GroupCfg>();
    for (int i = 0; i < 5; ++i) checker->qrCheckAsync(*bot, event(i), gc, imageUrl(fmt::format("{}.jpg", i)));
    ASSERT_TRUE(checker->waitIdle(20s));
    auto calls = onebot.calls("get_image");
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(checker->cache().size(), 5u);
    // No answer comes before its call was read plus the delay: when a call arrives, the
    // calls read less than that long before it are still unanswered, so still running.
    for (std::size_t k = 0; k < calls.size(); ++k) {
        std::size_t running = 0;
        for (std::size_t j = 0; j < calls.size(); ++j)
            if (j != k && calls[j].at <= calls[k].at && calls[k].at < calls[j].at + answerAfter) ++running;
        EXPECT_LE(running, 1u) << "check " << k << " started while " << running << " others waited for their answers";
    }
}

TEST_F(QrCheck, AFailingCheckIsLoggedAndFreesItsSlot) {
    // As the program installs it: faults at a task boundary go to the main log.
    platform::setExceptionReporter(
        [](std::string_view task, std::string_view what) { core::logErr("[异常]", "{}: {}", task, what); });
    makeChecker();
    std::atomic<int> calls{0};
    checker->setOnFound([&](const onebot::Event&, const core::GroupCfgPtr&, std::string_view) {
        ++calls;
        throw std::runtime_error("recall failed");
    });
    host.serveRaw(httpAnswer(200, codePng));
    onebot.script("get_image", Reply::failed(1200, "no"));
    auto gc = std::make_shared<const core::GroupCfg>();
    for (int i = 0; i < 4; ++i) checker->qrCheckAsync(*bot, event(i), gc, imageUrl(fmt::format("{}.png", i)));
    ASSERT_TRUE(checker->waitIdle(20s));
    EXPECT_EQ(calls.load(), 4);
    EXPECT_TRUE(logged("[异常] 二维码识别: recall failed"));
    platform::setExceptionReporter(nullptr);
}

TEST(QrResultCache, EmptiesItselfAfter2048NewEntries) {
    QrResultCache cache;
    for (int i = 0; i < 2048; ++i) cache.store(fmt::format("ref{}", i), i % 2 == 0);
    EXPECT_EQ(cache.size(), 2048u);
    EXPECT_EQ(cache.find("ref0"), true);
    EXPECT_EQ(cache.find("ref1"), false);
    EXPECT_EQ(cache.find("other"), std::nullopt);
    cache.store("ref2048", true);  // the 2049th
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.find("ref2048"), std::nullopt);
    // Counting starts again; storing an old reference again counts too.
    for (int i = 0; i < 2048; ++i) cache.store("same", true);
    EXPECT_EQ(cache.size(), 1u);
    cache.store("same", true);
    EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace orvinex::moderation
