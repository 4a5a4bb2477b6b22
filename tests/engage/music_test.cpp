/*
 * Drives the song commands through a whole engine and checks what the bot sends, with a fake HTTP
 * server in the role of the music API. h.say delivers a group message, the engine searches and
 * fetches cards over HTTP, and nextSend or nextReplyText takes the next pending send, so
 * expectations follow the order of sending. The fake must exist before the harness, since the
 * options carry its base address. Within a test, later steps rely on the cooldown and the
 * selections left by earlier ones.
 */
#include "engage/music.hpp"

#include <gtest/gtest.h>

#include "engage/music_api.hpp"
#include "support/engine_harness.hpp"
#include "support/fake_http.hpp"

namespace orvinex::engage {
namespace {

using namespace std::chrono_literals;
using core::GroupCfg;
using test::EngineHarness;
using test::FakeHttpServer;
using test::HarnessOptions;
using test::HttpRequest;
using test::HttpResponse;
using test::kMaster;

constexpr int64_t kGroup = 100;
constexpr int64_t kOwner = 20001;
constexpr int64_t kMember = 20003;
constexpr int64_t kOther = 20004;

Json envelope(Json data) { return Json{{"code", 200}, {"message", "ok"}, {"data", std::move(data)}}; }

// Hits with the loose types real APIs send: string and number ids, songid as text or absent.
const Json kHits = Json::array({
    Json{{"id", "001A"}, {"songid", 101}, {"name", "晴天"}, {"artist", "周杰伦"}},
    Json{{"id", ""}, {"mid", "002B"}, {"songid", "102"}, {"name", "晴天 (Live)"}, {"artist", "周杰伦"}},
    Json{{"name", "无标识"}},
    Json{{"id", 3003}, {"name", "雨天"}, {"artist", " 某人 "}},
});

const Json kArk = Json{{"view", "music"},
                       {"app", "com.tencent.music.lua"},
                       {"ver", "0.0.0.1"},
                       {"prompt", "[分享]晴天"},
                       {"meta", {{"music", {{"title", "晴天"}, {"tag", "QQ音乐"}}}}}};

// Each line ends in CR LF, so lyricLines(2) is "第1行\r\n第2行\r\n". The lyric test expects plain line
// feeds and a total of 25, so the CR must go and the break after the last line must not count as
// one more line.
std::string lyricLines(int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += fmt::format("第{}行\r\n", i);
    return out;
}

// A music API: search answers the hits, 001A has an ark card and a lyric, 002B has no ark
// card (its music segment is sent), 3003 has no card at all.
struct MusicApiFake {
    FakeHttpServer http;
    MusicApiFake() {
        http.route("GET", "/api/v1/search", [](const HttpRequest&) { return HttpResponse::json(envelope({{"list", kHits}})); });
        http.route("GET", "/api/v1/song/001A/card", [](const HttpRequest& r) {
            if (r.queryParam("card_format") == "json") return HttpResponse::json(envelope(kArk));
            return HttpResponse::json(envelope({{"text", "晴天 文本卡"}}));
        });
        http.route("GET", "/api/v1/song/002B/card", [](const HttpRequest&) {
            return HttpResponse::json(Json{{"code", 404}, {"message", "无卡片"}, {"data", nullptr}});
        });
        http.route("GET", "/api/v1/song/001A/lyric",
                   [](const HttpRequest&) { return HttpResponse::json(envelope({{"lyric", lyricLines(25)}})); });
    }
    HarnessOptions options(std::chrono::milliseconds timeout = 2s) const {
        HarnessOptions o;
        // The address has blanks around it and a trailing slash, yet the tests look for requests
        // at /api/v1/search, so it must be trimmed and joined without a double slash.
        o.config = {{"music_api_url", " " + http.base() + "/api/v1/ "}, {"music_api_token", "tk"}};
        // The time-out is captured by value because the hook runs after this function has
        // returned, when a reference to the parameter would dangle.
        o.app = [timeout](app::AppOptions& a) { a.music.timeout = timeout; };
        return o;
    }
};

TEST(MusicArk, FixedKeysFirstThenTheOthersSortedWithEscapes) {
    const Json obj = {{"view", "v"}, {"app", "a"}, {"b", "x;y"}, {"zz", 1}};
    // app comes before view whatever the object's own order, then b and zz follow by name. The
    // semicolon inside x;y becomes a full-width one, as a plain one would end the field early.
    EXPECT_EQ(dictToArk(obj), "app=a;view=v;b=x；y;zz=1");
    const Json nested = {{"meta", {{"k", "a=b;c"}, {"n", 1.5}}}, {"flag", true}, {"e", "1=2"}};
    EXPECT_EQ(dictToArk(nested), R"(meta={"k":"a\u003Db\u003Bc","n":1.5};e=1＝2;flag=true)");
    EXPECT_EQ(dictToArk(Json::object()), "");
}

TEST(MusicFlex, LooseValuesWithoutOverflow) {
    const Json values[] = {Json(12), Json(12.0), Json(1.25), Json(" 7 "), Json(nullptr), Json(true),
                           Json(1e30), Json("99999999999999999999"), Json("x")};
    const std::string texts[] = {"12", "12", "1.25", "7", "", "true", "1000000000000000019884624838656",
                                 "99999999999999999999", "x"};
    // 1.25 is cut to 1. Null, true, words and numbers beyond int64 give 0, so a caller can't tell
    // a real 0 from unusable input.
    const int64_t ints[] = {12, 12, 1, 7, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        EXPECT_EQ(musicFlexStr(&values[i]), texts[i]) << values[i].dump();
        EXPECT_EQ(musicFlexInt(&values[i]), ints[i]) << values[i].dump();
    }
    EXPECT_EQ(musicFlexStr(nullptr), "");
    // Parameters come out sorted by name, not in the order given. A blank becomes + and the & in
    // the value becomes %26, since a bare & would start a new parameter.
    EXPECT_EQ(encodeQuery({{"num", "10"}, {"keyword", "晴天 a&b"}, {"bot_format", "true"}}),
              "bot_format=true&keyword=%E6%99%B4%E5%A4%A9+a%26b&num=10");
}

TEST(Music, SongCardPickLyricAndCooldown) {
    MusicApiFake api;
    EngineHarness h(api.options());
    h.switchOn(kGroup, [](GroupCfg& g) { g.music_on = true; });

    h.say(kGroup, kMember, "点歌 晴天");
    auto card = h.nextSend();
    ASSERT_TRUE(card);
    const Json& seg = card->params["message"][0];
    EXPECT_EQ(seg["type"], "json");
    const std::string ark = seg["data"]["data"];
    EXPECT_TRUE(ark.starts_with("app=com.tencent.music.lua;view=music;ver=0.0.0.1;prompt=[分享]晴天;"
                                "sourceName=Lumeris·雾橙群管;meta="))
        << ark;
    EXPECT_NE(ark.find(R"("tag":"Lumeris·雾橙群管")"), std::string::npos) << ark;
    auto search = api.http.requestsTo("/api/v1/search");
    ASSERT_EQ(search.size(), 1u);
    EXPECT_EQ(search[0].queryParam("keyword"), "晴天");
    EXPECT_EQ(search[0].queryParam("num"), "10");
    EXPECT_EQ(search[0].queryParam("bot_format"), "true");
    EXPECT_EQ(search[0].headers["x-api-token"], "tk");

    // The cooldown (10 seconds for a new group) holds for the others, not for the owner.
    h.say(kGroup, kOther, "点歌 晴天");
    EXPECT_EQ(h.nextReplyText(), "点歌冷却中，请 10 秒后再试");
    h.advance(4s);
    h.say(kGroup, kOther, "选歌 晴天");
    // Four of the ten seconds have passed, leaving 10 - 4 = 6. So 选歌 with a title shares the
    // cooldown of 点歌, and a refused request doesn't restart it.
    EXPECT_EQ(h.nextReplyText(), "点歌冷却中，请 6 秒后再试");

    // "选歌 2" picks from the first member's hits: 002B has no ark card, so its music segment.
    h.say(kGroup, kMember, "选歌 2");
    auto music = h.nextSend();
    ASSERT_TRUE(music);
    // Hit 2 has an empty id, so its mid 002B is used for the card request, and its songid 102
    // becomes the segment's id once no card is found.
    EXPECT_EQ(music->params["message"],
              Json::array({Json{{"type", "music"}, {"data", {{"type", "qq"}, {"id", "102"}}}}}));
    h.say(kGroup, kMember, "2");  // the selection ended with the pick
    // A bare number without an open selection is ordinary chat and gets no answer, unlike 选歌 1
    // further down, which is told that nothing can be picked.
    EXPECT_TRUE(h.noMoreSends());

    h.say(kGroup, kOwner, "选歌 晴天", "owner");
    // Four hits give three entries: the one without an identifier is dropped and the numbering
    // closes up, so 雨天 is 3. The blanks around its artist are trimmed.
    EXPECT_EQ(h.nextReplyText(),
              "找到 3 首歌，60秒内回复「序号」或「选歌 序号」点播：\n-\n1. 晴天 - 周杰伦\n2. 晴天 (Live) - 周杰伦\n3. 雨天 - 某人");
    h.say(kGroup, kOwner, "9", "owner");
    EXPECT_EQ(h.nextReplyText(), "序号超出范围，当前共 3 首");
    h.say(kGroup, kOwner, "3", "owner");  // 3003 has neither card nor song id
    EXPECT_EQ(h.nextReplyText(), "点歌失败：《雨天》暂时无法播放");
    h.say(kGroup, kOwner, "1", "owner");  // the selection stayed after the failure
    auto first = h.nextSend();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->params["message"][0]["type"], "json");
    h.say(kGroup, kOwner, "选歌 1", "owner");
    EXPECT_EQ(h.nextReplyText(), "暂无可选歌曲，发送「选歌 歌名」获取候选列表");

