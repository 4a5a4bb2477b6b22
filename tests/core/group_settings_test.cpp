#include "core/group_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "core/group_store.hpp"
#include "support/temp_dir.hpp"

namespace orvinex::core {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

std::vector<std::string> keysOf(const OrderedJson& j) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
}

TEST(GroupSettings, EachKeyOfTheRecordIsDeclaredOnceInFileOrder) {
    GroupCfg full;
    full.reply_mode = "text";  // the one key left out of the file while empty
    std::vector<std::string> declared;
    std::set<std::string_view> seen;
    for (const Setting* s : groupSettings()) {
        declared.emplace_back(s->key);
        EXPECT_TRUE(seen.insert(s->key).second) << s->key;
        EXPECT_EQ(findSetting(s->key), s);
        EXPECT_FALSE(s->label.empty()) << s->key;
        EXPECT_NE(s->label, s->key) << "a label is the user's word, not the key";
    }
    EXPECT_EQ(keysOf(toJson(full)), declared);
    EXPECT_EQ(findSetting("no_such_key"), nullptr);
    EXPECT_EQ(settingOf(&GroupCfg::member_limit).key, "member_limit");
    EXPECT_EQ(settingOf(&GroupCfg::checkin_word).key, "checkin_word");
    EXPECT_FALSE(writableGroupKey("offi_app_id"));
    EXPECT_TRUE(writableGroupKey("raid_joins"));
}

// Every bounded number: the bound is taken, one past it is refused (the record unchanged) or,
// where the declaration says so, stored as the bound; the number a group starts with is
// within the bounds, but for a limit that is "not set" until set.
TEST(GroupSettings, EveryNumberAtItsBoundsAndJustPastThem) {
    std::size_t bounded = 0;
    for (const Setting* s : groupSettings()) {
        if (!s->ints) continue;
        ++bounded;
        const std::string key(s->key);
        const Ints& r = *s->ints;
        auto patched = [&](int64_t v) -> Result<int64_t> {
            GroupCfg g;
            if (auto ok = applyPatch(g, Json{{key, v}}); !ok) return std::unexpected(ok.error());
            return s->toJson(g).get<int64_t>();
        };
        EXPECT_EQ(patched(r.lo).value_or(-42), r.lo) << key;
        if (r.lo > kMin) {
            auto below = patched(r.lo - 1);
            ASSERT_FALSE(below) << key;
            EXPECT_FALSE(below.error().message().empty());
        }
        if (r.hi < kMax) {
            EXPECT_EQ(patched(r.hi).value_or(-42), r.hi) << key;
            auto above = patched(r.hi + 1);
            if (r.above == Above::Clamp) EXPECT_EQ(above.value_or(-42), r.hi) << key;
            else EXPECT_FALSE(above) << key;
        }
        const int64_t initial = s->toJson(GroupCfg{}).get<int64_t>();
        if (key != "member_limit") EXPECT_TRUE(initial >= r.lo && initial <= r.hi) << key;
        // A file edited by hand: a reader acts within the bounds.
        EXPECT_EQ(s->effective(r.lo), r.lo);
        if (r.lo > kMin) EXPECT_EQ(s->effective(r.lo - 1), initial) << key;
        if (r.hi < kMax) EXPECT_EQ(s->effective(r.hi + 1), r.hi) << key;
    }
    EXPECT_GE(bounded, 15u);
}

TEST(GroupSettings, TheAntiRaidNumbersAndTheMemberLimitAreRefusedAsTheChatRefusesThem) {
    const std::string raidUsage(settingOf(&GroupCfg::raid_joins).chat->usage);
    struct Case {
        Json patch;
        std::string refusal;
    };
    const Case cases[] = {
        {Json{{"raid_joins", 0}}, raidUsage},
        {Json{{"raid_minutes", -5}}, raidUsage},
        {Json{{"raid_minutes", 9000000000000}}, raidUsage},
        {Json{{"raid_hits", 18446744073709551615u}}, raidUsage},
        {Json{{"member_limit", 0}}, "用法：设置人数上限200"},
        {Json{{"member_limit", 3001}}, "人数上限需为 1-3000"},
        {Json{{"verify_max_err", 11}}, "错误次数需为 1-10"},
        {Json{{"checkin_word", "设置签到打卡"}}, "签到词不能以「设置签到」开头或与「恢复签到默认提示」重名\n（会挡住签到系统的设置指令）"},
        {Json{{"checkin_word", "一二三四五六七八九十十"}}, "签到词最长10个字，请重新设置"},
        {Json{{"card_check_act", "警告"}}, "执行类型仅支持：禁言、踢出"},
    };
    for (const auto& c : cases) {
        GroupCfg g;
        auto r = applyPatch(g, c.patch);
        ASSERT_FALSE(r) << c.patch.dump();
        EXPECT_EQ(r.error().message(), c.refusal) << c.patch.dump();
    }
}

