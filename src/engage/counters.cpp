#include "engage/counters.hpp"

#include <algorithm>
#include <chrono>

#include "base/strings.hpp"
#include "engage/calendar.hpp"

namespace orvinex::engage {

namespace {

// ---- decoding helpers: absent or null keeps the default, a wrong type is an error ----

Result<> readCounts(const Json& j, CountMap& out) {
    if (j.is_null()) return {};
    if (!j.is_object()) return fail("计数应为对象");
    for (const auto& [k, v] : j.items()) {
        if (!v.is_number_integer()) return fail("计数 {} 不是整数", k);
        out[k] = v.get<int64_t>();
    }
    return {};
}

Result<> readNested(const Json& j, std::map<std::string, CountMap>& out) {
    if (j.is_null()) return {};
    if (!j.is_object()) return fail("日期表应为对象");
    for (const auto& [k, v] : j.items())
        if (auto r = readCounts(v, out[k]); !r) return r;
    return {};
}

Result<> readStrings(const Json& j, std::map<std::string, std::string>& out) {
    if (j.is_null()) return {};
    if (!j.is_object()) return fail("名称表应为对象");
    for (const auto& [k, v] : j.items()) {
        if (!v.is_string()) return fail("名称 {} 不是文本", k);
        out[k] = v.get<std::string>();
    }
    return {};
}

const Json& field(const Json& j, const char* name) {
    static const Json null;
    auto it = j.find(name);
    return it == j.end() ? null : *it;
}

OrderedJson counts(const CountMap& m) {
    OrderedJson o = OrderedJson::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
}

OrderedJson nested(const std::map<std::string, CountMap>& m) {
    OrderedJson o = OrderedJson::object();
    for (const auto& [k, v] : m) o[k] = counts(v);
    return o;
}

OrderedJson strings(const std::map<std::string, std::string>& m) {
    OrderedJson o = OrderedJson::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
}

// Drops the smallest keys until at most `keep` are left.
void prune(std::map<std::string, CountMap>& m, std::size_t keep) {
    while (m.size() > keep) m.erase(m.begin());
}

std::vector<StatItem> ranked(const CountMap& m, std::size_t n, bool positiveOnly) {
    std::vector<StatItem> out;
    for (const auto& [k, v] : m) {
        if (positiveOnly && v <= 0) continue;
        if (auto uid = parseInt64(k)) out.push_back({*uid, v});
    }
    std::sort(out.begin(), out.end(), [](const StatItem& a, const StatItem& b) {
        return a.Count != b.Count ? a.Count > b.Count : a.UID < b.UID;
    });
    if (out.size() > n) out.resize(n);
    return out;
}

}  // namespace

// ---- StatsStore ----

StatsStore::StatsStore(fs::path dir, CounterStoreOptions options)
    : CounterStore("发言统计写入", "[统计]", "_统计.json", std::move(dir), options) {}

Result<> StatsStore::decode(const std::string& key, const Json& j) {
    if (!j.is_object()) return fail("统计文件应为对象");
    StatsData d;
    if (auto r = readNested(field(j, "daily"), d.daily); !r) return r;
    if (auto r = readNested(field(j, "monthly"), d.monthly); !r) return r;
    if (auto r = readNested(field(j, "yearly"), d.yearly); !r) return r;
    if (auto r = readStrings(field(j, "nick"), d.nick); !r) return r;
    data_[key] = std::move(d);
    return {};
}

std::string StatsStore::encode(const std::string& key) const {
    const StatsData& d = data_.at(key);
    OrderedJson o;
    o["daily"] = nested(d.daily);
    o["monthly"] = nested(d.monthly);
    o["yearly"] = nested(d.yearly);
    o["nick"] = strings(d.nick);
    return o.dump(2);
}

StatsData& StatsStore::group(int64_t g) {
    const std::string key = std::to_string(g);
    ensure(key);
    return data_[key];
}

void StatsStore::Add(int64_t g, int64_t user, const std::string& nick) {
    const std::tm now = localNow();
    const std::string day = dayKey(now), month = monthKey(now), year = yearKey(now), uid = std::to_string(user);
    std::lock_guard lock(mu_);
    StatsData& d = group(g);
    ++d.daily[day][uid];
    ++d.monthly[month][uid];
    ++d.yearly[year][uid];
    if (!nick.empty()) d.nick[uid] = nick;
    prune(d.daily, kDailyKeep);
    prune(d.monthly, kMonthlyKeep);
    markDirty(std::to_string(g));
}

std::string StatsStore::nickOf(int64_t g, int64_t user) {
    std::lock_guard lock(mu_);
    const StatsData& d = group(g);
    auto it = d.nick.find(std::to_string(user));
    return it == d.nick.end() || it->second.empty() ? std::string("未知") : it->second;
}

namespace {
// Days since 1970-01-01 of "YYYY-MM-DD", or of the last day of "YYYY-MM".
std::optional<int64_t> dayNumber(const std::string& key) {
    auto y = parseInt64(std::string_view(key).substr(0, 4));
    auto m = key.size() >= 7 ? parseInt64(std::string_view(key).substr(5, 2)) : std::nullopt;
    if (!y || !m) return std::nullopt;
    using namespace std::chrono;
    const year_month ym{year(static_cast<int>(*y)), month(static_cast<unsigned>(*m))};
    year_month_day ymd = ym / last;
    if (key.size() == 10) {
        auto d = parseInt64(std::string_view(key).substr(8, 2));
        if (!d) return std::nullopt;
        ymd = ym / day(static_cast<unsigned>(*d));
    }
    if (!ymd.ok()) return std::nullopt;
    return sys_days(ymd).time_since_epoch().count();
}

// The newest key of the counts that holds the member.
std::optional<int64_t> newestHolding(const std::map<std::string, CountMap>& counts, const std::string& uid) {
    for (auto it = counts.rbegin(); it != counts.rend(); ++it)
        if (auto c = it->second.find(uid); c != it->second.end() && c->second > 0) return dayNumber(it->first);
    return std::nullopt;
}
}  // namespace

std::optional<int64_t> StatsStore::lastDay(int64_t g, int64_t user) {
    const std::string uid = std::to_string(user);
    std::lock_guard lock(mu_);
    const StatsData& d = group(g);
    if (auto day = newestHolding(d.daily, uid)) return day;
    return newestHolding(d.monthly, uid);
}

namespace {
const std::map<std::string, CountMap>& dimension(const StatsData& d, Dimension dim) {
    switch (dim) {
        case Dimension::Daily: return d.daily;
        case Dimension::Monthly: return d.monthly;
        default: return d.yearly;
    }
}
}  // namespace

int64_t StatsStore::userCount(int64_t g, Dimension dim, const std::string& key, int64_t user) {
    std::lock_guard lock(mu_);
    const auto& m = dimension(group(g), dim);
    auto it = m.find(key);
    if (it == m.end()) return 0;
    auto u = it->second.find(std::to_string(user));
    return u == it->second.end() ? 0 : u->second;
}

std::vector<StatItem> StatsStore::topN(int64_t g, Dimension dim, const std::string& key, std::size_t n) {
    std::lock_guard lock(mu_);
    const auto& m = dimension(group(g), dim);
    auto it = m.find(key);
    if (it == m.end()) return {};
    return ranked(it->second, n, false);
}

// ---- InviteStore ----

InviteStore::InviteStore(fs::path dir, CounterStoreOptions options)
    : CounterStore("邀请统计写入", "[邀请]", "_邀请.json", std::move(dir), options) {}

Result<> InviteStore::decode(const std::string& key, const Json& j) {
    if (!j.is_object()) return fail("邀请文件应为对象");
    InviteData d;
    if (auto r = readCounts(field(j, "count"), d.count); !r) return r;
    if (auto r = readStrings(field(j, "nick"), d.nick); !r) return r;
    data_[key] = std::move(d);
    return {};
}

std::string InviteStore::encode(const std::string& key) const {
    const InviteData& d = data_.at(key);
    OrderedJson o;
    o["count"] = counts(d.count);
    o["nick"] = strings(d.nick);
    return o.dump(2);
}

InviteData& InviteStore::group(int64_t g) {
    const std::string key = std::to_string(g);
    ensure(key);
    return data_[key];
}

void InviteStore::Add(int64_t g, int64_t inviter) {
    std::lock_guard lock(mu_);
    ++group(g).count[std::to_string(inviter)];
    markDirty(std::to_string(g));
}

void InviteStore::setNick(int64_t g, int64_t user, const std::string& nick) {
    std::lock_guard lock(mu_);
    std::string& stored = group(g).nick[std::to_string(user)];
    if (stored == nick) return;
    stored = nick;
    markDirty(std::to_string(g));
}

std::string InviteStore::nickCached(int64_t g, int64_t user) {
    std::lock_guard lock(mu_);
    const InviteData& d = group(g);
    auto it = d.nick.find(std::to_string(user));
    return it == d.nick.end() ? std::string() : it->second;
}

int64_t InviteStore::countOf(int64_t g, int64_t user) {
    std::lock_guard lock(mu_);
    const InviteData& d = group(g);
    auto it = d.count.find(std::to_string(user));
    return it == d.count.end() ? 0 : it->second;
}

int64_t InviteStore::clear(int64_t g, int64_t user) {
    std::lock_guard lock(mu_);
    InviteData& d = group(g);
    const std::string uid = std::to_string(user);
    auto it = d.count.find(uid);
    const int64_t before = it == d.count.end() ? 0 : it->second;
    if (before > 0) {
        d.count.erase(uid);
        d.nick.erase(uid);
        markDirty(std::to_string(g));
    }
    return before;
}

std::vector<StatItem> InviteStore::topN(int64_t g, std::size_t n) {
    std::lock_guard lock(mu_);
    return ranked(group(g).count, n, true);
}

// ---- CheckinStore ----

CheckinStore::CheckinStore(fs::path dir, CounterStoreOptions options)
    : CounterStore("签到写入", "[签到]", "_签到.json", std::move(dir), options) {}

Result<> CheckinStore::decode(const std::string& key, const Json& j) {
    if (!j.is_object()) return fail("签到文件应为对象");
    CheckinData d;
    const Json& users = field(j, "users");
    if (!users.is_null()) {
        if (!users.is_object()) return fail("users 应为对象");
        for (const auto& [uid, u] : users.items()) {
            if (!u.is_object()) return fail("签到记录 {} 不是对象", uid);
            CheckinUser cu;
            const Json &total = field(u, "total"), &streak = field(u, "streak"), &last = field(u, "last");
            if (!total.is_null() && !total.is_number_integer()) return fail("total 不是整数");
            if (!streak.is_null() && !streak.is_number_integer()) return fail("streak 不是整数");
            if (!last.is_null() && !last.is_string()) return fail("last 不是文本");
            if (!total.is_null()) cu.total = total.get<int64_t>();
            if (!streak.is_null()) cu.streak = streak.get<int64_t>();
            if (!last.is_null()) cu.last = last.get<std::string>();
            d.users[uid] = std::move(cu);
        }
    }
    const Json& day = field(j, "day");
    if (!day.is_null()) {
        if (!day.is_string()) return fail("day 不是文本");
        d.day = day.get<std::string>();
    }
    const Json& order = field(j, "order");
    if (!order.is_null()) {
        if (!order.is_array()) return fail("order 不是数组");
        for (const auto& v : order) {
            if (!v.is_string()) return fail("order 的成员不是文本");
            d.order.push_back(v.get<std::string>());
        }
    }
    if (auto r = readStrings(field(j, "times"), d.times); !r) return r;
    data_[key] = std::move(d);
    return {};
}

std::string CheckinStore::encode(const std::string& key) const {
    const CheckinData& d = data_.at(key);
    OrderedJson users = OrderedJson::object();
    for (const auto& [uid, u] : d.users) {
        OrderedJson o;
        o["total"] = u.total;
        o["streak"] = u.streak;
        o["last"] = u.last;
        users[uid] = std::move(o);
    }
    OrderedJson o;
    o["users"] = std::move(users);
    o["day"] = d.day;
    o["order"] = OrderedJson::array();
    for (const auto& uid : d.order) o["order"].push_back(uid);
    o["times"] = strings(d.times);
    return o.dump(2);
}

CheckinData& CheckinStore::rolled(int64_t g, const std::string& today) {
    const std::string key = std::to_string(g);
    ensure(key);
    CheckinData& d = data_[key];
    if (d.day != today) {
        d.day = today;
        d.order.clear();
        d.times.clear();
        markDirty(key);
    }
    return d;
}

CheckinResult CheckinStore::checkin(int64_t g, int64_t user) {
    const std::tm now = localNow();
    const std::string today = dayKey(now), yesterday = dayKeyBefore(now, 1), uid = std::to_string(user);
    std::lock_guard lock(mu_);
    CheckinData& d = rolled(g, today);
    if (auto it = std::find(d.order.begin(), d.order.end(), uid); it != d.order.end()) {
        CheckinResult r;
        r.already = true;
        r.rank = (it - d.order.begin()) + 1;
        if (auto u = d.users.find(uid); u != d.users.end()) {
            r.total = u->second.total;
            r.streak = u->second.streak;
        }
        if (auto t = d.times.find(uid); t != d.times.end()) r.time = t->second;
        r.todayCount = static_cast<int64_t>(d.order.size());
        return r;
    }
    CheckinUser& u = d.users[uid];
    u.streak = u.last == yesterday ? u.streak + 1 : 1;
    u.last = today;
    ++u.total;
    d.order.push_back(uid);
    const std::string time = timeKey(now);
    d.times[uid] = time;
    markDirty(std::to_string(g));
    const auto count = static_cast<int64_t>(d.order.size());
    return CheckinResult{false, count, u.total, u.streak, time, count};
}

CheckinInfo CheckinStore::info(int64_t g, int64_t user) {
    const std::string today = dayKey(localNow()), uid = std::to_string(user);
    std::lock_guard lock(mu_);
    CheckinData& d = rolled(g, today);
    CheckinInfo i;
    if (auto u = d.users.find(uid); u != d.users.end()) {
        i.total = u->second.total;
        i.streak = u->second.streak;
        i.last = u->second.last;
    }
    i.todayCount = static_cast<int64_t>(d.order.size());
    if (auto it = std::find(d.order.begin(), d.order.end(), uid); it != d.order.end()) {
        i.signedToday = true;
        i.rank = (it - d.order.begin()) + 1;
        if (auto t = d.times.find(uid); t != d.times.end()) i.time = t->second;
    }
    return i;
}

std::vector<CheckinRec> CheckinStore::todayList(int64_t g) {
    const std::string today = dayKey(localNow());
    std::lock_guard lock(mu_);
    CheckinData& d = rolled(g, today);
    std::vector<CheckinRec> out;
    for (const auto& uid : d.order) {
        auto id = parseInt64(uid);
        if (!id) continue;
        auto t = d.times.find(uid);
        out.push_back({*id, t == d.times.end() ? std::string() : t->second});
    }
    return out;
}

int64_t CheckinStore::clear(int64_t g) {
    std::lock_guard lock(mu_);
    const std::string key = std::to_string(g);
    ensure(key);
    CheckinData& d = data_[key];
    const auto before = static_cast<int64_t>(d.users.size());
    d = CheckinData{};
    markDirty(key);
    return before;
}

}  // namespace orvinex::engage
