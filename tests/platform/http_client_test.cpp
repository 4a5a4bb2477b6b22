#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_onebot.hpp"

namespace orvinex::platform {
namespace {

using namespace std::chrono_literals;
using test::FakeOneBot;

std::string httpAnswer(int status, std::string_view body, std::string_view extra = "") {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Type: image/png\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}",
                       status, body.size(), extra, body);
}

std::string urlOf(const FakeOneBot& s, std::string_view path = "/img.png") {
    return fmt::format("http://127.0.0.1:{}{}", s.port(), path);
}

TEST(HttpClient, ReturnsBodyAndStatusOfAnyAnswerAndSendsHeaders) {
    FakeOneBot server;
    for (int status : {200, 404, 500}) {
        server.serveRaw(httpAnswer(status, "body bytes"));
        auto r = httpGet(urlOf(server), 5s, 1 << 20, {{"User-Agent", "Mozilla/5.0"}, {"Referer", "https://q.qq.com/"}});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(r->body, "body bytes");
        EXPECT_FALSE(r->truncated);
        EXPECT_EQ(r->contentType, "image/png");
    }
    const std::string head = server.lastRequestHead();
    EXPECT_NE(head.find("GET /img.png HTTP/1.1"), std::string::npos) << head;
    EXPECT_NE(head.find("User-Agent: Mozilla/5.0\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Referer: https://q.qq.com/\r\n"), std::string::npos) << head;
}

TEST(HttpClient, CutsTheBodyAtTheCap) {
    FakeOneBot server;
    const std::string body(300000, 'a');
    server.serveRaw(httpAnswer(200, body));
    const struct {
        std::size_t cap;
        std::size_t want;
        bool truncated;
    } cases[] = {{1000, 1000, true}, {299999, 299999, true}, {300000, 300000, false}, {1 << 20, 300000, false}};
    for (const auto& c : cases) {
        auto r = httpGet(urlOf(server), 5s, c.cap);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->body.size(), c.want) << "cap " << c.cap;
        EXPECT_EQ(r->truncated, c.truncated) << "cap " << c.cap;
    }
}

TEST(HttpClient, FollowsRedirects) {
    FakeOneBot target, hop;
    target.serveRaw(httpAnswer(200, "final"));
    hop.serveRaw(httpAnswer(302, "", fmt::format("Location: {}\r\n", urlOf(target, "/moved"))));
    auto r = httpGet(urlOf(hop), 5s, 1024);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "final");
    EXPECT_NE(target.lastRequestHead().find("GET /moved "), std::string::npos);

    HttpRequest noFollow;
    noFollow.url = urlOf(hop);
    noFollow.followRedirects = false;
    auto first = httpRequest(noFollow);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 302);
}

TEST(HttpClient, FailsOnSilenceRefusalAndForeignSchemes) {
    FakeOneBot silent;
    silent.goSilent();
    auto late = httpGet(urlOf(silent), 300ms, 1024);
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().message().find("请求超时"), std::string::npos) << late.error().message();

    uint16_t closedPort;
    {
        FakeOneBot gone;
        closedPort = gone.port();
    }
    EXPECT_FALSE(httpGet(fmt::format("http://127.0.0.1:{}/", closedPort), 2s, 1024));

    // A redirect may not lead outside http and https either.
    FakeOneBot hop;
    hop.serveRaw(httpAnswer(302, "", "Location: file:///etc/hostname\r\n"));
    for (std::string url : {std::string("file:///etc/hostname"), std::string("ftp://127.0.0.1/x"), urlOf(hop),
                            std::string("not a url")}) {
        auto r = httpGet(url, 2s, 1024);
        EXPECT_FALSE(r) << url << " gave " << (r ? r->body : "");
    }
}

}  // namespace
}  // namespace orvinex::platform
