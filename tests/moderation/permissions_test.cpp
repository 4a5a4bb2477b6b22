#include "moderation/permissions.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include "base/strings.hpp"
#include "core/brand.hpp"
#include "support/engine_harness.hpp"

namespace orvinex::moderation {
namespace {

using core::GroupCfg;
using test::EngineHarness;
using test::kMaster;

constexpr int64_t kGroup = 100;
constexpr int64_t kOwner = 20001;
constexpr int64_t kAdmin = 20002;
constexpr int64_t kMember = 20003;

TEST(FmtDur, WholeUnitsWithLowerUnitsAlwaysWritten) {
    const std::pair<int64_t, std::string> cases[] = {
        {90061, "1天1小时1分1秒"}, {59, "59秒"}, {3600, "1小时0分0秒"}, {245, "4分5秒"}, {0, "0秒"}, {86400, "1天0小时0分0秒"}};
    for (const auto& [s, text] : cases) EXPECT_EQ(fmtDur(std::chrono::seconds(s)), text) << s;
}

TEST(Permissions, GroupPermissionCommands) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.expectReplies(kGroup, {
        {kAdmin, "admin", "开群权限", "权限不足：需要群主或全局主人身份"},
        {kOwner, "owner", "加权限@30003", "请先开启群权限（发送：开群权限）"},
        {kOwner, "owner", "开群权限",
         "已开启群权限\n默认权限：群主/管理员可使用基础指令\n群主可发送 加权限@x 授权普通成员"},
        {kOwner, "owner", "开群权限", "群权限当前已开"},
        {kOwner, "owner", "加权限123", "用法：加权限@x（@需要授权的成员）"},
        {kOwner, "owner", "加权限@30003", "已授权 30003 使用基础指令（当前授权 1 人）"},
        {kOwner, "owner", "加权限@30003", "该成员已在授权名单中"},
        {kOwner, "owner", "加权限@30004", "已授权 30004 使用基础指令（当前授权 2 人）"},
        {kMaster, "member", "删权限@30003", "已移除 30003 的授权（当前授权 1 人）"},
        {kOwner, "owner", "删权限@30003", "该成员不在授权名单中"},
        {30004, "member", "我的身份", "你的身份：授权成员"},
        {kMember, "member", "我的身份", "你的身份：普通成员"},
        {kOwner, "owner", "我的身份", "你的身份：群主"},
        {kAdmin, "admin", "我的身份", "你的身份：管理员"},
        {kMaster, "admin", "我的身份", "你的身份：全局主人"},
        {kOwner, "owner", "关群权限", "已关闭群权限（授权名单保留但暂不生效）"},
        {30004, "member", "我的身份", "你的身份：普通成员"},
        {kOwner, "owner", "刷新群权限", "请先开启群权限（发送：开群权限）"},
        {kOwner, "owner", "开群权限",
         "已开启群权限\n默认权限：群主/管理员可使用基础指令\n群主可发送 加权限@x 授权普通成员"},
        {kOwner, "owner", "刷新群权限", "已刷新群权限：清除自定义授权 1 个\n恢复默认：群主/管理员可使用基础指令"},
        {kOwner, "owner", "刷新群权限", "已刷新群权限：当前无自定义授权\n默认权限：群主/管理员可使用基础指令"},
        {kOwner, "owner", "清空权限", "已清空自定义授权 0 个（群主/管理员权限不受影响）"},
    });
    // Without "@" an ordinary member's text is not a command at all.
    h.say(kGroup, kMember, "加权限123");
    EXPECT_TRUE(h.noMoreSends());
}

TEST(MasterCommands, SwitchesNamesAndOtherTextsPassOn) {
    EngineHarness h;
    h.switchOn(kGroup);
    const std::pair<std::string, std::string> steps[] = {
        {"开菜单权限", "已开启菜单权限\n（普通成员调用菜单不再响应且无提示，管理员与授权成员不受影响）"},
        {"开菜单权限", "菜单权限当前已开"},
        {"开被邀同意", "已开启被邀同意\n（他人拉机器人进群将自动同意）"},
        {"开被邀同意", "被邀同意当前已开"},
        // The harness starts with it on (drain()'s sentinel is a friend request).
        {"关被加同意", "已关闭被加同意\n（好友申请需手动处理）"},
        {"关被加同意", "被加同意当前已关"},
        {"开被加同意", "已开启被加同意\n（他人申请加机器人好友将自动同意）"},
        {"设置群管名称一二三四五六七八九", "设置失败：名称过长（限 8 字以内）"},
        {"设置群管标题", "用法：设置群管标题xxx\n（子菜单标题将变为「xxx · 模块名」）\n当前标题：Lumeris"},
        {"设置群管名称一二三四五六七八",
         "✔ 群管名称已设置为「一二三四五六七八」\n指令与文案已全量同步（如「一二三四五六七八菜单」「一二三四五六七八时长」）\n旧称呼触发词已失效"},
        // The title's bound, just past it and at it.
        {"设置群管标题一二三四五六七八九十壹贰叁", "设置失败：标题过长（限 12 字以内）"},
        {"设置群管标题一二三四五六七八九十壹贰",
         "✔ 群管标题已设置为「一二三四五六七八九十壹贰」\n所有子菜单标题已同步为「一二三四五六七八九十壹贰 · 模块名」"},
        {"退群0", "用法：退群 群号（退出当前群请发送「退出本群」）"},
        {"退群abc", "用法：退群 群号（退出当前群请发送「退出本群」）"},
    };
    for (const auto& [command, reply] : steps) {
        h.say(kGroup, kMaster, command);
        EXPECT_EQ(h.nextReplyText(), reply) << command;
    }
    auto cfg = Json::parse(h.dir().read("config.json"));
    EXPECT_EQ(cfg["group_invite_agree"], true);
    EXPECT_EQ(cfg["bot_name"], "一二三四五六七八");
    EXPECT_TRUE(h.groups().find(kGroup)->menu_perm_on);
    // An admin cannot use them; a master's chat passes on.
    h.say(kGroup, kAdmin, "关被加同意", "admin");
    h.say(kGroup, kMaster, "你好");
    EXPECT_TRUE(h.noMoreSends());
    EXPECT_EQ(Json::parse(h.dir().read("config.json"))["friend_add_agree"], true);
}

TEST(MasterCommands, LeavingGroups) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.bot().actions().addCachedGroup(kGroup);
    h.bot().actions().addCachedGroup(555);
    h.say(kGroup, kMaster, "退群555");
    EXPECT_EQ(h.nextReplyText(), "收到，正在退出群 555…");
    auto leave = h.server().waitForCall("set_group_leave");
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->params["group_id"], 555);
    EXPECT_EQ(h.nextReplyText(), "已退出群 555");
    EXPECT_EQ(h.bot().actions().joinedGroups(), (std::vector<int64_t>{kGroup}));
    EXPECT_TRUE(h.logged("[指令] 主人指令退出群 555"));

    h.server().script("set_group_leave", test::Reply::failed(1200, "owner cannot leave"));
    h.say(kGroup, kMaster, "退群100");
    EXPECT_EQ(h.nextReplyText(), "收到，正在退出本群…");
    EXPECT_EQ(h.nextReplyText(), "退群 100 失败：retcode=1200 owner cannot leave");
    EXPECT_TRUE(h.waitLogged("[退群] 退出群 100 失败: retcode=1200 owner cannot leave"));
}

