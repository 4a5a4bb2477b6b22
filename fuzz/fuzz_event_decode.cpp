// Untrusted OneBot frames through the event decoder, and the message field on its own.

#include <cstdint>
#include <string_view>

#include "onebot/event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvinex;
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    if (auto e = onebot::decodeEvent(frame)) {
        for (const auto& seg : e->message)
            for (const auto& [name, value] : seg.data) (void)seg.data.find(name);
        (void)onebot::segmentsToJson(e->message);
    }
    (void)onebot::decodeMessage(frame);
    return 0;
}
