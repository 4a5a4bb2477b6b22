#include "group/registry.hpp"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "group/command_context.hpp"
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
    reg.observe(Stage::Buffer, "basic", [&](const GroupMessage&) { ++first; });
    reg.observe(Stage::Buffer, "other", [&](const GroupMessage&) { ++second; });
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
    ASSERT_EQ(reg.stages().size(), 1u);
    Unlinked u;
    const core::Config cfg;
    const GroupMessage m{u.event, u.event.message, nullptr, "", "", cfg, u.group, false};
    EXPECT_FALSE((*reg.stages()[0])(m));  // an observe stage lets the message go on
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    ASSERT_EQ(reg.routes().size(), 1u);
    EXPECT_FALSE((*reg.routes()[0])(u.context("x")));
}

TEST(Registry, StagesRunInTheDeclaredOrderUntilOneTakesTheMessage) {
    Registry reg;
    std::vector<std::string> seen;
    auto takes = [&](std::string name, bool take) {
        return [&seen, name = std::move(name), take](const GroupMessage&) {
            seen.push_back(name);
            return take;
        };
    };
    reg.stage(Stage::Keywords, "k", takes("keywords", true));
    reg.stage(Stage::Qa, "q", takes("qa", true));
    reg.observe(Stage::Speech, "s", [&](const GroupMessage&) { seen.push_back("speech"); });
    reg.stage(Stage::Target, "t", takes("target", false));
    ASSERT_TRUE(reg.freeze());
    Unlinked u;
    const core::Config cfg;
    const GroupMessage m{u.event, u.event.message, nullptr, "", "", cfg, u.group, false};
    for (const StageFn* stage : reg.stages())
        if ((*stage)(m)) break;
    EXPECT_EQ(seen, (std::vector<std::string>{"target", "speech", "qa"}));
}

TEST(Registry, AStageClaimedAsTheWrongKindAndAMenuTheTableDoesNotAnswerAreRefused) {
    Registry reg;
    reg.observe(Stage::Verification, "v", [](const GroupMessage&) {});
    reg.stage(Stage::Speech, "s", [](const GroupMessage&) { return true; });
    reg.menu("全局名单", "bw", [](const GroupCfgPtr&) { return std::string("x"); });
    reg.menu("签到系统", "checkin", [](const GroupCfgPtr&) { return std::string("menu"); });
    reg.menu("签到系统", "again", [](const GroupCfgPtr&) { return std::string("other"); });
    auto frozen = reg.freeze();
    ASSERT_FALSE(frozen);
    const std::string& why = frozen.error().message();
    EXPECT_NE(why.find("v 申请的 verifyHandleMsg 不是观察阶段"), std::string::npos) << why;
    EXPECT_NE(why.find("s 申请的 countSpeech 是观察阶段"), std::string::npos) << why;
    EXPECT_NE(why.find("bw 申请的菜单「全局名单」不由菜单表回答"), std::string::npos) << why;
    EXPECT_NE(why.find("菜单「签到系统」 已由 checkin 占用，again 不能再申请"), std::string::npos) << why;
    EXPECT_TRUE(reg.stages().empty());
    ASSERT_NE(reg.menuFor("签到系统"), nullptr);
    EXPECT_EQ((*reg.menuFor("签到系统"))(nullptr), "menu");
    EXPECT_EQ(reg.menuFor("词汇检测"), nullptr);
}

}  // namespace
}  // namespace orvinex::group
