#pragma once
// Group notices: what happens when members join, leave, are kicked or become admins — the
// four notice texts with their template variables, the join notice that waits for the new
// member's name, the leave/kick recall, the steps other features hang on these events —
// the bot's own joins and leaves, and the commands that switch and edit the notice texts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/group_store.hpp"
#include "group/engine.hpp"
#include "group/registry.hpp"
#include "moderation/msg_buffer.hpp"
#include "moderation/web_addresses.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::moderation {

using core::GroupCfg;
using core::GroupCfgPtr;
using group::Engine;
using onebot::Event;
using onebot::Message;

// One of the four notices: its name in commands and replies, its switch and its text.
struct NoticeKind {
    std::string_view name;   // "进群提示"
    std::string_view stem;   // "进群", as in "同步进群默认提示"
    bool GroupCfg::*on;
    std::string GroupCfg::*text;
    std::string_view defaultText;  // used while the stored text is blank; never stored
};
extern const NoticeKind kJoinNotice, kLeaveNotice, kKickNotice, kPromoteNotice;

// The group's text of a notice, or its default while the stored text is blank.
std::string noticeText(const GroupCfg& g, const NoticeKind& kind);

// Every "[换行]" and every backslash followed by "n" becomes a line break.
std::string normTpl(std::string_view tpl);

// The text commands of the notices ("开进群提示", "设置退群提示…", "同步被踢默认提示" …),
// for the owner and masters; false when the text is none of them.
bool handleNoticeCmd(const group::CommandContext& c);
// Sets a template field from the rest of a command, or, with a blank rest, shows the
// current template (or `def` marked as default). Checks requireOwner itself; other
// features' templates use it too.
void setNoticeText(Engine& eng, const Event& e, const GroupCfgPtr& gc, std::string GroupCfg::*field,
                   std::string_view name, std::string_view def, std::string_view rest);
// Clears a notice's text, so that the default applies again.
void syncNoticeText(Engine& eng, const Event& e, const NoticeKind& kind);

struct NoticeOptions {
    // A join notice for a member whose name is not known yet waits these pauses, looking
    // for the name after each, and is sent after the last in any case.
    std::vector<std::chrono::milliseconds> joinWaits{std::chrono::seconds(2), std::chrono::seconds(5),
                                                   std::chrono::seconds(10)};
};

// The notice handler and the notice commands. Its waits are timers of its own scope;
// Stop cancels them and waits for its tasks. Other features' steps on membership events are
// the registry's notice hooks.
class Notices final : public group::Feature {
public:
    Notices(Engine& eng, std::shared_ptr<MsgBuf> buf, NoticeOptions options = {});
    ~Notices() override;
    Notices(const Notices&) = delete;
    Notices& operator=(const Notices&) = delete;

    std::string_view name() const override { return "提示系统"; }
    void wire(group::Registry& reg) override;
    void Stop() override;

    // Every "notice" event.
    void onGroupNotice(const Event& e);
    // The template's segments for a member: texts between the variables, each variable
    // as its segment.
    Message renderNotice(int64_t group, const std::string& tpl, int64_t member);
    // Renders and sends to the group (not through the reply modes); a blank template sends nothing.
    void sendNotice(int64_t group, const std::string& tpl, int64_t member);
    // Sends at once when the member's name is known, else waits for it in a task.
    void sendJoinNotice(int64_t group, const std::string& tpl, int64_t member);

private:
    // The notices by their type.
    void onJoin(const Event& e, const GroupCfgPtr& gc);
    void onLeave(const Event& e, const GroupCfgPtr& gc);
    void onAdmin(const Event& e, const GroupCfgPtr& gc);
    void onBan(const Event& e, const GroupCfgPtr& gc);
    // The bot's own join or departure.
    void ownMembership(const Event& e);
    void joinNoticeWait(int64_t group, std::string tpl, int64_t member, std::size_t i);
    std::string nickname(int64_t group, int64_t member);
    const group::NoticeHooks& hooks() { return eng_.registry().notices; }
    // Counts a join of a burst; false when its notice is held for the merged one.
    bool joinAlone(int64_t group, int64_t member);
    void sendMergedJoins(int64_t group, uint64_t generation);

    // The joins of a group's burst: when the 4th comes within 10 seconds of the 1st, the
    // notices from the 4th on are held and merged into one, 10 seconds after the last join.
    struct JoinBurst {
        platform::TimePoint first{};
        int64_t count = 0;
        std::vector<int64_t> held;
        uint64_t generation = 0;
    };
    std::mutex burstMu_;
    std::map<int64_t, JoinBurst> bursts_;

    Engine& eng_;
    std::shared_ptr<MsgBuf> buf_;
    NoticeOptions opts_;
    platform::TaskScope scope_;
};

}  // namespace orvinex::moderation
