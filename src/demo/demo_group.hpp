#pragma once
// The demo's model of one QQ group as a OneBot v11 implementation sees it: the bot account,
// the owner (the operator at the terminal), an admin and members. It turns what happens in
// the group into OneBot events, and answers the engine's actions the way NapCat does (the
// same fields, retcode 1200 for a refusal, 1404 for an unknown action) by changing the
// model, with a readable line for each change. Safe to use from several threads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orvinex::demo {

inline constexpr int64_t kDemoSelf = 2800000001;
inline constexpr int64_t kDemoOwner = 1000000001;
inline constexpr int64_t kDemoGroup = 100200300;
inline constexpr std::string_view kDemoBotName = "雾橙";
inline constexpr std::string_view kDemoOwnerName = "群主";
inline constexpr std::string_view kDemoGroupName = "雾橙体验群";

struct DemoMember {
    int64_t id = 0;
    std::string name;
    std::string role;  // "owner", "admin" or "member"
    std::string card;
    std::chrono::steady_clock::time_point mutedUntil{};
    int64_t joinTime = 0;
};

// The answer to one action, and what it did to the group.
struct ActionOutcome {
    int retcode = 0;
    std::string message;    // the failure text; empty on success
    Json data = nullptr;
    bool withData = true;   // false: the answer has no "data" key (as NapCat for some actions)
    std::vector<std::string> lines;  // what the operator reads
    std::vector<Json> events;        // events the change raises (a kick's notice, a join)
};

// What the operator's input raises: the events to push and the lines to print; or a
// refusal (an unknown name, a muted member, …) as an error.
struct InputOutcome {
    std::vector<Json> events;
    std::vector<std::string> lines;
};

struct DemoGroupOptions {
    // Images the engine sends are saved here, and images posted with /img copied here.
    std::filesystem::path imageDir = "demo-images";
    // Images posted with /img larger than this are refused.
    std::size_t maxImageBytes = 10u << 20;
    // Where the members and the numbering are kept between runs; empty: nowhere.
    std::filesystem::path stateFile;
};

class DemoGroup {
public:
    explicit DemoGroup(DemoGroupOptions options = {});

    // ---- the operator's side: events to push ---------------------------------------
    // A group message from a member (by name; the owner's name works too).
    Result<InputOutcome> say(std::string_view name, std::string_view text);
    // A local image file posted by a member.
    Result<InputOutcome> postImage(std::string_view name, const std::filesystem::path& file);
    // A new member joins (approved by the admin), or a member leaves by themselves.
    Result<InputOutcome> join(std::string_view name);
    Result<InputOutcome> leave(std::string_view name);
    // Someone asks to join, with a comment; the engine decides with its answer.
    Result<InputOutcome> request(std::string_view name, std::string_view comment);

    // ---- the engine's side ---------------------------------------------------------
    ActionOutcome handle(std::string_view action, const Json& params);

    // ---- looking at the model ------------------------------------------------------
    std::vector<DemoMember> members() const;
    std::optional<DemoMember> member(std::string_view name) const;
    // How many of the engine's images were saved so far.
    std::size_t savedImages() const;
    // Renders a message (segment list or text) as the operator reads it.
    std::string renderMessage(const Json& message);

private:
    struct Message {
        int64_t sender = 0;
        bool recalled = false;
    };
    struct Request {
        int64_t user = 0;
        std::string name;
        std::string comment;
    };

    DemoMember* findByName(std::string_view name);
    DemoMember* findById(int64_t id);
    std::string nameOf(int64_t id) const;
    int64_t nextUserId();
    Json memberJson(const DemoMember& m) const;
    Json groupJson() const;
    Json baseEvent(std::string_view postType) const;
    Json messageEvent(const DemoMember& from, Json segments, std::string raw, int64_t messageId) const;
    Result<InputOutcome> speak(std::string_view name, Json segments, std::string raw, std::string line);
    std::string saveImage(std::string_view file);
    std::string renderSegments(const Json& segments);
    ActionOutcome handleAction(std::string_view action, const Json& params);
    Result<InputOutcome> joinMember(std::string_view name);
    Result<InputOutcome> leaveMember(std::string_view name);
    Result<InputOutcome> askToJoin(std::string_view name, std::string_view comment);
    // Takes up the kept state (a damaged file is kept aside as <file>.bad) and the numbers
    // of the images of earlier runs.
    void restore();
    // Writes the kept state when it changed.
    void saveIfChanged();

    ActionOutcome sendGroupMsg(const Json& params);
    ActionOutcome deleteMsg(const Json& params);
    ActionOutcome setGroupBan(const Json& params);
    ActionOutcome setGroupWholeBan(const Json& params);
    ActionOutcome setGroupKick(const Json& params);
    ActionOutcome setGroupCard(const Json& params);
    ActionOutcome setGroupLeave(const Json& params);
    ActionOutcome setGroupAddRequest(const Json& params);
    ActionOutcome getGroupInfo(const Json& params);
    ActionOutcome getGroupMemberInfo(const Json& params);
    ActionOutcome getGroupMemberList(const Json& params);
    ActionOutcome getStrangerInfo(const Json& params);
    ActionOutcome getImage(const Json& params);
    ActionOutcome getGroupSystemMsg(const Json& params);

    DemoGroupOptions opts_;
    mutable std::mutex mu_;
    std::vector<DemoMember> members_;
    std::map<int64_t, Message> messages_;
    std::map<std::string, Request> requests_;  // by flag
    std::map<std::string, std::filesystem::path> images_;  // posted images by file name
    std::map<int64_t, std::string> strangers_;  // everyone ever seen, by number
    int64_t nextMessageId_ = 1001;
    int64_t nextUser_ = 1000000002;
    int64_t nextFlag_ = 1;
    std::size_t savedImages_ = 0;
    std::size_t postedImages_ = 0;
    // The numbers of the images of earlier runs: this run's images are numbered on from them.
    std::size_t sentBase_ = 0;
    std::size_t postedBase_ = 0;
    std::mutex saveMu_;
    std::string savedState_;
    bool botInGroup_ = true;
    bool wholeBan_ = false;
};

// A text parameter of an action or a segment's data: a JSON string, or a number's text;
// empty when absent or of another kind.
std::string textParam(const Json& params, const char* key);

// A mute's length as the operator reads it: "10 分钟", "2 小时", "90 秒".
std::string muteText(int64_t seconds);

// A member's made-up avatar as a JPEG, size × size pixels: a head-and-shoulders figure on
// a colour of its own (the same number, the same picture). The demo serves it in place of
// the QQ avatar service, so cards need no network.
Result<std::string> avatarJpeg(int64_t qq, int size);

}  // namespace orvinex::demo
