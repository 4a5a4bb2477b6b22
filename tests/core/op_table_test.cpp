#include "core/op_table.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/log.hpp"
#include "platform/clock.hpp"

namespace orvinex::core {
namespace {

OpTable table() {
    return OpTable({
        {"Boom", {}, [](const OpArgs&, Caller) -> Result<OrderedJson> { throw std::runtime_error("kaputt"); }},
        {"Fine", {ArgKind::Text}, [](const OpArgs& a, Caller) -> Result<OrderedJson> { return OrderedJson(a.text(0)); }},
        {"Who", {}, [](const OpArgs&, Caller c) -> Result<OrderedJson> { return c == Caller::Panel ? "panel" : "window"; }},
        {"Kinds",
         {ArgKind::Text, ArgKind::Integer, ArgKind::Boolean, ArgKind::Object},
         [](const OpArgs& a, Caller) -> Result<OrderedJson> {
             return OrderedJson{a.text(0), a.integer(1), a.boolean(2), a.object(3).size()};
         }},
    });
}

TEST(OpTable, AFaultInsideAnOperationIsAnsweredAndLogged) {
    platform::VirtualClock clock;
    LogBuffer log(800, clock), offi(800, clock);
    connectLogs(&log, &offi);
    OpTable t = table();
    auto r = t.callMessage(R"({"name":"Boom","args":[]})", Caller::Window);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "操作失败，详情见运行日志");
    ASSERT_EQ(log.Snapshot().size(), 1u);
    EXPECT_EQ(log.Snapshot()[0].text, "[异常] Boom: kaputt");
    // A missing argument list counts as none.
    EXPECT_FALSE(t.callMessage(R"({"name":"Fine"})", Caller::Window));
    EXPECT_EQ(*t.callMessage(R"({"name":"Fine","args":["<b>x</b>"]})", Caller::Window), "<b>x</b>");
    EXPECT_EQ(*t.call("Who", Json(nullptr), Caller::Panel), "panel");
    EXPECT_EQ(*t.call("Who", Json::array(), Caller::Window), "window");
    disconnectLogs(&log, &offi);
}

TEST(OpTable, ArgumentsOfTheWrongKindNeverReachTheHandler) {
    OpTable t = table();
    struct Case {
        Json args;
        bool accepted;
    };
    const std::vector<Case> cases{
        {Json::array({"a", 1, true, Json::object()}), true},
        {Json::array({"a", -9223372036854775807LL, false, Json{{"k", 1}}}), true},
        {Json::array({"a", 1.5, true, Json::object()}), false},
        {Json::array({"a", "1", true, Json::object()}), false},
        {Json::array({"a", 1, 1, Json::object()}), false},
        {Json::array({"a", 1, true, Json::array()}), false},
        {Json::array({1, 1, true, Json::object()}), false},
        {Json::array({"a", 1, true}), false},
        {Json::array({"a", 1, true, Json::object(), 5}), false},
        {Json::object(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t.accepts("Kinds", c.args), c.accepted) << c.args.dump();
        auto r = t.call("Kinds", c.args, Caller::Window);
        EXPECT_EQ(r.has_value(), c.accepted) << c.args.dump();
        if (!c.accepted) {
            EXPECT_EQ(r.error().message(), "参数错误");
        }
    }
    EXPECT_EQ(t.call("Nope", Json::array(), Caller::Window).error().message(), "未知操作: Nope");
    EXPECT_FALSE(t.has("Nope"));
    EXPECT_EQ(t.names(), (std::vector<std::string>{"Boom", "Fine", "Kinds", "Who"}));
}

}  // namespace
}  // namespace orvinex::core
