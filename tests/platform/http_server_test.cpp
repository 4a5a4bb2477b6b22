#include "platform/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/http_client.hpp"
#include "platform/runtime.hpp"
#include "support/raw_client.hpp"
#include "support/wait.hpp"

namespace orvinex::platform {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// A raw client: sends bytes, reads what comes until the peer closes or the time runs out.
class RawClient {
public:
    explicit RawClient(uint16_t port) : socket_(io_) {
        socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    }
    void send(std::string_view bytes) { net::write(socket_, net::buffer(bytes.data(), bytes.size())); }
    // Reads until `marker` appears in what was read, or the peer closes.
    std::string readUntil(std::string_view marker) {
        std::string out;
        char buf[4096];
        for (;;) {
            boost::system::error_code ec;
            std::size_t n = socket_.read_some(net::buffer(buf), ec);
            out.append(buf, n);
            if (ec || out.find(marker) != std::string::npos) return out;
        }
    }
    // True when the peer closed the connection.
    bool closedByPeer() {
        char c;
        boost::system::error_code ec;
        socket_.read_some(net::buffer(&c, 1), ec);
        return static_cast<bool>(ec);
    }

private:
    net::io_context io_;
    tcp::socket socket_;
};

std::string get(std::string_view path) { return fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path); }

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.route("POST", "/echo", [](const ServerRequest& r) {
            return ServerResponse::text(200, fmt::format("{} {} q={} h={} {}", r.method, r.path, r.query,
                                                         r.header("x-test"), r.body));
        });
        server.route("*", "/any", [](const ServerRequest& r) { return ServerResponse::text(200, r.method); });
        server.routePrefix("GET", "/files/", [](const ServerRequest& r) { return ServerResponse::text(200, "prefix " + r.path); });
        server.route("GET", "/files/exact", [](const ServerRequest&) { return ServerResponse::text(200, "exact"); });
        server.route("GET", "/json", [](const ServerRequest&) { return ServerResponse::json(201, R"({"ok":true})"); });
        server.route("GET", "/block", [this](const ServerRequest&) {
            blocked = true;
            test::waitUntil([this] { return release.load(); }, 10s);
            return ServerResponse::text(200, "released");
        });
        server.route("GET", "/throw", [](const ServerRequest&) -> ServerResponse { throw std::runtime_error("boom"); });
        ASSERT_TRUE(server.listen("127.0.0.1", 0));
    }
    std::string url(std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", server.port(), path); }

    HttpServerOptions small() {
        HttpServerOptions o;
        o.maxBodyBytes = 1024;
        o.maxHeaderBytes = 1024;
        o.readTimeout = 300ms;
        o.maxConnections = 2;
        return o;
    }
    HttpServer server{small()};
    std::atomic<bool> blocked{false};
    std::atomic<bool> release{false};
};

TEST_F(HttpServerTest, RoutesByMethodAndPath) {
    HttpRequest post;
    post.method = "POST";
    post.url = url("/echo?a=1");
    post.body = "payload";
    post.headers = {{"X-Test", "yes"}};
    auto r = httpRequest(post);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "POST /echo q=a=1 h=yes payload");

    struct Case {
        std::string method, path;
        long status;
        std::string body;
    };
    for (const Case& c : std::vector<Case>{{"GET", "/echo", 405, "method not allowed"},
                                           {"GET", "/nowhere", 404, "404 page not found"},
                                           {"DELETE", "/any", 200, "DELETE"},
                                           {"GET", "/files/a/b", 200, "prefix /files/a/b"},
                                           {"GET", "/files/exact", 200, "exact"},
                                           {"GET", "/throw", 500, "internal error"}}) {
        HttpRequest q;
        q.method = c.method;
        q.url = url(c.path);
        auto res = httpRequest(q);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
    }
    auto t = httpGet(url("/json"), 5s, 1024);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, 201);
    EXPECT_EQ(t->contentType, "application/json; charset=utf-8");
}

TEST_F(HttpServerTest, AHandlerThatWaitsHoldsUpNoOtherRequest) {
    // Handlers run on the task pool: while one waits, the I/O thread serves the others.
    std::thread slow([this] { (void)httpGet(url("/block"), 10s, 1024); });
    ASSERT_TRUE(test::waitUntil([this] { return blocked.load(); }, 5s));
    auto quick = httpGet(url("/any"), 5s, 1024);
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->body, "GET");
    release = true;
    slow.join();
}

