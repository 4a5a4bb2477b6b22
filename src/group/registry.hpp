#pragma once
// The feature registry: where features plug into the pipeline. A feature claims its stages
// of the message path and its command route (by enum, so a misspelt one cannot compile),
// notice hooks and the services it offers other features. Each slot can be claimed once; the registry is
// frozen before the link connects, and a claim after that, or a second claim, is an error
// reported by freeze().

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/group_store.hpp"
#include "group/ladder.hpp"
#include "group/stages.hpp"
#include "onebot/event.hpp"
#include "platform/clock.hpp"

namespace orvinex::group {

using core::GroupCfg;
using core::GroupCfgPtr;
using onebot::Event;
using onebot::Message;

struct CommandContext;

// A command handler: consumed or not. It checks its caller's rights itself.
using Handler = std::function<bool(const CommandContext& c)>;

class Registry;

// One pluggable function, empty until a feature claims it.
template <typename Sig>
class Slot {
public:
    explicit Slot(std::string_view name) : name_(name) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    explicit operator bool() const { return static_cast<bool>(fn_); }
    template <typename... A>
    decltype(auto) operator()(A&&... args) const {
        return fn_(std::forward<A>(args)...);
    }
    const std::function<Sig>& fn() const { return fn_; }
    std::string_view name() const { return name_; }
    const std::string& owner() const { return owner_; }

private:
    friend class Registry;
    std::string_view name_;
    std::string owner_;
    std::function<Sig> fn_;
};

// What the pipeline's own stages hand to a feature.
struct StageHooks {
    // A message of a black-listed member (not on the global white list), which the
    // `Blacklisted` stage stops.
    Slot<void(const Event&, const GroupCfgPtr&)> handleBlacklisted{"handleBlacklisted"};
};

// A feature's text of a module menu for a group, in place of the menus table's.
using MenuFn = std::function<std::string(const GroupCfgPtr& group)>;

// Steps of other features started by membership events.
struct NoticeHooks {
    // Any departure: drop the member's open join verification.
    Slot<void(int64_t group, int64_t member)> dropVerification{"dropVerification"};
    // A join with verification on: start the challenge (runs on the event worker).
    Slot<void(const Event& e, const GroupCfgPtr& gc)> startVerification{"startVerification"};
    // A join with renaming on: start renaming the member's card.
    Slot<void(const Event& e, const GroupCfgPtr& gc)> renameOnJoin{"renameOnJoin"};
    // An invited join: count the invite for the inviter.
    Slot<void(int64_t group, int64_t inviter, int64_t member)> countInvite{"countInvite"};
    // A join in a switched-on group, offered to the anti-raid mode; true while the group is
    // under protection (the newcomer then gets the join verification even when it is off).
    Slot<bool(const Event& e, const GroupCfgPtr& gc)> raidJoin{"raidJoin"};
    // Whether a group is under the anti-raid protection now.
    Slot<bool(int64_t group)> raidGuarded{"raidGuarded"};
    // A member joined a group with join verification while the link was up: the member list
    // kept for the catch-up after an outage takes them in.
    Slot<void(int64_t group, int64_t member)> memberJoined{"memberJoined"};
    // A member joined a group with the newcomer sandbox on (the join notice, or the
    // catch-up after an outage with the time the peer gives).
    Slot<void(int64_t group, int64_t member, platform::TimePoint joined)> sandboxJoin{"sandboxJoin"};
    // Values of the check-in variables ("[连续签到]" …) for a member.
    Slot<std::vector<std::pair<std::string, std::string>>(int64_t group, int64_t member)> checkinVars{"checkinVars"};
    // A whole-group mute set or lifted ("group_ban" of user 0): the curfew keeps track of who did it.
    Slot<void(const Event& e)> wholeBan{"wholeBan"};
};

// What one feature offers the engine and the others.
struct Services {
    // Every group message (the pipeline).
    Slot<void(const Event&)> onMessage{"onGroupMessage"};
    // Every "notice" event (the notice handler).
    Slot<void(const Event&)> onNotice{"onGroupNotice"};
    // A join request in a group that is switched on (runs in a task of its own).
    Slot<void(const Event&)> joinAudit{"auditJoin"};
    // Every group message, before the pipeline (official-bot learning).
    Slot<void(const Event&)> learn{"onebotLearn"};
    // Offers a message to the official-bot relay. True: the relay took it and later either
    // calls `done` (sent) or hands the segments it could not send to `viaOneBot`, which sends
    // them through OneBot and calls `done` itself. False: the caller sends through OneBot.
    Slot<bool(int64_t group, const Message& segments, std::function<void(Result<int64_t>)> done,
              std::function<void(Message)> viaOneBot)>
        offiTrySend{"offiTrySend"};
    // Renders the reply card (JPEG bytes).
    Slot<Result<std::string>(const std::string& text, int64_t selfID)> renderReplyImage{"renderReplyImage"};
    // A notice template's segments for a member (the general template variables).
    Slot<Message(int64_t group, const std::string& tpl, int64_t member)> renderNotice{"renderNotice"};
    // The template setter of the notices: sets a template field from the rest of a command,
    // or shows the current template (or the default) when the rest is blank.
    Slot<void(const Event& e, const GroupCfgPtr& gc, std::string GroupCfg::*field, std::string_view name,
              std::string_view def, std::string_view rest)>
        setNoticeText{"setNoticeText"};
    // A member's name as the speech statistics know it; "未知" when unknown.
    Slot<std::string(int64_t group, int64_t user)> storedMemberName{"storedMemberName"};
    // A member's card or nickname as their newest buffered message showed it; "" when unknown.
    Slot<std::string(int64_t group, int64_t user)> recentMemberName{"recentMemberName"};
    // Removes recalled message ids from the recent-message buffer.
    Slot<void(int64_t group, const std::vector<int64_t>& ids)> removeMids{"removeMids"};
    // One message broke a detection rule (keyword or recall detection), counted by the
    // anti-raid mode.
    Slot<void(int64_t group)> countViolation{"countViolation"};
    // One punished violation of a member (a word, a recall rule, a card rule, a flood, a
    // sandbox breach) counted by the strike ledger; `reason` is shown by "查违规".
    Slot<StrikeNote(int64_t group, int64_t member, const std::string& reason)> addStrike{"addStrike"};
    // An action on record that punished a strike was undone: the strike goes.
    Slot<void(int64_t group, int64_t member, int64_t strike)> dropStrike{"dropStrike"};
    // Undoes the clearing of a member's strikes recorded as entry `n`; how many came back.
    Slot<int64_t(int64_t group, int64_t member, int64_t n)> restoreStrikes{"restoreStrikes"};
    // Drops every open join verification of a group.
    Slot<void(int64_t group)> dropVerifications{"dropVerifications"};
    // A connection to OneBot came up (work that waited for the link retries).
    Slot<void()> linkUp{"linkUp"};
    // The same moment, for the look at what happened while the link was down (after linkUp).
    Slot<void()> catchUp{"catchUp"};
    // The same moment, for the schedules that put a group where they say (after catchUp).
    Slot<void()> resumeCurfews{"resumeCurfews"};
    // The newest local day (days since 1970-01-01) on which the speech statistics counted the
    // member; nothing when they never did.
    Slot<std::optional<int64_t>(int64_t group, int64_t user)> lastSpokeDay{"lastSpokeDay"};
    // Starts the self-update, reporting into the event's group.
    Slot<void(const Event&)> selfUpdate{"selfUpdate"};
};

class Registry {
public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    StageHooks steps;
    NoticeHooks notices;
    Services services;

