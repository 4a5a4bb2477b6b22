#include "base/url.hpp"

#include <gtest/gtest.h>

namespace orvinex {
namespace {

TEST(Url, SecretsInAddressesAreMaskedForTheLog) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ws://127.0.0.1:3001", "ws://127.0.0.1:3001"},
        {"ws://host:3001/?access_token=abc123", "ws://host:3001/?access_token=***"},
        {"ws://user:pass@host/onebot", "ws://***@host/onebot"},
        {"wss://u:p@h:1/x?a=1&token=zz#frag", "wss://***@h:1/x?a=***&token=***#frag"},
        {"连接 ws://h:1/?access_token=t 失败: refused", "连接 ws://h:1/?access_token=*** 失败: refused"},
        {"ws://h/p?flag", "ws://h/p?flag"},
        {"no address at all", "no address at all"},
        {"ws://a@b ws://c/?k=v", "ws://***@b ws://c/?k=***"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(maskUrlSecrets(in), out) << in;
}

}  // namespace
}  // namespace orvinex