    h.say(kGroup, kOther, "查看歌词 晴天");
    std::string lyric = "歌词 · 晴天 - 周杰伦\n-\n";
    for (int i = 1; i <= 20; ++i) lyric += fmt::format("第{}行\n", i);
    // The 20 lines shown are followed by the full count. The lyric request is answered although
    // song requests from this member are still cooling down.
    EXPECT_EQ(h.nextReplyText(), lyric + "……共 25 行");
    EXPECT_EQ(api.http.requestsTo("/api/v1/search").back().queryParam("num"), "1");
    EXPECT_EQ(api.http.requestsTo("/api/v1/song/001A/lyric").back().queryParam("trans"), "false");
}

TEST(Music, SigningServiceCardsAndItsFallbacks) {
    MusicApiFake api;
    FakeHttpServer signer;
    HarnessOptions o = api.options();
    // The address already has a query, so id and format must be joined to it with &, not with a
    // second question mark.
    o.config["music_sign_url"] = signer.base() + "/sign?src=bot";
    o.config["music_sign"] = " 小橙点歌 ";
    EngineHarness h(o);
    h.switchOn(kGroup, [](GroupCfg& g) {
        g.music_on = true;
        g.music_cool = 0;
    });
    struct Case {
        HttpResponse sign;
        std::string ark;  // the json segment's data, or a prefix of it ("…" at the end)
    } cases[] = {
        // A signed card object gets the source text like the API's own cards.
        {HttpResponse::json(Json{{"app", "com.tencent.music"}, {"view", "music"}, {"extra", {{"appid", 1}}}}),
         R"(app=com.tencent.music;view=music;sourceName=小橙点歌;extra={"appid":1})"},
        // A ready ark string is sent as it is.
        {HttpResponse::text("app=x;view=music;ver=1"), "app=x;view=music;ver=1"},
        // Refusals and failures fall back to the API's card.
        {HttpResponse::json(Json{{"error", "bad id"}}), "app=com.tencent.music.lua;view=music;…"},
        {HttpResponse::json(Json::object()), "app=com.tencent.music.lua;view=music;…"},
        {HttpResponse::json(Json{{"app", "x"}}, 500), "app=com.tencent.music.lua;view=music;…"},
        {HttpResponse::text("<html>"), "app=com.tencent.music.lua;view=music;…"},
    };
    for (const auto& c : cases) {
        // The route is set anew for each case. The handler owns a copy of the response, so it
        // doesn't depend on the loop variable.
        signer.route("GET", "/sign", [r = c.sign](const HttpRequest&) { return r; });
        h.say(kGroup, kMember, "点歌 晴天");
        auto send = h.nextSend();
        ASSERT_TRUE(send) << c.ark;
        const Json& seg = send->params["message"][0];
        EXPECT_EQ(seg["type"], "json") << c.ark;
        const std::string ark = seg["data"].value("data", "");
        // … takes three bytes in UTF-8, so cutting 3 from size() leaves the prefix to compare.
        if (c.ark.ends_with("…")) EXPECT_TRUE(ark.starts_with(c.ark.substr(0, c.ark.size() - 3))) << ark;
        else EXPECT_EQ(ark, c.ark);
    }
    auto sign = signer.requestsTo("/sign");
    ASSERT_FALSE(sign.empty());
    EXPECT_EQ(sign[0].query, "src=bot&id=001A&format=json");
    EXPECT_EQ(sign[0].headers.count("x-api-token"), 0u);
    // The API's card carries the configured source text too.
    EXPECT_NE(h.server().calls("send_group_msg").back().raw.find("小橙点歌"), std::string::npos);
    // An unreachable signing service is logged and the API's card is sent.
    signer.refuseConnections(true);
    h.say(kGroup, kMember, "点歌 晴天");
    auto card = h.nextSend();
    ASSERT_TRUE(card);
    EXPECT_EQ(card->params["message"][0]["type"], "json");
    EXPECT_TRUE(h.waitLogged("[点歌] 签名服务不可用("));
}

TEST(Music, ACardThatCannotBeSentIsReportedNotCelebrated) {
    MusicApiFake api;
    EngineHarness h(api.options());
    h.switchOn(kGroup, [](GroupCfg& g) { g.music_on = true; });
    // The ark card, the music segment and the text card are all refused.
    for (int i = 0; i < 3; ++i) h.server().scriptOnce("send_group_msg", test::Reply::failed(1200, "发送失败"));
    h.say(kGroup, kMember, "点歌 晴天");
    std::vector<std::string> types;
    for (int i = 0; i < 3; ++i) {
        auto send = h.nextSend();
        ASSERT_TRUE(send);
        types.push_back(send->params["message"][0]["type"]);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"json", "music", "text"}));
    // The three scripted refusals are used up by now, so this report is the first send to go
    // through.
    EXPECT_EQ(h.nextReplyText(), "点歌失败：retcode=1200 发送失败");
    EXPECT_FALSE(h.logged("点歌 晴天 - 周杰伦"));
}

