#include "web/browser_script.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "support/wait.hpp"
#include "web/panel_client.hpp"

#ifndef ORVINEX_WEB_TESTS_DIR
#error "ORVINEX_WEB_TESTS_DIR must name tests/web"
#endif

namespace orvinex::test {

namespace fs = std::filesystem;

std::string browserMissing() {
    const fs::path tests = ORVINEX_WEB_TESTS_DIR;
    if (!fs::exists("/usr/bin/chromium")) return "chromium is missing: run scripts/install-deps.sh";
    if (!fs::exists(tests / "node_modules/playwright-core/package.json"))
        return "the pinned npm packages are missing: run scripts/install-deps.sh";
    return {};
}

bool waitForPanel(uint16_t port, std::chrono::milliseconds timeout) {
    PanelClient probe(port);
    return waitUntil(
        [&] {
            try {
                return probe.get("/").status == 200;
            } catch (const std::exception&) {
                return false;
            }
        },
        timeout);
}

bool runBrowserScript(const std::string& script, const std::string& env, const fs::path& log) {
    const std::string command =
        fmt::format("cd '{}' && {} node {} > '{}' 2>&1", ORVINEX_WEB_TESTS_DIR, env, script, log.string());
    const int status = std::system(command.c_str());
    std::ifstream in(log, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::printf("%s", s.str().c_str());
    return status == 0;
}

}  // namespace orvinex::test
