#pragma once
// The path of every group message, in the order the bot reacts. Start reading here.
//
// A message goes through the stages below one after the other; the first stage that takes
// it ends its path. Each stage is claimed by one feature in its wire() (the pipeline's own
// stages by the pipeline), and an unclaimed stage is skipped. A stage is one of four kinds:
//
//   filter   decides whether the message goes on (a member under a rule, a switched-off group)
//   observe  looks at the message and always lets it go on (counting, buffering, renaming)
//   command  answers a command and takes the message when it was one
//   detect   checks the message against the group's rules and takes it when it broke one
//
// The command stage `Commands` offers the message to the command routes, in the order of
// `Route` below. To add a stage: put it into `Stage` and `kStages` where it belongs in the
// order, and claim it in the feature's wire(): reg.stage(Stage::X, name(), fn) for a filter,
// command or detect stage, reg.observe(Stage::X, name(), fn) for an observe stage.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/group_store.hpp"
#include "onebot/event.hpp"

namespace orvinex::group {

enum class StageKind { Filter, Observe, Command, Detect };

// The stages, in order.
enum class Stage : std::size_t {
    OwnMessage,    // the bot's own messages go no further
    RelayEcho,     // nor do the program's own messages relayed back by the official bot
    Logged,        // every other message is counted and logged ("[群消息] …")
    SwitchedOff,   // in a group where the bot is off only a master's "开雾橙" is heard
    Blacklisted,   // a black-listed member's message is handled by the black lists and goes no further
    Verification,  // a member with an open join verification: the message answers it
    Target,        // a targeted member's message is recalled or the member muted
    Speech,        // the speech statistics count the message
    Buffer,        // the recent-message buffer keeps it (for recalls by command)
    Sandbox,       // a newcomer's links, pictures, cards, forwards and @全体 are recalled
    Flood,         // a flood by rate, by near-duplicates or of one text from several members
    RecallRules,   // the recall rules: cards, links, numbers, bundles, QR codes
    Content,       // known ad pictures, cards' texts and the insides of forwarded bundles
    CardRules,     // the name-card rules look at the sender's card
    MenuRights,    // with the menu permission on, only the privileged get menus
    Menus,         // the menu words of the menus table
    Commands,      // the command routes, in the order of `Route`
    WordCommands,  // the masters' word-list commands
    Qa,            // question-and-answer replies
    Usage,         // a command word whose argument did not parse gets its usage line
    Keywords,      // keyword detection
    SoundWords,    // the words again by their sound (sound-alike characters and letters)
    Count
};

struct StageInfo {
    Stage stage;
    StageKind kind;
    std::string_view name;  // for wiring messages
};

inline constexpr StageInfo kStages[] = {
    {Stage::OwnMessage, StageKind::Filter, "ownMessage"},
    {Stage::RelayEcho, StageKind::Filter, "isRelayEcho"},
    {Stage::Logged, StageKind::Observe, "logMessage"},
    {Stage::SwitchedOff, StageKind::Filter, "switchedOff"},
    {Stage::Blacklisted, StageKind::Filter, "blacklisted"},
    {Stage::Verification, StageKind::Filter, "verifyHandleMsg"},
    {Stage::Target, StageKind::Filter, "checkTarget"},
    {Stage::Speech, StageKind::Observe, "countSpeech"},
    {Stage::Buffer, StageKind::Observe, "bufferPush"},
    {Stage::Sandbox, StageKind::Detect, "checkSandbox"},
    {Stage::Flood, StageKind::Detect, "checkFlood"},
    {Stage::RecallRules, StageKind::Detect, "checkRecall"},
    {Stage::Content, StageKind::Detect, "inspectContent"},
    {Stage::CardRules, StageKind::Observe, "cardOnMessage"},
    {Stage::MenuRights, StageKind::Filter, "menuRights"},
    {Stage::Menus, StageKind::Command, "menus"},
    {Stage::Commands, StageKind::Command, "commands"},
    {Stage::WordCommands, StageKind::Command, "handleWordCmd"},
    {Stage::Qa, StageKind::Command, "qaReply"},
    {Stage::Usage, StageKind::Command, "usage"},
    {Stage::Keywords, StageKind::Detect, "detectWords"},
    {Stage::SoundWords, StageKind::Detect, "soundWords"},
};
static_assert(std::size(kStages) == static_cast<std::size_t>(Stage::Count));
static_assert([] {
    for (std::size_t i = 0; i < std::size(kStages); ++i)
        if (static_cast<std::size_t>(kStages[i].stage) != i) return false;
    return true;
}(), "kStages lists the stages in the order of Stage");

constexpr const StageInfo& stageInfo(Stage s) { return kStages[static_cast<std::size_t>(s)]; }

// The command routes, in the order they are offered a command (the `Commands` stage).
enum class Route : std::size_t {
    Uptime, Stats, Invite, Checkin, Sched, Verify, Card, Summon, Qa, Target, Music,
    Master, Chime, Perm, BW, Notice, Audit, Offi, Recall, Reply, Basic, Raid, Strikes, Flood, Sandbox, Actions, Curfew,
    Lurkers, Content, Sound,
    Count
};
// The handler's name, for messages.
std::string_view routeName(Route r);

// What every stage is given: one group message, read once.
struct GroupMessage {
    const onebot::Event& event;
    // The segments; a message given only as raw text is one text segment.
    const onebot::Message& segments;
    // The text of a message that is one text segment, read in place; null otherwise.
    const std::string* onlyText;
    // The command text: text and at-segments ("@" + qq) joined and trimmed.
    std::string_view plain;
    // The same with the persona rule applied: what commands are matched against.
    std::string_view text;
    // The configuration as it was when the message arrived.
    const core::Config& config;
    // The group's record snapshot; null for a group without one (only the stages up to
    // `SwitchedOff` see that).
    const core::GroupCfgPtr& group;
    // The sender is one of the masters.
    bool master;

    int64_t groupId() const { return event.group_id; }
    int64_t userId() const { return event.user_id; }
    // The sender's card, else their nickname.
    const std::string& senderName() const { return event.sender.card.empty() ? event.sender.nickname : event.sender.card; }
    // The sender is the group's owner or an admin.
    bool ownerOrAdmin() const { return event.sender.role == "owner" || event.sender.role == "admin"; }
};

// A filter, command or detect stage: true takes the message (its path ends here).
using StageFn = std::function<bool(const GroupMessage&)>;
// An observe stage.
using ObserveFn = std::function<void(const GroupMessage&)>;

}  // namespace orvinex::group
