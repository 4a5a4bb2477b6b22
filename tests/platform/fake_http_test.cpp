// The shared fake web service answers as routed and records what it got, so the tests that
// rely on it can trust both.
#include "support/fake_http.hpp"

#include <gtest/gtest.h>

#include "platform/http_client.hpp"

namespace orvinex::test {
namespace {

using namespace std::chrono_literals;

// Builds a JSON POST whose X-Token header is sent in mixed case, which lets the /echo handler show
// that header lookup ignores case.
platform::HttpRequest post(std::string url, std::string body) {
    platform::HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = std::move(body);
    r.headers = {{"Content-Type", "application/json"}, {"X-Token", "abc"}};
    r.timeout = 5s;
    return r;
}

TEST(FakeHttp, RoutesExactBeforeLongestPrefixAndRecordsRequests) {
    FakeHttpServer web;
    // The shorter prefix is registered first, so a lookup that took the first match would answer
    // "short" for /a/b/x. The path /a/b/c fits all three GET routes and must reach the exact one.
    web.routePrefix("GET", "/a", [](const HttpRequest&) { return HttpResponse::text("short"); });
    web.routePrefix("GET", "/a/b", [](const HttpRequest&) { return HttpResponse::text("long"); });
    web.route("GET", "/a/b/c", [](const HttpRequest& r) { return HttpResponse::text("exact " + r.queryParam("q")); });
    web.route("POST", "/echo", [](const HttpRequest& r) {
        return HttpResponse::json({{"got", r.body}, {"token", r.header("x-token")}}, 201);
    });

    const struct {
        std::string path;
        long status;
        std::string body;
    } cases[] = {
        {"/a/x", 200, "short"},
        {"/a/b/x", 200, "long"},
        {"/a/b/c?q=%E4%BD%A0+1&z=2", 200, "exact 你 1"},
        {"/nothing", 404, "not found\n"},
    };
    for (const auto& c : cases) {
        auto r = platform::httpGet(web.base() + c.path, 5s, 1 << 20);
        // An HTTP error status is still an answer, so the 404 case passes this check too.
        ASSERT_TRUE(r) << c.path << ": " << r.error().message();
        EXPECT_EQ(r->status, c.status) << c.path;
        EXPECT_EQ(r->body, c.body) << c.path;
    }
    auto r = platform::httpRequest(post(web.base() + "/echo", R"({"k":1})"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(Json::parse(r->body), Json({{"got", R"({"k":1})"}, {"token", "abc"}}));

    auto got = web.waitForRequest("/echo");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->method, "POST");
    EXPECT_EQ(got->header("Content-Type"), "application/json");
    // The wait above already took the only /echo request, so this one has to run out after 50 ms.
    EXPECT_FALSE(web.waitForRequest("/echo", 50ms)) << "each request is returned by one wait only";
    // Four GETs and one POST. The unrouted path is recorded too, and waiting for a request does
    // not remove it from this list.
    EXPECT_EQ(web.requests().size(), 5u);
    // The recorded query keeps its raw, still encoded form.
    EXPECT_EQ(web.requestsTo("/a/b/c").at(0).query, "q=%E4%BD%A0+1&z=2");
}

TEST(FakeHttp, DelaysDropsAndRefusesOnRequest) {
    FakeHttpServer web;
    // The 300 ms delay lies between the two client deadlines below, so the same route first times
    // out at 100 ms and then succeeds within 5 s.
    web.route("GET", "/slow", [](const HttpRequest&) { return HttpResponse::text("late").after(300ms); });
    web.route("GET", "/drop", [](const HttpRequest&) {
        HttpResponse r;
        r.drop = true;
        return r;
    });

    auto tooShort = platform::httpGet(web.base() + "/slow", 100ms, 1024);
    EXPECT_FALSE(tooShort) << "the answer comes after the client's deadline";
    auto longEnough = platform::httpGet(web.base() + "/slow", 5s, 1024);
    ASSERT_TRUE(longEnough) << longEnough.error().message();
    EXPECT_EQ(longEnough->body, "late");

    // A dropped connection must come back as an error, not as an empty response.
    EXPECT_FALSE(platform::httpGet(web.base() + "/drop", 5s, 1024));

    web.refuseConnections(true);
    EXPECT_FALSE(platform::httpGet(web.base() + "/slow", 5s, 1024));
    // Accepting again restores service on the same address with the routes intact, as the last
    // request shows.
    web.refuseConnections(false);
    EXPECT_TRUE(platform::httpGet(web.base() + "/slow", 5s, 1024));
}

}  // namespace
}  // namespace orvinex::test
