#pragma once
// What the browser tests share: the check that Debian's chromium and the pinned npm packages
// are there, the wait for the real program's panel, and a run of one of the playwright-core
// scripts in tests/web.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace orvinex::test {

// Why the browser cannot be driven here (with the fix); empty when it can.
std::string browserMissing();

// Waits until the panel on `port` serves its page: a refused connection means "not yet".
bool waitForPanel(uint16_t port, std::chrono::milliseconds timeout);

// Runs `script` (a file in tests/web) under node with `env` (NAME='value' words) in front,
// its output into `log` and then printed; true when the script passed.
bool runBrowserScript(const std::string& script, const std::string& env, const std::filesystem::path& log);

}  // namespace orvinex::test
