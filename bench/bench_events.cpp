// Decoding speed of event frames (goal: at least 100,000 group messages per second on one core).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "base/json.hpp"
#include "onebot/event.hpp"

namespace {

std::string fixture(const char* name) {
    std::ifstream in(std::filesystem::path(ORVINEX_FIXTURES_DIR) / "onebot-v11" / name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Peers send frames without indentation; the fixtures are indented for reading.
std::string compact(const std::string& text) { return orvinex::dumpCompact(orvinex::OrderedJson::parse(text)); }

void decodeFrame(benchmark::State& state, const char* name) {
    const std::string frame = compact(fixture(name));
    for (auto _ : state) {
        auto ev = orvinex::onebot::decodeEvent(frame);
        if (!ev) state.SkipWithError("undecodable fixture");
        benchmark::DoNotOptimize(ev);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}

void BM_GroupMessageArray(benchmark::State& s) { decodeFrame(s, "event-group-message-array.json"); }
void BM_GroupMessageMixed(benchmark::State& s) { decodeFrame(s, "event-group-message-reply-image-face.json"); }
void BM_GroupMessageString(benchmark::State& s) { decodeFrame(s, "event-group-message-string-format.json"); }
void BM_NoticeIncrease(benchmark::State& s) { decodeFrame(s, "event-notice-group_increase.json"); }

// The floor of a decoder on nlohmann's SAX interface: the library's event parser over the
// same frame with a handler that keeps nothing (no fields read, no strings stored).
class NullSax final : public nlohmann::json_sax<orvinex::Json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool key(string_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_object() override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

void saxFloor(benchmark::State& state, const char* name) {
    const std::string frame = compact(fixture(name));
    for (auto _ : state) {
        NullSax sax;
        bool ok = orvinex::Json::sax_parse(frame, &sax);
        if (!ok) state.SkipWithError("undecodable fixture");
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}

void BM_NlohmannSaxFloorArray(benchmark::State& s) { saxFloor(s, "event-group-message-array.json"); }
void BM_NlohmannSaxFloorMixed(benchmark::State& s) { saxFloor(s, "event-group-message-reply-image-face.json"); }

BENCHMARK(BM_GroupMessageArray);
BENCHMARK(BM_GroupMessageMixed);
BENCHMARK(BM_GroupMessageString);
BENCHMARK(BM_NoticeIncrease);
BENCHMARK(BM_NlohmannSaxFloorArray);
BENCHMARK(BM_NlohmannSaxFloorMixed);

}  // namespace

BENCHMARK_MAIN();