TEST_F(HttpServerTest, BoundsBodyAndHeaderSize) {
    HttpRequest big;
    big.method = "POST";
    big.url = url("/echo");
    big.body = std::string(2048, 'x');
    auto r = httpRequest(big);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 413);

    RawClient c(server.port());
    c.send("GET /any HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'h') + "\r\n\r\n");
    EXPECT_NE(c.readUntil("\r\n\r\n").find("HTTP/1.1 431"), std::string::npos);
    EXPECT_TRUE(c.closedByPeer());
}

TEST_F(HttpServerTest, KeepsConnectionsAliveAndClosesSlowOnes) {
    RawClient c(server.port());
    c.send(get("/any"));
    EXPECT_NE(c.readUntil("GET").find("200 OK"), std::string::npos);
    c.send(get("/files/x"));  // same connection
    EXPECT_NE(c.readUntil("prefix /files/x").find("prefix /files/x"), std::string::npos);

    // A request that never finishes is cut off by the read deadline.
    RawClient slow(server.port());
    slow.send("GET /any HTTP/1.1\r\nHost: x\r\n");
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(slow.closedByPeer());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(HttpServerLimits, AtTheCapANewcomerTakesThePlaceOfTheLongestWaitingConnection) {
    HttpServerOptions o;
    o.maxConnections = 2;
    HttpServer server(o);
    server.route("*", "/any", [](const ServerRequest& r) { return ServerResponse::text(200, r.method); });
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    RawClient a(server.port());
    ASSERT_TRUE(test::waitUntil([&] { return server.connections() == 1; }, 5s));
    RawClient b(server.port());
    ASSERT_TRUE(test::waitUntil([&] { return server.connections() == 2; }, 5s));
    // Both wait for a header: the third is served, the first (waiting longest) makes room.
    RawClient c(server.port());
    c.send(get("/any"));
    EXPECT_NE(c.readUntil("GET").find("200 OK"), std::string::npos);
    EXPECT_TRUE(a.closedByPeer());
    b.send(get("/any"));
    EXPECT_NE(b.readUntil("GET").find("200 OK"), std::string::npos);
}

TEST_F(HttpServerTest, WhenEveryConnectionIsBusyANewcomerIsClosed) {
    std::thread first([this] { (void)httpGet(url("/block"), 10s, 1024); });
    ASSERT_TRUE(test::waitUntil([this] { return blocked.load(); }, 5s));
    blocked = false;
    std::thread second([this] { (void)httpGet(url("/block"), 10s, 1024); });
    ASSERT_TRUE(test::waitUntil([this] { return blocked.load(); }, 5s));
    RawClient c(server.port());
    EXPECT_TRUE(c.closedByPeer());
    release = true;
    first.join();
    second.join();
}

TEST(HttpServerLimits, ConnectionsPerAddressAreCappedAndOthersAreServed) {
    HttpServerOptions o;
    o.maxPerAddress = 2;
    o.maxConnections = 16;
    HttpServer server(o);
    server.route("GET", "/any", [](const ServerRequest& r) { return ServerResponse::text(200, r.remote); });
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    test::RawClient a(server.port(), "127.0.0.2");
    test::RawClient b(server.port(), "127.0.0.2");
    ASSERT_TRUE(test::waitUntil([&] { return server.connections() == 2; }, 5s));
    test::RawClient third(server.port(), "127.0.0.2");
    EXPECT_TRUE(third.closedByPeer());
    test::RawClient other(server.port(), "127.0.0.3");
    other.send(get("/any"));
    EXPECT_NE(other.readUntil("127.0.0.3").find("200 OK"), std::string::npos);
}

TEST(HttpServerLimits, AHeaderTrickledInByteByByteIsCutOffAtItsDeadline) {
    HttpServerOptions o;
    o.headerTimeout = 400ms;
    o.readTimeout = 30s;
    HttpServer server(o);
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    test::SlowCrowd crowd(server.port(), 1, 1, 2, 50ms);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::waitUntil([&] { return crowd.closedByServer() >= 1; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(HttpServerLimits, ABodyTrickledInByteByByteIsCutOffByTheLeastRate) {
    HttpServerOptions o;
    o.headerTimeout = 30s;
    o.readTimeout = 30s;  // only the rate can end it early
    HttpServer server(o);
    server.route("POST", "/any", [](const ServerRequest&) { return ServerResponse::text(200, "served"); });
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    // 20 bytes a second after a complete header: under the least rate of 1 KiB a second.
    test::SlowCrowd crowd(server.port(), 1, 1, 2, 50ms, test::SlowPart::Body, "/any");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::waitUntil([&] { return crowd.closedByServer() >= 1; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(HttpServerLimits, AtTheCapANewcomerEvictsAConnectionStillSendingItsBody) {
    HttpServerOptions o;
    o.maxConnections = 2;
    o.readTimeout = 30s;
    o.minBytesPerSecond = 1;  // the rate never ends these bodies here
    o.rateGrace = 30s;
    HttpServer server(o);
    server.route("*", "/any", [](const ServerRequest& r) { return ServerResponse::text(200, r.method); });
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    const std::string head = "POST /any HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab";
    RawClient a(server.port());
    a.send(head);
    ASSERT_TRUE(test::waitUntil([&] { return server.connections() == 1; }, 5s));
    RawClient b(server.port());
    b.send(head);
    ASSERT_TRUE(test::waitUntil([&] { return server.connections() == 2; }, 5s));
    // Both are in the middle of their bodies: the newcomer is served, the first makes room.
    RawClient c(server.port());
    c.send(get("/any"));
    EXPECT_NE(c.readUntil("GET").find("200 OK"), std::string::npos);
    EXPECT_TRUE(a.closedByPeer());
    b.send("cdefghij");
    EXPECT_NE(b.readUntil("POST").find("200 OK"), std::string::npos);
}

TEST(HttpServerLimits, SlowClientsFillingEveryPlaceDoNotShutOutOthers) {
    HttpServerOptions o;
    o.maxConnections = 16;
    o.maxPerAddress = 8;
    HttpServer server(o);
    server.route("GET", "/any", [](const ServerRequest&) { return ServerResponse::text(200, "served"); });
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    // 32 slow clients on four addresses: eight each get in, and keep every place taken.
    test::SlowCrowd crowd(server.port(), 32, 8, 2, 20ms);
    ASSERT_TRUE(test::waitUntil([&] { return server.connections() == 16; }, 10s));
    int served = 0;
    for (int i = 0; i < 20; ++i) {
        auto r = httpGet(fmt::format("http://127.0.0.1:{}/any", server.port()), 5s, 1024);
        if (r && r->status == 200) ++served;
    }
    EXPECT_EQ(served, 20);
}

TEST(HttpServerRefusals, ACallerStillSendingABigBodyReadsTheAnswerNotAReset) {
    HttpServerOptions o;
    o.maxBodyBytes = 64 * 1024;
    HttpServer server(o);
    server.route("POST", "/in", [](const ServerRequest&) { return ServerResponse::text(200, "taken"); });
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    for (int round = 0; round < 3; ++round) {
        bool sendFailed = false, reset = false;
        std::string answer = test::postWholeBody(server.port(), "/in", 4u << 20, &sendFailed, &reset);
        EXPECT_FALSE(sendFailed) << "the connection was reset while the body was going out";
        EXPECT_FALSE(reset);
        EXPECT_NE(answer.find("HTTP/1.1 413"), std::string::npos) << answer.substr(0, 100);
    }
    // The server goes on serving.
    bool sendFailed = false, reset = false;
    EXPECT_NE(test::postWholeBody(server.port(), "/in", 10, &sendFailed, &reset).find("taken"), std::string::npos);
}

TEST_F(HttpServerTest, AnAnswerToHeadCarriesTheLengthButNoBody) {
    RawClient c(server.port());
    c.send("HEAD /any HTTP/1.1\r\nHost: x\r\n\r\nGET /any HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string both = c.readUntil("\r\n\r\nGET");
    auto end = both.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(both.substr(0, end).find("Content-Length: 4"), std::string::npos) << both;
    // Right after the HEAD answer's header comes the next answer, not a body.
    EXPECT_EQ(both.substr(end + 4, 12), "HTTP/1.1 200") << both;
}

TEST(HttpServer, ReportsAPortInUseAndStopsCleanly) {
    HttpServer first;
    ASSERT_TRUE(first.listen("127.0.0.1", 0));
    HttpServer second;
    auto r = second.listen("127.0.0.1", first.port());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("监听"), std::string::npos);
    first.stop();
    first.stop();
    EXPECT_FALSE(first.listening());
    auto after = httpGet(fmt::format("http://127.0.0.1:{}/", first.port()), 2s, 1024);
    EXPECT_FALSE(after);
}

}  // namespace
}  // namespace orvinex::platform
