#include "support/program_copy.hpp"

#include <system_error>

#include "support/engine_harness.hpp"

namespace orvinex::test {

namespace fs = std::filesystem;

bool copyProgram(const fs::path& built, const fs::path& dir) {
    const fs::path exe = dir / "orvinex";
    std::error_code ec;
    if (!fs::copy_file(built, exe, fs::copy_options::overwrite_existing, ec) || ec) return false;
    fs::permissions(exe, fs::perms(0755), ec);
    return !ec;
}

Json oneAccount(const std::string& wsUrl, const Json& extra) {
    Json account = {{"name", "测试"}, {"ws_url", wsUrl}, {"token", "tok"}, {"masters", {kMaster}}};
    for (const auto& [key, value] : extra.items()) account[key] = value;
    return Json{{"accounts", Json::array({account})}, {"active", "测试"}};
}

}  // namespace orvinex::test
