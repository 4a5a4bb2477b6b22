#pragma once
// The remote panel's password when the operator has none: a random one made for them, at the
// first start with a panel port and no password, or on demand (`orvinex --reset-password`,
// for the operator who forgot it). It is written to the active account in accounts.json and
// shown to the operator once, never logged.

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace orvinex::app {

// 16 characters from letters and digits that cannot be mistaken for one another.
Result<std::string> randomPanelPassword();

// Gives the active account of `baseDir`/accounts.json a new random panel password, written
// at once; the password. Fails (changing nothing) when the file is missing or cannot be read.
Result<std::string> resetPanelPassword(const std::filesystem::path& baseDir);

}  // namespace orvinex::app
