#pragma once
// The three counter stores: messages per member per day, month and year (StatsStore),
// members invited by each member (InviteStore), and daily check-ins with totals and
// streaks (CheckinStore). Files: "<group>_统计.json", "<group>_邀请.json", "<group>_签到.json".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engage/counter_store.hpp"

namespace orvinex::engage {

struct StatItem {
    int64_t UID = 0;
    int64_t Count = 0;
    bool operator==(const StatItem&) const = default;
};

struct CheckinRec {
    int64_t UID = 0;
    std::string Time;
    bool operator==(const CheckinRec&) const = default;
};

enum class Dimension { Daily, Monthly, Yearly };

using CountMap = std::map<std::string, int64_t>;  // QQ number → count

struct StatsData {
    std::map<std::string, CountMap> daily;    // at most 40 days
    std::map<std::string, CountMap> monthly;  // at most 15 months
    std::map<std::string, CountMap> yearly;
    std::map<std::string, std::string> nick;
};

struct InviteData {
    CountMap count;
    std::map<std::string, std::string> nick;
};

struct CheckinUser {
    int64_t total = 0;
    int64_t streak = 0;
    std::string last;
};

struct CheckinData {
    std::map<std::string, CheckinUser> users;
    std::string day;
    std::vector<std::string> order;
    std::map<std::string, std::string> times;
};

inline constexpr std::size_t kDailyKeep = 40;
inline constexpr std::size_t kMonthlyKeep = 15;

class StatsStore final : public CounterStore {
public:
    explicit StatsStore(fs::path dir, CounterStoreOptions options = {});
    // Counts one message of the member now.
    void Add(int64_t group, int64_t user, const std::string& nick);
    // The stored name, or "未知".
    std::string nickOf(int64_t group, int64_t user);
    // The newest day the member's speech was counted, as days since 1970-01-01 (the last day
    // of the newest month when the daily counts no longer hold it); nothing when never.
    std::optional<int64_t> lastDay(int64_t group, int64_t user);
    int64_t userCount(int64_t group, Dimension dim, const std::string& key, int64_t user);
    // Count descending, then QQ number ascending; the first n.
    std::vector<StatItem> topN(int64_t group, Dimension dim, const std::string& key, std::size_t n);

private:
    bool has(const std::string& key) const override { return data_.contains(key); }
    void createEmpty(const std::string& key) override { data_[key]; }
    Result<> decode(const std::string& key, const Json& j) override;
    std::string encode(const std::string& key) const override;
    void dropAll() override { data_.clear(); }
    StatsData& group(int64_t g);

    std::map<std::string, StatsData> data_;
};

class InviteStore final : public CounterStore {
public:
    explicit InviteStore(fs::path dir, CounterStoreOptions options = {});
    void Add(int64_t group, int64_t inviter);
    // Stores the name; the group is dirty only when it changed.
    void setNick(int64_t group, int64_t user, const std::string& nick);
    std::string nickCached(int64_t group, int64_t user);
    int64_t countOf(int64_t group, int64_t user);
    // The count before; above 0 the count and the name are removed.
    int64_t clear(int64_t group, int64_t user);
    std::vector<StatItem> topN(int64_t group, std::size_t n);

private:
    bool has(const std::string& key) const override { return data_.contains(key); }
    void createEmpty(const std::string& key) override { data_[key]; }
    Result<> decode(const std::string& key, const Json& j) override;
    std::string encode(const std::string& key) const override;
    void dropAll() override { data_.clear(); }
    InviteData& group(int64_t g);

    std::map<std::string, InviteData> data_;
};

struct CheckinResult {
    bool already = false;
    int64_t rank = 0;
    int64_t total = 0;
    int64_t streak = 0;
    std::string time;  // HH:MM:SS
    int64_t todayCount = 0;
};

struct CheckinInfo {
    int64_t total = 0;
    int64_t streak = 0;
    std::string last;
    bool signedToday = false;
    int64_t rank = 0;
    int64_t todayCount = 0;
    std::string time;
};

class CheckinStore final : public CounterStore {
public:
    explicit CheckinStore(fs::path dir, CounterStoreOptions options = {});
    CheckinResult checkin(int64_t group, int64_t user);
    CheckinInfo info(int64_t group, int64_t user);
    std::vector<CheckinRec> todayList(int64_t group);
    // The number of members before clearing.
    int64_t clear(int64_t group);

private:
    bool has(const std::string& key) const override { return data_.contains(key); }
    void createEmpty(const std::string& key) override { data_[key]; }
    Result<> decode(const std::string& key, const Json& j) override;
    std::string encode(const std::string& key) const override;
    void dropAll() override { data_.clear(); }
    // Loads the group and starts a new day's order when the date has changed.
    CheckinData& rolled(int64_t g, const std::string& today);

    std::map<std::string, CheckinData> data_;
};

}  // namespace orvinex::engage