TEST(GroupSettings, ListEditsWorkOnTheTypedListsByIdentity) {
    GroupCfg g;
    g.fuzzy = {"广告", "加群"};
    g.precise = {"代刷"};
    g.target_list = std::vector<TargetEntry>{{11, "mute"}, {12, "recall"}};
    g.loop_tasks = {{600, "喝水", 1767225600}};
    g.card_locks = {{-3, "文件里的坏项"}};  // entries already kept are not checked again
    ASSERT_TRUE(applyPatch(g, Json::parse(R"({
        "fuzzy": {"remove": ["广告"], "add": ["代刷", "新词", "新词", "加群"]},
        "target_list": {"remove": [11, {"user_id": 12, "act": "recall"}], "add": [{"user_id": 13, "act": "mute"}]},
        "loop_tasks": {"remove": [{"interval": 600, "text": "喝水", "next": 0}]},
        "card_locks": {"add": [{"qq": 21, "card": "锁定"}]},
        "qa_fuzzy": {"add": [{"q": "问", "a": "答"}]}
    })")));
    EXPECT_EQ(g.fuzzy, (std::vector<std::string>{"加群", "新词"})) << "a word of the other list is not added";
    EXPECT_EQ(*g.target_list, (std::vector<TargetEntry>{{13, "mute"}}));
    EXPECT_TRUE(g.loop_tasks.empty()) << "a looping task is named by its interval and text";
    EXPECT_EQ(g.card_locks.size(), 2u);
    ASSERT_TRUE(g.qa_fuzzy);
    EXPECT_EQ(g.qa_fuzzy->size(), 1u);

    // Many added at once go through a set, with the same outcome.
    Json many = Json::array();
    for (int i = 0; i < 20; ++i) many.push_back(i % 2 ? "加群" : "词" + std::to_string(i / 2));
    ASSERT_TRUE(applyPatch(g, Json{{"precise", {{"add", many}}}}));
    EXPECT_EQ(g.precise.size(), 11u);

    struct Case {
        Json patch;
        std::string refusal;
    };
    const Case bad[] = {
        {Json{{"fuzzy", {"甲", "甲"}}}, "设置项「模糊词」「甲」重复"},
        {Json{{"blacklist", {5, 5}}}, "设置项「黑名单」QQ号 5 重复"},
        {Json{{"blacklist", {{"add", {0}}}}}, "设置项「黑名单」QQ号 0 无效"},
        {Json{{"qa_precise", {{"add", {{{"q", "问"}, {"a", " "}}}}}}}, "设置项「精准问答」问题和回答都不能为空"},
        {Json{{"loop_tasks", {{{"interval", 9}, {"text", "x"}}}}}, "设置项「循环任务列表」的间隔太短，最小 10 秒"},
        {Json{{"target_list", {{{"user_id", 5}, {"act", "kick"}}}}}, "设置项「针对名单」的处置只能是 mute（禁言）、recall（撤回）"},
        {Json{{"whitelist", {{"add", {nullptr}}}}}, "设置项「白名单」含有空项"},
        {Json{{"curfew_periods", {"25:00-07:00"}}}, "设置项「宵禁时段」「25:00-07:00」格式应如 23:00-07:00 或 周一至周五 23:30-06:30"},
        {Json{{"curfew_periods", {"1:00-2:00", "3:00-4:00", "5:00-6:00", "7:00-8:00", "9:00-10:00"}}},
         "设置项「宵禁时段」最多 4 项（收到 5 项）"},
        {Json{{"ad_images", {"0123456789ABCDEF"}}}, "设置项「广告图」「0123456789ABCDEF」应为16位十六进制数"},
    };
    for (const auto& c : bad) {
        GroupCfg h;
        auto r = applyPatch(h, c.patch);
        ASSERT_FALSE(r) << c.patch.dump();
        EXPECT_EQ(r.error().message(), c.refusal);
    }
    // Timed tasks may repeat; the lists that may be absent take null.
    GroupCfg h;
    ASSERT_TRUE(applyPatch(h, Json::parse(R"({"sched_tasks": [{"hour": 8, "minute": 0, "text": "早"},
                                                              {"hour": 8, "minute": 0, "text": "早"}],
                                             "target_list": null})")));
    EXPECT_EQ(h.sched_tasks.size(), 2u);
    EXPECT_FALSE(h.target_list);
}

TEST(GroupSettings, ACopyHandsOnTheSettingsAndChecksThemAsAPatch) {
    GroupCfg from;
    from.fuzzy = {"刷屏"};
    from.raid_joins = 50;
    GroupCfg to;
    to.member_limit = 200;
    const std::vector<std::string> keys{"fuzzy", "raid_joins", "member_limit"};
    ASSERT_TRUE(copySettings(from, to, keys));
    EXPECT_EQ(to.fuzzy, from.fuzzy);
    EXPECT_EQ(to.raid_joins, 50);
    EXPECT_EQ(to.member_limit, 0) << "a limit never set is copied as not set";

    from.raid_joins = 0;  // a file edited by hand
    auto r = copySettings(from, to, keys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), settingOf(&GroupCfg::raid_joins).chat->usage);
    const std::vector<std::string> legacy{"offi_app_id"};
    EXPECT_FALSE(copySettings(from, to, legacy));
}

