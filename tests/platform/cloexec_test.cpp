// Every socket the program opens is close-on-exec: a process started meanwhile (the
// window's web helpers, the program started in our place after an update) must not
// inherit a listening port or a connection, or the port stays taken after we close it.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/tasks.hpp"
#include "platform/ws_client.hpp"
#include "support/wait.hpp"

namespace orvinex::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct SocketFd {
    int fd;
    bool closeOnExec;
};

// The inodes of the process's TCP sockets ("socket:[inode]"), from /proc/net/tcp and tcp6.
std::set<std::string> tcpInodes() {
    std::set<std::string> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string f;
            for (int i = 0; i < 10 && fields >> f; ++i) {}
            if (fields) out.insert("socket:[" + f + "]");
        }
    }
    return out;
}

// The process's open TCP sockets and whether each is close-on-exec. (curl keeps a pair of
// local sockets of its own for the time of a request; they hold no port.)
std::vector<SocketFd> openSockets() {
    std::vector<SocketFd> out;
    const auto tcp = tcpInodes();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkEc;
        const auto target = fs::read_symlink(entry.path(), linkEc).string();
        if (linkEc || !tcp.contains(target)) continue;
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) continue;
        out.push_back({fd, (flags & FD_CLOEXEC) != 0});
    }
    return out;
}

std::vector<int> inheritable() {
    std::vector<int> fds;
    for (const auto& s : openSockets())
        if (!s.closeOnExec) fds.push_back(s.fd);
    return fds;
}

TEST(CloseOnExec, ListenerAcceptedAndDialledSocketsAreNotInherited) {
    HttpServer server;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> held{0};
    server.route("GET", "/hold", [&](const ServerRequest&) {
        held.fetch_add(1);
        released.wait();
        return ServerResponse::text(200, "ok");
    });
    ASSERT_TRUE(server.listen("127.0.0.1", 0).has_value());
    const auto port = server.port();
    const std::string base = "127.0.0.1:" + std::to_string(port);

    // A curl request and a WebSocket dial, both held open by the server's handler while
    // the sockets are looked at.
    auto viaCurl = std::async(std::launch::async, [&] {
        HttpRequest req;
        req.url = "http://" + base + "/hold";
        return httpStream(req, [](std::string_view) { return true; });
    });
    auto viaWs = std::async(std::launch::async, [&] {
        WsOptions options;
        options.handshakeTimeout = 10s;
        return wsDial("ws://" + base + "/hold", options);
    });
    ASSERT_TRUE(test::waitUntil([&] { return held.load() == 2; }, 10s)) << "handlers reached: " << held.load();

    const auto sockets = openSockets();
    EXPECT_GE(sockets.size(), 5u);  // the listener, two accepted, two dialled
    EXPECT_EQ(inheritable(), std::vector<int>{}) << "sockets without close-on-exec";

    release.set_value();
    EXPECT_TRUE(viaCurl.get().has_value());
    EXPECT_FALSE(viaWs.get().has_value());  // a plain answer is no upgrade
    server.stop();
}

}  // namespace
}  // namespace orvinex::platform
