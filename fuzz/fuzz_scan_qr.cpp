// Untrusted image bytes through the decoders and the whole QR scan. Checks that a decoded
// image is as large as it says and within the limits, and that nothing crashes, leaks or
// reads out of bounds on the way.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "moderation/qr_scan.hpp"
#include "platform/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvinex;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto img = platform::decodeImage(bytes)) {
        const auto pixels = static_cast<uint64_t>(img->width) * static_cast<uint64_t>(img->height);
        if (img->width <= 0 || img->height <= 0 || img->width > platform::kMaxImageSide ||
            img->height > platform::kMaxImageSide || pixels > platform::kMaxImagePixels ||
            img->pixels.size() != pixels * 4)
            std::abort();
        auto info = platform::probeImage(bytes);
        if (!info || info->width != img->width || info->height != img->height) std::abort();
    }
    (void)moderation::ScanQR(bytes);
    return 0;
}
