#pragma once
// The built program in a folder of its own, the way the tests that run it as a child process
// start it: a copy named "orvinex" (it keeps its files beside its executable unless told a
// data folder), and the accounts file of one account on the fake OneBot server.

#include <filesystem>
#include <string>

#include "base/json.hpp"

namespace orvinex::test {

// Copies `built` (a test's ORVINEX_BINARY) into `dir` as "orvinex", executable by its owner
// and readable by all; false when it cannot be copied.
bool copyProgram(const std::filesystem::path& built, const std::filesystem::path& dir);

// The accounts file of one active account "测试" on `wsUrl` with token "tok" and kMaster as
// its master; the fields of `extra` are added to the account or replace its own.
Json oneAccount(const std::string& wsUrl, const Json& extra = Json::object());

}  // namespace orvinex::test