TEST(Status, EveryLineMeasured) {
    EngineHarness h;
    h.switchOn(kGroup);
    h.say(kGroup, kMember, "雾橙时长");
    std::string text = h.nextReplyText();
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    lines.push_back(text.substr(start));
    // In the owner's words: no internal names.
    ASSERT_EQ(lines.size(), 14u) << text;
    EXPECT_EQ(lines[0], "Lumeris · 雾橙状态");
    EXPECT_EQ(lines[3], "连接状态：已连接");
    EXPECT_EQ(lines[4], "管理群组：1 个");
    EXPECT_TRUE(lines[5].starts_with("待保存的群设置：")) << lines[5];
    EXPECT_EQ(lines[6], "收到消息：1 条");
    EXPECT_EQ(lines[10], "操作核实：已确认 0 项，未生效 0 项");
    EXPECT_TRUE(lines[11].starts_with("内存占用：") && lines[11].ends_with(" MB")) << lines[11];
    EXPECT_NE(lines[11], "内存占用：0.0 MB");
    ASSERT_TRUE(lines[12].starts_with("后台线程：") && lines[12].ends_with(" 个")) << lines[12];
    auto threads = parseInt64(lines[12].substr(std::string("后台线程：").size(),
                                               lines[12].size() - std::string("后台线程：").size() - std::string(" 个").size()));
    ASSERT_TRUE(threads);
    EXPECT_GE(*threads, 3);
    EXPECT_EQ(lines[13].size(), std::string("启动时间：2026-01-05 08:03:09").size());
}

// The resident memory of this process in MiB, as the system counts it.
double residentMb() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

TEST(Status, CountsRecalledMessagesAndShowsResidentMemory) {
    EngineHarness h;
    h.switchOn(kGroup);
    for (int i = 0; i < 3; ++i) h.say(kGroup, kMember, "闲聊");
    h.say(kGroup, kAdmin, "撤回@20003 2", "admin");
    ASSERT_TRUE(h.nextReplyText().starts_with("已撤回"));
    h.say(kGroup, kMember, "雾橙时长");
    const std::string text = h.nextReplyText();
    EXPECT_NE(text.find("\n撤回处理：2 次\n"), std::string::npos) << text;
    const auto at = text.find("内存占用：");
    ASSERT_NE(at, std::string::npos);
    const double shown = std::stod(text.substr(at + std::string("内存占用：").size()));
    const double resident = residentMb();
    EXPECT_NEAR(shown, resident, std::max(2.0, resident * 0.1)) << text;
}

}  // namespace
}  // namespace orvinex::moderation
