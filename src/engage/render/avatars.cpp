#include "engage/render/avatars.hpp"

#include <fmt/format.h>

#include "core/config.hpp"
#include "platform/http_client.hpp"

namespace orvinex::engage::render {

namespace {
// Avatars are small squares; anything far bigger is refused before its pixels are decoded.
constexpr uint64_t kSmallMaxPixels = 640ull * 640;
constexpr uint64_t kLargeMaxPixels = 1280ull * 1280;
constexpr std::size_t kSmallMaxBytes = std::size_t{1} << 20;
constexpr std::size_t kLargeMaxBytes = std::size_t{4} << 20;
}  // namespace

Image Avatar::image() const {
    Image img(side, side);
    for (std::size_t i = 0, n = static_cast<std::size_t>(side) * side; i < n; ++i) {
        img.pixels[i * 4] = rgb[i * 3];
        img.pixels[i * 4 + 1] = rgb[i * 3 + 1];
        img.pixels[i * 4 + 2] = rgb[i * 3 + 2];
    }
    return img;
}

std::optional<Avatar> makeAvatar(std::string_view bytes, int side, uint64_t maxPixels) {
    auto decoded = platform::decodeImage(bytes, maxPixels);
    if (!decoded || side <= 0) return std::nullopt;
    Image scaled = platform::scaleBilinear(*decoded, side, side);
    if (scaled.empty()) return std::nullopt;
    Avatar a;
    a.side = side;
    a.rgb.resize(static_cast<std::size_t>(side) * side * 3);
    for (std::size_t i = 0, n = static_cast<std::size_t>(side) * side; i < n; ++i) {
        const uint8_t* p = scaled.pixels.data() + i * 4;
        const unsigned al = p[3], na = 255 - al;
        for (int c = 0; c < 3; ++c) a.rgb[i * 3 + c] = static_cast<uint8_t>((p[c] * al + 255 * na) / 255);
    }
    return a;
}

AvatarCache::AvatarCache(AvatarOptions options) : opts_(std::move(options)) {}

AvatarPtr AvatarCache::download(int64_t qq, bool large) {
    if (qq <= 0) return nullptr;
    auto resp = platform::httpGet(core::avatarUrl(opts_.base(), qq, large ? 640 : 100), opts_.timeout,
                                  large ? kLargeMaxBytes : kSmallMaxBytes);
    if (!resp || resp->truncated) return nullptr;
    auto a = makeAvatar(resp->body, large ? kLargeAvatarSide : kSmallAvatarSide,
                        large ? kLargeMaxPixels : kSmallMaxPixels);
    if (!a) return nullptr;
    return std::make_shared<const Avatar>(std::move(*a));
}

AvatarPtr AvatarCache::fetchAvatar(int64_t qq) {
    const std::string key = std::to_string(qq);
    {
        std::lock_guard lock(mu_);
        if (auto it = map_.find(key); it != map_.end()) return it->second;
    }
    AvatarPtr a = download(qq, false);
    if (!a) return nullptr;
    std::lock_guard lock(mu_);
    map_[key] = a;
    if (inserted_.fetch_add(1) + 1 > kAvatarCacheLimit) {
        map_.clear();
        inserted_.store(0);
    }
    return a;
}

AvatarPtr AvatarCache::fetchAvatarHQ(int64_t qq) {
    const std::string key = "hq_" + std::to_string(qq);
    {
        std::lock_guard lock(mu_);
        if (auto it = map_.find(key); it != map_.end()) return it->second;
    }
    AvatarPtr a = download(qq, true);
    if (!a) return nullptr;
    std::lock_guard lock(mu_);
    map_[key] = a;
    return a;
}

AvatarPtr AvatarCache::fetchAvatarFresh(int64_t qq) {
    AvatarPtr a = download(qq, true);
    if (!a) return nullptr;
    std::lock_guard lock(mu_);
    map_["hq_" + std::to_string(qq)] = a;
    return a;
}

std::size_t AvatarCache::size() const {
    std::lock_guard lock(mu_);
    return map_.size();
}

std::size_t AvatarCache::bytes() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [key, a] : map_) n += a->bytes() + key.capacity();
    return n;
}

void AvatarCache::put(const std::string& key, AvatarPtr avatar) {
    std::lock_guard lock(mu_);
    map_[key] = std::move(avatar);
}

}  // namespace orvinex::engage::render