TEST(Music, SelectionsExpireAfterSixtySeconds) {
    MusicApiFake api;
    EngineHarness h(api.options());
    h.switchOn(kGroup, [](GroupCfg& g) {
        g.music_on = true;
        g.music_cool = 0;
    });
    h.say(kGroup, kMember, "选歌 晴天");
    EXPECT_NE(h.nextReplyText().find("找到 3 首歌"), std::string::npos);
    // Exactly 60 seconds is still inside the limit; the second half of the test goes one second
    // further and finds the selection gone.
    h.advance(60s);
    h.say(kGroup, kMember, "123");  // three characters: never a pick
    EXPECT_TRUE(h.noMoreSends());
    h.say(kGroup, kMember, "1");
    EXPECT_TRUE(h.nextSend());
    h.say(kGroup, kMember, "选歌 晴天");
    h.nextSend();
    h.advance(61s);
    h.say(kGroup, kMember, "1");
    EXPECT_TRUE(h.noMoreSends());
}

TEST(Music, SwitchCooldownSettingAndTheGate) {
    MusicApiFake api;
    EngineHarness h(api.options());
    h.switchOn(kGroup);
    // The rows run in order and change the group as they go. A number too big for an integer is
    // capped at 3600, while -5 and abc get the usage text. The last row leaves the cooldown at 0,
    // which the end of the test reads back.
    h.expectReplies(kGroup, {
        {kMember, "member", "开本群点歌", "权限不足：需要群主或全局主人身份"},
        {kOwner, "owner", "设置点歌冷却 abc", "用法：设置点歌冷却秒数（0为不限）"},
        {kOwner, "owner", "设置点歌冷却 -5", "用法：设置点歌冷却秒数（0为不限）"},
        {kOwner, "owner", "设置点歌冷却 99999999999999999999", "点歌冷却已设为 3600 秒"},
        {kOwner, "owner", "设置点歌冷却 30", "点歌冷却已设为 30 秒"},
        {kOwner, "owner", "设置点歌冷却0", "点歌冷却已取消"},
    });
    // Off: a member's request is swallowed without a word and without a search.
    h.say(kGroup, kMember, "点歌 晴天");
    h.say(kGroup, kMember, "点歌");  // not a request at all
    EXPECT_TRUE(h.noMoreSends());
    EXPECT_TRUE(api.http.requestsTo("/api/v1/search").empty());
    h.say(kGroup, kMaster, "点歌 晴天");  // masters pass the gate
    EXPECT_TRUE(h.nextSend());
    h.say(kGroup, kOwner, "开本群点歌", "owner");
    EXPECT_EQ(h.nextReplyText(), "已开启本群点歌，发送「点歌 歌名」试试吧～");
    auto g = h.groups().find(kGroup);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->music_on);
    EXPECT_EQ(g->music_cool, 0);
}

