#pragma once
// The group engine: what every feature works with — the link and its typed actions, the
// group store, the configuration, the feature registry, the engine's own tasks and timers,
// and everything the bot says in a group (brand words, the official relay, reply modes,
// self-recall).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/config.hpp"
#include "core/group_store.hpp"
#include "group/act.hpp"
#include "group/action_log.hpp"
#include "group/bot_parts.hpp"
#include "group/member_names.hpp"
#include "group/registry.hpp"
#include "group/reply_digest.hpp"
#include "group/self_roles.hpp"
#include "onebot/bot.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::group {

class Pacer;
class Confirmer;

class Engine final : public Actor {
public:
    Engine(onebot::Bot& link, core::GroupStore& groups, core::SharedConfig& cfg);
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    onebot::Bot& link() { return link_; }
    core::GroupStore& groups() { return groups_; }
    core::SharedConfig& config() { return cfg_; }
    const platform::Clock& clock() const { return link_.clock(); }
    // The narrow parts, for a feature that needs no more of the engine.
    BotParts parts() { return {*this, groups_, link_.clock()}; }
    Registry& registry() { return registry_; }
    // The engine's tasks and timers (self-recall, background work of the features).
    platform::TaskScope& scope() { return scope_; }
    // The record of the actions taken (in the account's database).
    ActionLog& actions() { return *actions_; }

    // Ends wiring and connects the registry's event routes (the pipeline's among them) to the
    // link. Reports wiring errors.
    Result<> freeze();
    // Cancels the engine's timers and waits for its tasks.
    void Stop();
    // At exit, before the link closes: the actions still queued go out within the shutdown
    // wait of the "pace" settings, or are logged as not done.
    void drainActions();
    // The scheduler every action and group send waits in.
    Pacer& pacer() { return *pacer_; }
    // The punishment replies of the detection rules, merged during a burst.
    ReplyDigest& replyDigest() { return *digest_; }

    // ---- what the bot does ----
    // Takes one action on a group or a member; `done` gets the peer's answer later, never on
    // the caller's thread. An action the bot's role in the group cannot carry out is refused
    // at once, in plain words, without a call. Otherwise the action waits in the pacer until
    // its budget allows it; what the peer answered "ok" is then confirmed (Confirmer). A
    // recall of a member's message that succeeded is counted and dropped from the
    // recent-message buffer; a kick that succeeded ends the member's join verification.
    void act(Act a, onebot::ApiDone done = {}) override;
    // The bot's own role in each group.
    SelfRoles& selfRoles() { return roles_; }
    // Asks the peer for the bot's role in a group (in a task of the engine).
    void learnSelfRole(int64_t group);
    // What became of the actions answered "ok" since start.
    Confirmer& confirmations() { return *confirm_; }

    // ---- what the bot says ----
    // Applies the brand words, offers the message to the official relay, else sends it
    // through OneBot. `done` gets the message id (or the error) later.
    void sendGroup(int64_t group, Message segments, std::function<void(Result<int64_t>)> done = {}) override;
    // The same, waiting for the id (for tasks, never the event worker).
    Result<int64_t> sendGroupWait(int64_t group, Message segments);
    // Sends, schedules the self-recall of what was sent, logs a failure as "tag failText 群 N: err".
    void sendRecalled(int64_t group, Message segments, std::string_view failTag, std::string_view failText);
    // Answers a command by the group's reply mode: text, quoted text or a card image.
    void reply(const Event& e, const std::string& text) override;
    bool linkUp() const override { return link_.link().online(); }
    void replyText(const Event& e, const std::string& text);
    void replyQuote(const Event& e, const std::string& text);
    void replyImage(const Event& e, const std::string& text);
    // Recalls one of the bot's own messages after the group's self-recall delay.
    void scheduleSelfRecall(int64_t group, int64_t messageId);

    // Whether a usable name of the member is known (stored name, else a live lookup).
    bool nickReady(int64_t group, int64_t user);
    // "小美（1000000004）" when the member's card or nickname is known (their recent messages,
    // the names the speech statistics keep, the group's member list), else the number alone.
    // Never waits for the peer.
    std::string memberLabel(int64_t group, int64_t user);
    // The member's card or nickname as far as it is known without waiting; "" when not.
    std::string knownName(int64_t group, int64_t user);
    // The names from the member lists of the groups the engine is on in.
    MemberNames& memberNames() { return *names_; }
    // Drops recalled messages from the recent-message buffer.
    void removeMids(int64_t group, const std::vector<int64_t>& ids);

    // The link's state as its notifications tell it; the moment it went from up to down is
    // kept (on the engine's clock) for the look at what happened meanwhile.
    void linkStateChanged(bool connected);
    // When the link last went down; nothing before it first did.
    std::optional<platform::TimePoint> lastDownAt() const;

    // Tells every master a text in a private message ("[雾橙] 账号 N " before it). A note
    // kept on failure is sent again after the next group message that goes out.
    void tellMasters(const std::string& text, bool keepOnFailure = false);

private:
    // Hands an action to the link (the pacer calls it when the budget allows): recorded,
    // then watched for its confirmation.
    void issue(const Act& a, onebot::ApiDone done);
    // The link's call of an action, nothing more.
    void callLink(const Act& a, onebot::ApiDone done);
    // Refuses an action before any call: recorded, logged, `done` told (in a task).
    void refuse(const Act& a, const std::string& why, onebot::ApiDone done);
    // Asks for the bot's role in every switched-on group (after each connect), waiting.
    void learnSelfRoles();
    // Asks for the bot's role in one group, waiting; true when the answer told it.
    bool askSelfRole(int64_t group);
    // What the engine itself reads of a notice before the features: confirmations, the
    // pacer's memory of members, the bot's own role.
    void seeNotice(const Event& e);
    // Sends the notes to masters that failed before (a send just went out).
    void retryMasterNotes();
    // Sends a group message now: brand words, the official relay, else OneBot.
    void sendNow(int64_t group, Message segments, std::function<void(Result<int64_t>)> done);
    // Every master is told in a private message that sends are paused.
    void tellMastersPaused(const std::string& error, int64_t minutes);
    // Offers the (branded) message to the official relay; true when the relay took it.
    bool relay(int64_t group, const Message& segments, std::function<void(Result<int64_t>)> done);

    onebot::Bot& link_;
    core::GroupStore& groups_;
    core::SharedConfig& cfg_;
    Registry registry_;
    platform::TaskScope scope_;
    std::unique_ptr<Pacer> pacer_;
    std::unique_ptr<ReplyDigest> digest_;
    std::unique_ptr<ActionLog> actions_;
    SelfRoles roles_;
    std::unique_ptr<Confirmer> confirm_;
    struct MasterNote {
        int64_t master;
        std::string text;
    };
    std::mutex notesMu_;
    std::vector<MasterNote> failedNotes_;
    std::atomic<bool> notesWaiting_{false};
    std::unique_ptr<MemberNames> names_;
    std::shared_ptr<platform::Loop> retention_;  // drops the record's entries past the retention
    std::atomic<bool> linkUp_{false};
    std::atomic<int64_t> downAtMs_{0};  // 0: never went down
};

}  // namespace orvinex::group
