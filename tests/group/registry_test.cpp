#include "group/registry.hpp"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "group/engine.hpp"
#include "onebot/bot.hpp"
#include "support/temp_dir.hpp"

namespace orvinex::group {
namespace {

using namespace std::chrono_literals;

Handler consumes(std::string word, std::vector<std::string>& seen, std::string name) {
    return [word = std::move(word), &seen, name = std::move(name)](const CommandContext& c) {
        seen.push_back(name);
        return c.text == word;
    };
}

// An engine that never connects: what a handler's context refers to.
struct Unlinked {
    test::TempDir dir;
    core::SharedConfig cfg{dir / "config.json"};
    core::GroupStore store{dir / "群数据", 1h};
    onebot::Bot bot{cfg, store};
    Engine eng{bot, store, cfg};
    Event event;
    GroupCfgPtr group;

    CommandContext context(std::string_view text) { return CommandContext{event, group, text, eng}; }
};

TEST(Registry, RoutesRunInTheFixedOrderWhateverTheOrderOfClaims) {
    Registry reg;
    std::vector<std::string> seen;
    reg.route(Route::Basic, "basic", consumes("踢", seen, "basic"));
    reg.route(Route::Stats, "stats", consumes("发言排行", seen, "stats"));
    reg.route(Route::Recall, "recall", consumes("开链接撤回", seen, "recall"));
    ASSERT_TRUE(reg.freeze());
    ASSERT_EQ(reg.routes().size(), 3u);
    Unlinked u;
    for (const Handler* h : reg.routes())
        if ((*h)(u.context("踢"))) break;
    EXPECT_EQ(seen, (std::vector<std::string>{"stats", "recall", "basic"}));
    EXPECT_EQ(routeName(Route::Basic), "handleBasicCmd");
}

TEST(Registry, ASecondClaimAndAClaimAfterFreezingAreRefusedAndReported) {
    Registry reg;
    int first = 0, second = 0;
    reg.claim(reg.steps.bufferPush, "basic", [&](const Event&) { ++first; });
    reg.claim(reg.steps.bufferPush, "other", [&](const Event&) { ++second; });
    reg.route(Route::Perm, "perm", [](const CommandContext&) { return false; });
    reg.route(Route::Perm, "again", [](const CommandContext&) { return true; });
    auto frozen = reg.freeze();
    ASSERT_FALSE(frozen);
    EXPECT_NE(frozen.error().message().find("bufferPush 已由 basic 占用，other 不能再申请"), std::string::npos)
        << frozen.error().message();
    EXPECT_NE(frozen.error().message().find("handlePermCmd 已由 perm 占用，again 不能再申请"), std::string::npos);

    reg.claim(reg.services.removeMids, "late", [](int64_t, const std::vector<int64_t>&) {});
    EXPECT_FALSE(reg.services.removeMids);  // the late claim changed nothing
    auto again = reg.freeze();
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find("late 在接线结束后申请 removeMids"), std::string::npos);

    // The first claim stands.
    reg.steps.bufferPush(Event{});
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(reg.steps.bufferPush.owner(), "basic");
    ASSERT_EQ(reg.routes().size(), 1u);
    Unlinked u;
    EXPECT_FALSE((*reg.routes()[0])(u.context("x")));
}

}  // namespace
}  // namespace orvinex::group