TEST(Music, ApiFailuresAnswerTheFailureText) {
    MusicApiFake api;
    // The time-out must stay below the 1500 ms delay of the last case, or that answer would arrive
    // in time and a song would be sent.
    EngineHarness h(api.options(400ms));
    h.switchOn(kGroup, [](GroupCfg& g) {
        g.music_on = true;
        g.music_cool = 0;
    });
    // An empty message falls back to the code, as with 403. A code of 1e30 fits no integer and
    // counts as a malformed answer. A missing list is a parse failure, whereas an empty list means
    // that nothing was found.
    struct Case {
        HttpResponse response;
        std::string reply;
    } cases[] = {
        {HttpResponse::text("<html>busy</html>", 502), "点歌失败：点歌API响应异常"},
        {HttpResponse::json(Json{{"code", 500}, {"message", "上游超时"}}), "点歌失败：上游超时"},
        {HttpResponse::json(Json{{"code", 403}, {"message", ""}}), "点歌失败：点歌API返回错误码 403"},
        {HttpResponse::json(Json{{"code", 1e30}}), "点歌失败：点歌API响应异常"},
        {HttpResponse::json(envelope({{"items", Json::array()}})), "点歌失败：解析搜索结果失败"},
        {HttpResponse::json(envelope({{"list", Json::array()}})), "没有找到「晴天」相关歌曲"},
        {[] {
             auto r = HttpResponse::json(envelope({{"list", kHits}}));
             r.delay = 1500ms;  // beyond the time-out
             return r;
         }(),
         "点歌失败：无法连接点歌API服务"},
    };
    for (const auto& c : cases) {
        api.http.route("GET", "/api/v1/search", [r = c.response](const HttpRequest&) { return r; });
        h.say(kGroup, kMember, "点歌 晴天");
        EXPECT_EQ(h.nextReplyText(), c.reply) << c.reply;
    }
    api.http.route("GET", "/api/v1/search",
                   [](const HttpRequest&) { return HttpResponse::json(Json{{"code", 500}, {"message", "坏了"}}); });
    h.say(kGroup, kMember, "查看歌词 晴天");
    EXPECT_EQ(h.nextReplyText(), "歌词查询失败：坏了");
    api.http.refuseConnections(true);
    h.say(kGroup, kMember, "点歌 晴天");
    EXPECT_EQ(h.nextReplyText(), "点歌失败：无法连接点歌API服务");
}

