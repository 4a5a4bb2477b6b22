#pragma once
// The official-bot registry on a temporary folder and a virtual clock, pointed at a fake
// open platform, with its own logs.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/log.hpp"
#include "offi/offi_mgr.hpp"
#include "platform/clock.hpp"
#include "support/fake_open_platform.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orvinex::offi {

using namespace std::chrono_literals;

class OffiTest : public ::testing::Test {
protected:
    void SetUp() override { core::connectLogs(&mainLog, &offiLog); }
    void TearDown() override {
        stopMgr();
        core::disconnectLogs(&mainLog, &offiLog);
    }

    OffiOptions options() {
        OffiOptions o;
        o.clock = &clock;
        o.endpoints = [this] { return OffiEndpoints{qq.base(), qq.base(), "http", qq.base() + "/ip", "127.0.0.1"}; };
        o.backoffJitter = 0;
        return o;
    }
    OffiMgr& startMgr(OffiOptions o) {
        mgr = std::make_unique<OffiMgr>(dir.path(), std::move(o));
        mgr->Start();
        return *mgr;
    }
    OffiMgr& startMgr() { return startMgr(options()); }
    void stopMgr() {
        if (mgr) mgr->Stop();
        mgr.reset();
    }

    // Whether the official log has (or gets within the time) a line containing `text`.
    bool logHas(const std::string& text, std::chrono::milliseconds timeout = 5s) {
        return test::waitUntil([&] { return countLog(text) > 0; }, timeout);
    }
    int countLog(const std::string& text) {
        int n = 0;
        for (const auto& e : offiLog.Snapshot())
            if (e.text.find(text) != std::string::npos) ++n;
        return n;
    }
    std::string allLog() {
        std::string s;
        for (const auto& e : offiLog.Snapshot()) s += e.level + " " + e.text + "\n";
        return s;
    }
    // Waits until the registry's tasks are idle (work started by an advance has run).
    void settle() { ASSERT_TRUE(mgr->scope().waitIdle(5s)); }

    platform::VirtualClock clock;
    core::LogBuffer mainLog{800, clock};
    core::LogBuffer offiLog{800, clock};
    test::TempDir dir;
    test::FakeOpenPlatform qq;
    std::unique_ptr<OffiMgr> mgr;
};

}  // namespace orvinex::offi
