#include "core/account_db.hpp"

#include <system_error>

namespace orvinex::core {

Result<platform::SqliteDb> openAccountDb(const std::filesystem::path& accountFolder) {
    std::error_code ec;
    std::filesystem::create_directories(accountFolder, ec);
    if (ec) return fail("无法创建 {}: {}", accountFolder.filename().string(), ec.message());
    return platform::SqliteDb::open(accountFolder / std::string(kAccountDbFile));
}

}  // namespace orvinex::core