TEST(Music, RequestsArrivingTogetherMeetOneCooldownAndAFailedSearchReleasesIt) {
    MusicApiFake api;
    EngineHarness h(api.options());
    h.switchOn(kGroup, [](GroupCfg& g) {
        g.music_on = true;
        g.music_cool = 30;
    });
    api.http.route("GET", "/api/v1/search", [](const HttpRequest&) {
        auto r = HttpResponse::json(envelope({{"list", Json::array()}}));
        r.delay = 1s;  // long enough for the second request to arrive meanwhile
        return r;
    });
    // Both arrive while the first search is still running: only one passes.
    h.say(kGroup, kMember, "点歌 晴天");
    h.say(kGroup, kOther, "点歌 晴天");
    // The refusal overtakes the first answer, which is still waiting for its search. It names the
    // full 30 seconds because the cooldown starts when a request is accepted, not when its song is
    // sent.
    EXPECT_EQ(h.nextReplyText(), "点歌冷却中，请 30 秒后再试");
    EXPECT_EQ(h.nextReplyText(), "没有找到「晴天」相关歌曲");
    // Nothing was found, so the group is not cooling down.
    h.say(kGroup, kOther, "点歌 晴天");
    // The harness clock hasn't been advanced, so a cooldown still held would have been reported
    // here.
    EXPECT_EQ(h.nextReplyText(), "没有找到「晴天」相关歌曲");
}

