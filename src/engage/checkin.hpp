#pragma once
// Daily check-in: the check-in word, the answers in the three reply modes (with the
// group's templates), the member's own data, today's list, the owner's settings, the
// check-in card and the check-in values of the notice templates.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engage/context.hpp"
#include "group/registry.hpp"

namespace orvinex::engage {

using group::Engine;
using onebot::Event;

inline constexpr std::string_view kCheckinOkDefault =
    "昵称：[昵称]\nQQ：[QQ]\n========\n🎉签到成功！\n连续签到：[连续签到]天\n累计签到：[累计签到]天\n本群排名：[本群排名]名\n"
    "签到时间：[签到时间]\n今日已签：[今日已签]人";
inline constexpr std::string_view kCheckinFailDefault =
    "今天已经签过啦～\n你当前是本群第[本群排名]个签到\n连续签到：[连续签到] 天\n累计签到：[累计签到] 天";

// "09:05:33" → "9:05"; a blank time stands for `now` (HH:MM:SS); other text is kept.
std::string checkinTm(const std::string& stored, const std::string& now);
// The check-in variables ("[连续签到]" …) with their values.
std::vector<std::pair<std::string, std::string>> checkinVarValues(int64_t streak, int64_t total, int64_t rank,
                                                                  const std::string& shortTime, int64_t todayCount);

class Checkin final : public group::Feature {
public:
    Checkin(Engine& eng, EngageContext ctx);
    ~Checkin() override;
    std::string_view name() const override { return "签到系统"; }
    void wire(group::Registry& reg) override;
    void Stop() override;

    bool handleCheckinCmd(const group::CommandContext& c);
    void doCheckin(const Event& e, const core::GroupCfgPtr& gc);
    std::string checkinMenuFor(const core::GroupCfgPtr& gc) const;

private:
    void replyCheckinText(const Event& e, const CheckinResult& r);
    void replyCheckinTpl(const Event& e, const std::string& text, const std::string& mode);
    void replyCheckinRank(const Event& e);
    std::string checkinRankText(const Event& e, const std::vector<CheckinRec>& list);
    void setWord(const Event& e, std::string_view rest);
    bool ownData(const group::CommandContext& c);
    bool setTip(const group::CommandContext& c, std::string core::GroupCfg::*field, std::string_view label,
                std::string_view def, std::string_view rest);
    bool restoreTips(const group::CommandContext& c);
    std::string displayName(const Event& e) const;
    std::string nowTime() const;

    Engine& eng_;
    EngageContext ctx_;
    platform::TaskScope scope_;
};

}  // namespace orvinex::engage
