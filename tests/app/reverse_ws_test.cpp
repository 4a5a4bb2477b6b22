#include "support/engine_harness.hpp"

#include <gtest/gtest.h>

namespace orvinex::test {
namespace {

// The implementation dials in; a master's command in a group gets its reply over that link,
// and after the implementation's connection drops and it dials again, the next one does too.
TEST(ReverseWebSocket, AGroupCommandIsAnsweredOverTheLinkThePeerDialledIn) {
    HarnessOptions o;
    o.dialIn = true;
    EngineHarness h(o);
    ASSERT_NE(h.listenPort(), 0);
    h.switchOn(100);
    h.say(100, kMaster, "开词汇检测");
    EXPECT_EQ(h.nextReplyText(), "已开启词汇检测");

    h.server().dropAll();
    ASSERT_TRUE(waitUntil([&] { return !h.bot().link().GetWsState().connected; }, std::chrono::seconds(5)));
    ASSERT_EQ(h.dialIn(), 101);
    ASSERT_TRUE(waitUntil([&] { return h.bot().link().GetWsState().connected; }, std::chrono::seconds(5)));
    h.say(100, kMaster, "关词汇检测");
    EXPECT_EQ(h.nextReplyText(), "已关闭词汇检测");
}

}  // namespace
}  // namespace orvinex::test