TEST(Music, AFloodWaitsInABoundedQueue) {
    MusicApiFake api;
    HarnessOptions o = api.options();
    // This replaces the hook set by options(), so the 2 s time-out it would have applied isn't set
    // here.
    o.app = [](app::AppOptions& a) {
        a.music.perGroup = 1;
        a.music.total = 1;
        a.music.queued = 2;
    };
    EngineHarness h(o);
    h.switchOn(kGroup, [](GroupCfg& g) { g.music_on = true; });
    api.http.route("GET", "/api/v1/search", [](const HttpRequest&) {
        auto r = HttpResponse::json(envelope({{"list", Json::array()}}));
        r.delay = 800ms;  // long enough for all five requests to arrive meanwhile
        return r;
    });
    // A master sends them, so the cooldown doesn't turn the later ones away before they reach the
    // queue.
    for (int i = 0; i < 5; ++i) h.say(kGroup, kMaster, fmt::format("点歌 歌{}", i));
    // One runs and two wait; the other two are answered at once.
    EXPECT_EQ(h.nextReplyText(), "点歌请求过多，请稍后再试");
    EXPECT_EQ(h.nextReplyText(), "点歌请求过多，请稍后再试");
    // Waiting requests are served in order of arrival, so 歌0 to 歌2 are answered, and 歌3 and 歌4
    // were the ones turned away.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(h.nextReplyText(), fmt::format("没有找到「歌{}」相关歌曲", i));
    EXPECT_EQ(api.http.requestsTo("/api/v1/search").size(), 3u);
}

}  // namespace
}  // namespace orvinex::engage
