#pragma once
// Addresses of the outside web services the engine points at: the QQ avatar image service
// (members' avatars in notices and cards) and the QQ open platform's web site (sent as the
// Referer when images are fetched). Settings with working defaults.

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace orvinex::moderation {

struct WebAddresses {
    std::string avatarService = "https://q1.qlogo.cn";
    std::string openPlatformWeb = "https://q.qq.com";

    // A member's avatar; size 640 (large) or 100 (small).
    std::string avatarUrl(int64_t qq, int size = 640) const {
        std::string base = avatarService;
        while (!base.empty() && base.back() == '/') base.pop_back();
        return fmt::format("{}/g?b=qq&nk={}&s={}", base, qq, size);
    }
};

}  // namespace orvinex::moderation
