// Untrusted calls to a webhook listener: read, authenticated and checked for repeats as the
// listener does, without a socket. The bot on "/qq/event" has a known secret, so a call
// that carries it (or a valid signature) reaches the payload handling too.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_request.hpp"
#include "offi/hook_call.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvinex;
    static offi::SeenKeys seen(600, 4096);
    static int64_t now = 1'700'000'000;
    const auto req = fuzz::requestOf(std::string_view(reinterpret_cast<const char*>(data), size));
    offi::HookCheck check;
    check.nowSeconds = now++;
    auto lookup = [](const std::string& path) -> std::optional<std::string> {
        if (path == "/qq/event") return std::string("naOC0ocQE3shWLAfffVLB1rhYPG7");
        return std::nullopt;
    };
    offi::HookCall call = offi::readHookCall(req, 9000, lookup, check);
    if (!call.refused) {
        if (!call.repeatKey.empty()) (void)seen.seen(call.repeatKey, check.nowSeconds);
        if (call.d) (void)dumpCompact(*call.d);
    }
    return 0;
}