    // Claims a slot for a feature.
    template <typename Sig, typename F>
    void claim(Slot<Sig>& slot, std::string_view feature, F&& fn) {
        if (!admit(slot.name(), slot.owner(), feature)) return;
        slot.owner_ = std::string(feature);
        slot.fn_ = std::function<Sig>(std::forward<F>(fn));
    }
    // Claims a command route.
    void route(Route r, std::string_view feature, Handler handler);
    // Claims a filter, command or detect stage of the message path (stages.hpp).
    void stage(Stage s, std::string_view feature, StageFn fn);
    // Claims an observe stage.
    void observe(Stage s, std::string_view feature, ObserveFn fn);
    // Claims the text of a module menu the pipeline answers (a word of the menus table).
    void menu(std::string_view word, std::string_view feature, MenuFn fn);

    // Ends wiring: later claims are refused. Reports every refused claim so far.
    Result<> freeze();
    bool frozen() const { return frozen_; }

    // The filled routes, in order.
    const std::vector<const Handler*>& routes() const { return chain_; }
    // The claimed stages, in order.
    const std::vector<const StageFn*>& stages() const { return stageChain_; }
    // A feature's text of a module menu; null when none claimed it.
    const MenuFn* menuFor(std::string_view word) const;

private:
    bool admit(std::string_view slot, const std::string& owner, std::string_view feature);

    struct RouteSlot {
        std::string owner;
        Handler handler;
    };
    struct StageSlot {
        std::string owner;
        StageFn fn;
    };
    struct MenuSlot {
        std::string word, owner;
        MenuFn fn;
    };
    // Claims a stage after checking its kind.
    void claimStage(Stage s, std::string_view feature, bool observes, StageFn fn);

    std::array<RouteSlot, static_cast<std::size_t>(Route::Count)> routes_{};
    std::vector<const Handler*> chain_;
    std::array<StageSlot, static_cast<std::size_t>(Stage::Count)> stages_{};
    std::vector<const StageFn*> stageChain_;
    std::vector<MenuSlot> menus_;
    std::vector<std::string> errors_;
    bool frozen_ = false;
};

// A feature: one object that wires itself into the registry and has a life of its own.
class Feature {
public:
    virtual ~Feature() = default;
    virtual std::string_view name() const = 0;
    virtual void wire(Registry& registry) = 0;
    virtual void Start() {}
    // Ends the feature's loops and tasks (idempotent).
    virtual void Stop() {}
    // The active account changed: what the feature keeps in the account folder is read
    // again from the new one (the link is down meanwhile).
    virtual void accountSwitched() {}
};

}  // namespace orvinex::group