TEST(GroupSettings, ARefusedChangeOfTheStoreLeavesNothingBehind) {
    test::TempDir tmp;
    GroupStore store(tmp.path());
    ASSERT_TRUE(store.load());
    auto refused = store.commitChecked(5, [](GroupCfg& g) { return applyPatch(g, Json{{"raid_joins", 0}}); });
    EXPECT_FALSE(refused);
    EXPECT_EQ(store.find(5), nullptr);
    EXPECT_FALSE(fs::exists(tmp.path() / "5.json"));
    auto saved = store.commitChecked(5, [](GroupCfg& g) { return applyPatch(g, Json{{"raid_joins", 30}, {"detect_on", true}}); });
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)->raid_joins, 30);
    EXPECT_TRUE(fs::exists(tmp.path() / "5.json"));
}

// ---------------------------------------------------------------------------------------
// No bound of a key is written outside its declaration: no line of the program that names
// a bounded key (or the chat word that sets it) holds one of its bounds as a number, and no
// line holds a key's "lo-hi" range as text.

std::vector<std::string> numbersIn(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    for (std::size_t i = 0; i <= line.size(); ++i) {
        const char c = i < line.size() ? line[i] : ' ';
        if (c >= '0' && c <= '9') cur += c;
        else if (c == '\'' && !cur.empty() && i + 1 < line.size() && line[i + 1] >= '0' && line[i + 1] <= '9') continue;
        else if (!cur.empty()) {
            out.push_back(cur);
            cur.clear();
        }
    }
    return out;
}

bool namesIdentifier(const std::string& line, std::string_view id) {
    for (std::size_t at = line.find(id); at != std::string::npos; at = line.find(id, at + 1)) {
        auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
        const bool before = at > 0 && word(line[at - 1]);
        const bool after = at + id.size() < line.size() && word(line[at + id.size()]);
        if (!before && !after) return true;
    }
    return false;
}

TEST(GroupSettings, NoKeysBoundsAreWrittenOutsideItsDeclaration) {
    const fs::path src = fs::path(ORVINEX_SHIPPED_DATA_DIR).parent_path() / "src";
    ASSERT_TRUE(fs::is_directory(src)) << src;
    std::vector<std::string> faults;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const fs::path& p = entry.path();
        if (!entry.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".hpp")) continue;
        if (p.parent_path().filename() == "core" && p.stem() == "group_settings") continue;  // the declarations
        ++files;
        std::ifstream in(p);
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            for (const Setting* s : groupSettings()) {
                if (!s->ints) continue;
                const int64_t bounds[] = {s->ints->lo, s->ints->hi};
                const bool named = namesIdentifier(line, s->key) ||
                                   (s->chat && !s->chat->word.empty() && line.find(s->chat->word) != std::string::npos);
                const std::string range = fmt::format("{}-{}", s->ints->lo, s->ints->hi);
                for (const auto& num : numbersIn(line)) {
                    for (int64_t b : bounds)
                        if (named && b != 0 && b != 1 && b != kMin && b != kMax && num == std::to_string(b))
                            faults.push_back(fmt::format("{}:{}: {} holds {}", p.filename().string(), n, s->key, b));
                }
                for (auto at = line.find(range); at != std::string::npos; at = line.find(range, at + 1)) {
                    const bool digitBefore = at > 0 && std::isdigit(static_cast<unsigned char>(line[at - 1]));
                    const std::size_t end = at + range.size();
                    const bool digitAfter = end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]));
                    if (!digitBefore && !digitAfter)
                        faults.push_back(fmt::format("{}:{}: the range of {} ({})", p.filename().string(), n, s->key, range));
                }
            }
        }
    }
    EXPECT_GT(files, 100u);
    EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "\n"));
}

}  // namespace
}  // namespace orvinex::core
