#include "group/registry.hpp"

#include <gtest/gtest.h>

namespace orvinex::group {
namespace {

Handler consumes(std::string word, std::vector<std::string>& seen, std::string name) {
    return [word = std::move(word), &seen, name = std::move(name)](const Event&, const GroupCfgPtr&,
                                                                    std::string_view text) {
        seen.push_back(name);
        return text == word;
    };
}

TEST(Registry, RoutesRunInTheFixedOrderWhateverTheOrderOfClaims) {
    Registry reg;
    std::vector<std::string> seen;
    reg.route(Route::Basic, "basic", consumes("踢", seen, "basic"));
    reg.route(Route::Stats, "stats", consumes("发言排行", seen, "stats"));
    reg.route(Route::Recall, "recall", consumes("开链接撤回", seen, "recall"));
    ASSERT_TRUE(reg.freeze());
    ASSERT_EQ(reg.routes().size(), 3u);
    for (const Handler* h : reg.routes())
        if ((*h)(Event{}, nullptr, "踢")) break;
    EXPECT_EQ(seen, (std::vector<std::string>{"stats", "recall", "basic"}));
    EXPECT_EQ(routeName(Route::Basic), "handleBasicCmd");
}

TEST(Registry, ASecondClaimAndAClaimAfterFreezingAreRefusedAndReported) {
    Registry reg;
    int first = 0, second = 0;
    reg.claim(reg.steps.bufferPush, "basic", [&](const Event&) { ++first; });
    reg.claim(reg.steps.bufferPush, "other", [&](const Event&) { ++second; });
    reg.route(Route::Perm, "perm", [](const Event&, const GroupCfgPtr&, std::string_view) { return false; });
    reg.route(Route::Perm, "again", [](const Event&, const GroupCfgPtr&, std::string_view) { return true; });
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
    EXPECT_FALSE((*reg.routes()[0])(Event{}, nullptr, "x"));
}

}  // namespace
}  // namespace orvinex::group
