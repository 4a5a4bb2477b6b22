// The WebSocket client's reading path alone: a peer in this process pushes 20,000 text frames
// of the size of a group message event at once; the client (platform/ws_client, Beast
// underneath) hands each to a callback that only counts it. Measures the client's I/O thread:
// CPU per message and messages per second. Built against the platform layer only, so a build with another Boost (the version
// comparison) compiles little.
//
// Counters:
//   io_us_per_msg     CPU time of the "io" thread / messages
//   msgs_per_s        messages / (first push → last message handed over)

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/version.hpp>

#include "platform/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessages = 20'000;

// A message event of the usual size (about 600 bytes, Chinese text).
std::string eventText(std::size_t i) {
    return R"({"group_id":700000001,"message":[{"data":{"text":"今天一起聊聊最近的消息)" + std::to_string(i) +
           R"("},"type":"text"}],"message_id":)" + std::to_string(1000000 + i) +
           R"(,"message_type":"group","post_type":"message","raw_message":"今天一起聊聊最近的消息)" +
           std::to_string(i) +
           R"(","self_id":3889000001,"sender":{"card":"","nickname":"用户20001","role":"member","user_id":20001},)"
           R"("sub_type":"normal","time":1755158460,"user_id":20001,"font":14,"message_format":"array",)"
           R"("message_seq":1283927162,"real_id":1283927162,"group_name":"压测群1"})";
}

// An unmasked text frame (a server's), for the peer's raw writes.
void appendFrame(std::string& out, const std::string& text) {
    out.push_back(static_cast<char>(0x81));
    const std::size_t n = text.size();
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n < 65536) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xff));
    } else {
        out.push_back(static_cast<char>(127));
        for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xff));
    }
    out += text;
}

// Per thread name of this process: CPU nanoseconds so far.
double threadCpuNs(std::string_view name) {
    double sum = 0;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string comm;
        std::ifstream(t.path() / "comm") >> comm;
        if (comm != name) continue;
        double ns = 0;
        std::ifstream(t.path() / "schedstat") >> ns;
        sum += ns;
    }
    return sum;
}

void BM_WsRead(benchmark::State& state) {
    net::io_context peerIo;
    tcp::acceptor acceptor(peerIo, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    std::string wire;
    for (std::size_t i = 0; i < kMessages; ++i) appendFrame(wire, eventText(i));

    std::atomic<bool> upgraded{false}, go{false};
    std::thread peer([&] {
        websocket::stream<tcp::socket> ws(peerIo);
        acceptor.accept(ws.next_layer());
        ws.accept();
        upgraded = true;
        go.wait(false);
        net::write(ws.next_layer(), net::buffer(wire));
        // Held open until the client has read everything.
        boost::beast::flat_buffer sink;
        boost::system::error_code ec;
        ws.read(sink, ec);
    });

    auto conn = orvinex::platform::wsDial("ws://127.0.0.1:" + std::to_string(port) + "/", {});
    if (!conn) {
        go = true;
        go.notify_all();
        peer.join();
        return state.SkipWithError(conn.error().message().c_str());
    }
    std::atomic<std::size_t> seen{0};
    std::atomic<int64_t> lastAt{0};
    (*conn)->startReading(
        [&](std::string_view) {
            if (seen.fetch_add(1, std::memory_order_relaxed) + 1 == kMessages)
                lastAt = Clock::now().time_since_epoch().count();
        },
        [](orvinex::Error) {});
    while (!upgraded) std::this_thread::sleep_for(1ms);

    const double cpuBefore = threadCpuNs("io");
    Clock::time_point start;
    for (auto _ : state) {
        start = Clock::now();
        go = true;
        go.notify_all();
        for (auto until = Clock::now() + 30s; seen.load() < kMessages && Clock::now() < until;)
            std::this_thread::sleep_for(1ms);
    }
    const double cpu = threadCpuNs("io") - cpuBefore;
    const auto n = static_cast<double>(seen.load());
    const double wall = std::chrono::duration<double>(Clock::time_point(Clock::duration(lastAt.load())) - start).count();
    state.counters["io_us_per_msg"] = n > 0 ? cpu / 1000.0 / n : 0;
    state.counters["msgs_per_s"] = seen.load() == kMessages ? n / wall : 0;
    state.SetLabel("Boost " BOOST_LIB_VERSION);
    (*conn)->close();
    peer.join();
}
BENCHMARK(BM_WsRead)->Iterations(1)->Repetitions(9)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
