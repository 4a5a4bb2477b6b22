#include "engage/render/avatars.hpp"

#include <gtest/gtest.h>

#include "support/fake_http.hpp"
#include "support/images.hpp"

namespace orvinex::engage::render {
namespace {

using test::FakeHttpServer;
using test::HttpRequest;
using test::HttpResponse;

struct Avatars : ::testing::Test {
    FakeHttpServer http;
    AvatarCache cache{AvatarOptions{[this] { return http.base(); }, std::chrono::milliseconds(4000)}};
    void SetUp() override {
        http.route("GET", "/g", [](const HttpRequest& r) {
            const int size = r.queryParam("s") == "640" ? 640 : 100;
            return HttpResponse::bytes(test::encodePng(test::photoLike(size, size, 1)), "image/png");
        });
    }
};

TEST_F(Avatars, CachedScaledAndCounted) {
    AvatarPtr a = cache.fetchAvatar(123);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->side, kSmallAvatarSide);  // kept at its drawn size, three bytes a pixel
    EXPECT_EQ(a->rgb.size(), std::size_t(kSmallAvatarSide) * kSmallAvatarSide * 3);
    EXPECT_EQ(cache.fetchAvatar(123), a);  // from the cache: no second download
    EXPECT_EQ(http.requestsTo("/g").size(), 1u);
    EXPECT_EQ(http.requests()[0].queryParam("s"), "100");

    AvatarPtr hq = cache.fetchAvatarHQ(123);
    ASSERT_TRUE(hq);
    EXPECT_EQ(hq->side, kLargeAvatarSide);
    EXPECT_EQ(cache.fetchAvatarHQ(123), hq);
    EXPECT_EQ(http.requestsTo("/g").size(), 2u);
    AvatarPtr fresh = cache.fetchAvatarFresh(123);  // always downloads, then replaces the cached one
    EXPECT_EQ(http.requestsTo("/g").size(), 3u);
    EXPECT_EQ(cache.fetchAvatarHQ(123), fresh);
}

TEST_F(Avatars, MoreThan512SmallAvatarsEmptyTheWholeCache) {
    ASSERT_TRUE(cache.fetchAvatarHQ(1));
    for (int64_t qq = 1000; qq < 1512; ++qq) ASSERT_TRUE(cache.fetchAvatar(qq));
    EXPECT_EQ(cache.size(), 513u);  // 512 small + 1 large
    EXPECT_LT(cache.bytes(), std::size_t{9} << 20);
    ASSERT_TRUE(cache.fetchAvatar(5000));  // the 513th insertion
    EXPECT_EQ(cache.size(), 0u);
    const auto before = http.requestsTo("/g").size();
    ASSERT_TRUE(cache.fetchAvatarHQ(1));  // the large one went too
    EXPECT_EQ(http.requestsTo("/g").size(), before + 1);
}

TEST_F(Avatars, FailuresYieldNoImage) {
    struct Case {
        const char* name;
        HttpResponse response;
    } cases[] = {
        {"not an image", HttpResponse::text("<html>404</html>", 404)},
        {"a huge picture by its header", HttpResponse::bytes(test::pngClaiming(20000, 20000), "image/png")},
        {"too many pixels for an avatar", HttpResponse::bytes(test::encodePng(test::photoLike(1000, 1000)), "image/png")},
        {"damaged", HttpResponse::bytes(test::encodePng(test::photoLike(100, 100)).substr(0, 60), "image/png")},
    };
    int64_t qq = 1;
    for (const auto& c : cases) {
        http.route("GET", "/g", [&](const HttpRequest&) { return c.response; });
        EXPECT_FALSE(cache.fetchAvatar(qq++)) << c.name;
    }
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_FALSE(cache.fetchAvatar(0));  // no number, no request
    http.refuseConnections(true);
    EXPECT_FALSE(cache.fetchAvatarFresh(77));
}

}  // namespace
}  // namespace orvinex::engage::render
