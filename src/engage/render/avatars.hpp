#pragma once
// Members' avatars from the avatar image service, with the process's avatar cache. Avatars
// are decoded under a small pixel limit and kept already scaled to the size the cards draw
// them at, laid over white (as every card draws them on a white disc), three bytes a pixel:
// 512 small avatars stay under 9 MiB.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/image.hpp"

namespace orvinex::engage::render {

using platform::Image;

// Sides the cached avatars are kept at: the ranking rows draw small avatars 76 pixels
// wide; the reply card draws the bot's large one 150 pixels wide.
inline constexpr int kSmallAvatarSide = 76;
inline constexpr int kLargeAvatarSide = 150;
// Small-avatar insertions after which the whole cache is emptied.
inline constexpr std::size_t kAvatarCacheLimit = 512;

// An avatar as cached: an opaque square, RGB.
struct Avatar {
    int side = 0;
    std::vector<uint8_t> rgb;  // side × side × 3
    Image image() const;       // as RGBA, for drawing
    std::size_t bytes() const { return rgb.capacity() + sizeof(Avatar); }
};
using AvatarPtr = std::shared_ptr<const Avatar>;

// Decodes an avatar's bytes (any supported format, at most maxPixels) and turns it into the
// cached form: laid over white and scaled to side × side.
std::optional<Avatar> makeAvatar(std::string_view bytes, int side, uint64_t maxPixels);

struct AvatarOptions {
    // The avatar image service, e.g. "https://q1.qlogo.cn" (read at every download, so a
    // changed setting applies at once).
    std::function<std::string()> base = [] { return std::string("https://q1.qlogo.cn"); };
    std::chrono::milliseconds timeout{4000};
};

class AvatarCache {
public:
    explicit AvatarCache(AvatarOptions options = {});

    // The 100-pixel avatar, cached under the QQ number; after more than 512 insertions the
    // whole cache (both kinds) is emptied.
    AvatarPtr fetchAvatar(int64_t qq);
    // The 640-pixel avatar, cached under "hq_<qq>".
    AvatarPtr fetchAvatarHQ(int64_t qq);
    // The 640-pixel avatar, always downloaded; a success replaces the cached one.
    AvatarPtr fetchAvatarFresh(int64_t qq);

    // Entries and the bytes their pixels take.
    std::size_t size() const;
    std::size_t bytes() const;
    // Puts an avatar straight into the cache (warming it, as the benchmark does).
    void put(const std::string& key, AvatarPtr avatar);

private:
    AvatarPtr download(int64_t qq, bool large);

    AvatarOptions opts_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, AvatarPtr> map_;
    std::atomic<std::size_t> inserted_{0};
};

}  // namespace orvinex::engage::render
