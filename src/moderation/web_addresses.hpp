#pragma once
// Addresses of outside web sites the moderation features point at: the QQ open platform's
// web site (sent as the Referer when images are fetched). The avatar image service is the
// config.json setting "avatar_base" (core::avatarUrl).

#include <string>

namespace orvinex::moderation {

struct WebAddresses {
    std::string openPlatformWeb = "https://q.qq.com";
};

}  // namespace orvinex::moderation
