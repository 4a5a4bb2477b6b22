#include "group/menus.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <vector>

namespace orvinex::group {

namespace {

struct ModuleMenu {
    std::string_view name;
    std::vector<std::string_view> lines;  // an empty line is an empty row of the menu
    // The pipeline answers the menu's word, unless its feature's command handler does
    // (in the order of the command routes).
    bool byHandler = false;
};

const std::vector<ModuleMenu>& moduleTable() {
    static const std::vector<ModuleMenu> table = {
        {"词汇检测",
         {"开词汇检测", "关词汇检测", "开检测提示", "关检测提示", "加载默认词汇", "加模糊词xx", "加精准词xx",
          "查所有词", "删模糊词xx", "删精准词xx", "一键清空", "", "开词汇处罚", "关词汇处罚",
          "设置词汇处罚仅撤回", "设置词汇处罚撤回禁言", "设置词汇处罚撤回踢出", "设置处罚禁言x", "",
          "查看词汇配置", "", "开/关拼音匹配", "加拼音词xx", "删拼音词xx", "查拼音词"}},
        {"发言统计", {"开/关发言统计", "自身发言", "发言日榜", "发言月榜", "发言年榜", "昨日发言"}},
        {"黑白名单",
         {"加/删黑@x", "加/删白@x", "查本群黑", "查本群白", "清空黑白", "开/关黑名单踢出", "开/关黑名单提示",
          "全局名单"}},
        {"全局名单", {"加/删全局黑@xx", "加/删全局白@xx", "查全局黑", "查全局白", "清空全局黑白"}, true},
        {"权限配置", {"开/关群权限", "刷新群权限", "我的身份", "删权限@x", "加权限@x", "清空权限"}},
        {"提示系统",
         {"开/关进群提示", "开/关退群提示", "开/关被踢提示", "开/关上管提示", "设置进群提示xx", "设置退群提示xx",
          "设置被踢提示xx", "设置上管提示xx", "同步zz默认提示"}},
        {"变量列表",
         {"[群名]", "[群号]", "[时间]", "[群人数]", "[艾特]", "[头像]", "[昵称]", "[QQ]", "[换行]", "[连续签到]",
          "[累计签到]", "[本群排名]", "[签到时间]", "[今日已签]"}},
        {"撤回系统",
         {"开/关撤回提示", "开/关卡片撤回", "开/关链接撤回", "开/关号码撤回", "开/关合并撤回", "开/关二维码撤回",
          "设置号码位数x", "设置撤回禁言xx", "设置撤回操作xx", "", "操作支持：撤回 / 撤回禁言 / 撤回踢出", "",
          "开/关广告图撤回", "加广告图（回复图片）", "查广告图", "删广告图+序号", "开/关图片识别", "开/关转发内容检测"}},
        {"基础指令",
         {"踢@x", "踢黑@x", "撤回@x 条数", "撤以上a", "开/关退群撤回", "开/关被踢撤回", "开/关踢出拒加", "禁言@x 时间", "解禁@x",
          "全体禁言", "全体解禁", "", "设置宵禁 23:00-07:00", "删宵禁+序号", "开/关宵禁", "查宵禁", "",
          "查潜水 30天", "清理潜水 30天"}},
        {"回复模式", {"切换文本回复", "切换引用回复", "切换图片回复"}},
        {"邀请统计", {"开/关邀请统计", "我的邀请", "查邀请@x", "清空邀请@x", "邀请排行"}},
        {"签到系统",
         {"签到", "我的签到数据", "查看签到排名", "清空本群签到", "设置签到词xx", "设置签到成功提示xx",
          "设置签到失败提示xx", "恢复签到默认提示"}},
        {"定时系统",
         {"开/关定时任务", "开/关循环任务", "查定时任务列表", "查循环任务列表", "查定时任务+序号", "查循环任务+序号",
          "删定时任务+序号", "删循环任务+序号", "添加定时任务 小时 分钟 内容", "添加循环任务 间隔 内容"}},
        {"入群验证",
         {"跳验证+QQ", "开/关入群验证码", "设置数字验证码", "设置混合验证码", "设置算法验证码", "开/关人数控制",
          "设置人数上限x", "验证错误次数x", "验证超时时间x", "开/关验证成功提示", "开/关验证超时提示", "开/关验证撤回"}},
        {"名片系统",
         {"全员披马甲", "全员披马甲排序", "开/关改名提示", "开/关名片检测", "开/关进群改名", "开/关发言改名",
          "开/关禁止改名", "锁定@XX+内容", "取消锁定@XX/账号", "改名@XX+内容", "设置名片马甲+内容",
          "添加检测名片#违禁词", "删除检测名片#违禁词", "设置检测禁言#分钟", "设置检测执行#类型",
          "『类型:踢出、禁言』", "查看/清空名片违禁词"}},
        {"召唤系统",
         {"开/关召唤系统", "召唤群主[可加内容]", "艾特全体[可加内容]", "逐个艾特[可加内容]", "召唤管理[可加内容]",
          "召唤成员[可加内容]", "添加召唤成员@x", "删除召唤成员@x", "查看/清空召唤成员"}},
        {"问答系统",
         {"开/关问答", "加模糊问 问 答", "加精准问 问 答", "查模糊问题", "查精准问题", "清空问题", "清空模糊问题",
          "清空精准问题", "删问题x", "问答间隔x"}},
        {"针对系统",
         {"开/关针对", "开/关针对提示", "针对禁言x", "针对禁言@x", "针对撤回@x", "删除针对@x", "清空针对名单",
          "查针对名单"}},
        {"点歌系统", {"开/关本群点歌", "点歌xx", "选歌xx", "查看歌词xx", "设置点歌冷却xx"}},
        {"主人专享",
         {"开/关雾橙", "开/关菜单权限", "自身撤回xx", "退群群号", "退出本群", "开/关被邀同意", "开/关被加同意",
          "设置群管标题", "设置群管名称", "更新程序"}},
        {"整点报时", {"开/关整点报时", "切换报时文字", "切换报时图片", "测试报时"}},
        {"入群审核",
         {"开/关入群询问", "开/关入群黑名审核", "开/关入群等级审核", "设置入群审核等级+等级", "设置入群拒绝理由+内容",
          "设置入群同意/拒绝/忽略", "设置入群答案 任一/全部 关键词", "清空入群答案", "", "同意/拒绝+编号 审核入群申请",
          "（群主/管理员可用，超1天未处理自动销毁）"}},
        {"阶梯处罚",
         {"开/关阶梯处罚", "设置阶梯处罚 警告 禁言10分钟 踢出", "设置违规有效期x天", "查违规@x", "清违规@x", "",
          "处罚可用：警告 / 禁言时长 / 踢出 / 踢出拉黑"}},
        {"刷屏检测", {"开/关刷屏检测", "", "默认：10秒内超过8条、1分钟内4条相似、5人发相同内容"}},
        {"新人沙盒", {"开/关新人沙盒", "放行@x", "", "默认：入群24小时内且发言满5条前不能发链接/图片"}},
        {"官机接入",
         {"开/关接入", "查在线官机", "切换官机文字", "切换官机ark", "切换官方MD", "设置图片+链接",
          "设置图比例600*100", "设置图片跳过", "设置图片转卡", "清除图片", "", "绑定官机 / 绑定官机+AppID",
          "解绑官机", "（绑定后本群消息由官机代发）"}},
        {"防炸群",
         {"开/关防炸群", "设置防炸群 入群数 违规数 分钟", "解除防护", "",
          "1分钟内入群或违规达到设定数时，自动开启全员禁言", "并要求新成员完成入群验证，到时自动解除"}},
        {"操作记录",
         {"查操作记录", "查操作记录@x", "撤销操作N", "", "（群主/管理员可用，N 为记录中的编号）",
          "可撤销：禁言、全体禁言、改名片、加入名单"}},
    };
    return table;
}

std::string join(std::string_view header, const std::vector<std::string_view>& lines) {
    std::string out(header);
    out += "\n-";
    for (auto line : lines) {
        out += '\n';
        out += line;
    }
    return out;
}

struct BuiltMenu {
    std::string text;
    bool byHandler;
};

const std::map<std::string, BuiltMenu, std::less<>>& builtMenus() {
    static const auto menus = [] {
        std::map<std::string, BuiltMenu, std::less<>> m;
        for (const auto& mod : moduleTable())
            m.emplace(std::string(mod.name),
                      BuiltMenu{join("Lumeris · " + std::string(mod.name), mod.lines), mod.byHandler});
        return m;
    }();
    return menus;
}

// The main menu's words.
constexpr std::string_view kMainWords[] = {"雾橙菜单", "菜单", "帮助"};
// Words that are not menus but fall under the menu permission as well.
constexpr std::string_view kAlsoGuarded[] = {"雾橙时长"};

const BuiltMenu* findMenu(std::string_view word) {
    const auto& menus = builtMenus();
    auto it = menus.find(word);
    return it == menus.end() ? nullptr : &it->second;
}

}  // namespace

const std::string& mainMenu() {
    static const std::string menu = join(
        "雾橙来啦！", {"词汇检测 发言统计", "黑白名单 权限配置", "提示系统 变量列表", "撤回系统 雾橙时长",
                        "基础指令 回复模式", "邀请统计 签到系统", "定时系统 入群验证", "名片系统 召唤系统",
                        "问答系统 针对系统", "点歌系统 主人专享", "整点报时 全局名单", "入群审核 官机接入",
                        "阶梯处罚 刷屏检测", "新人沙盒 防炸群", "操作记录"});
    return menu;
}

bool isMainMenuWord(std::string_view text) {
    return std::find(std::begin(kMainWords), std::end(kMainWords), text) != std::end(kMainWords);
}

const std::string* moduleMenu(std::string_view word) {
    const BuiltMenu* menu = findMenu(word);
    return menu ? &menu->text : nullptr;
}

bool pipelineAnswers(std::string_view word) {
    const BuiltMenu* menu = findMenu(word);
    return menu && !menu->byHandler;
}

bool isMenuWord(std::string_view text) {
    return isMainMenuWord(text) || findMenu(text) ||
           std::find(std::begin(kAlsoGuarded), std::end(kAlsoGuarded), text) != std::end(kAlsoGuarded);
}

}  // namespace orvinex::group
