#pragma once
// Binding a group to an official bot and learning OpenIDs. The platform names groups and
// members by OpenIDs of its own; the same group message seen once through OneBot (group and
// QQ numbers) and once through the official bot (OpenIDs) pairs them.
//  - Binding: an owner asks, the group gets a six-digit code, a member sends "@官机" and
//    the code. The binding completes only when the official copy of the code and a OneBot
//    copy from the asking group (and from no other group) arrive close together, in either
//    order.
//  - Learning: the same text seen on both sides within the pair window teaches the
//    member's OpenID and confirms the group's OpenID.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "group/engine.hpp"
#include "offi/offi_mgr.hpp"

namespace orvinex::offi {

using onebot::Event;

// The note a reply gets when a change could not be saved.
inline constexpr std::string_view kSaveNote = "\n（注意：配置保存失败，重启后可能丢失）";
// Members learnt per bot and group at most.
inline constexpr std::size_t kMemberLimit = 3000;

class OffiBinder {
public:
    OffiBinder(OffiMgr& mgr, group::Engine& eng);

    // Answers a bind command in the event's group: picks the online bot, draws the code.
    void offiStartBind(const Event& e, const std::string& arg);
    // An official group message: does it carry a pending code?
    void bindHit(OffiBot& bot, const std::string& groupOpenID, const std::string& content);
    // An official group message: pairs it with a recent OneBot twin.
    void offiLearn(OffiBot& bot, const std::string& groupOpenID, const std::string& memberOpenID,
                   const std::string& content);
    // A OneBot group message (every group, switched on or not), its text in the normal form.
    void onebotLearn(int64_t group, int64_t user, const std::string& normText);

    // The learnt OpenID of a member, "" when unknown.
    std::string memberOpenID(const std::string& appId, int64_t group, int64_t qq) const;
    // Pending bind requests (for tests and the panels).
    std::size_t pendingBinds() const;

    // Six decimal digits, 100000..999999, from the secure random source.
    static Result<std::string> randCode6();

private:
    using TimePoint = platform::TimePoint;
    struct BindWait {
        int64_t groupID = 0;
        std::string appID;
        TimePoint at{};
    };
    struct ObCodeHit {
        int64_t groupID = 0;
        TimePoint at{};
    };
    struct OffiCodeHit {
        std::string appID;
        std::string gopen;
        TimePoint at{};
    };
    struct ObRecent {
        int64_t groupID = 0;
        int64_t userID = 0;
        std::string text;
        TimePoint at{};
    };
    struct OffiPend {
        std::string appID;
        std::string gopen;
        std::string openID;
        std::string text;
        TimePoint at{};
    };
    struct Completion {
        std::string appID;
        std::string gopen;
        int64_t groupID = 0;
        std::string code;
    };
    struct Verify {
        std::string appID;
        int64_t groupID = 0;
        std::string gopen;
    };

    TimePoint now() const;
    // With mu_ held: pairs the two sides of a code when both are there.
    std::optional<Completion> tryPairLocked(const std::string& code, TimePoint now);
    void dropOldLocked(TimePoint now);
    void rememberMemberLocked(const std::string& appId, int64_t group, int64_t qq, const std::string& openID);
    void complete(Completion c);

    OffiMgr& mgr_;
    group::Engine& eng_;
    const OffiOptions& opts_;

    mutable std::mutex mu_;
    std::map<std::string, BindWait> binds_;
    std::map<std::string, std::vector<ObCodeHit>> obCodes_;
    std::map<std::string, std::vector<OffiCodeHit>> offCodes_;
    std::deque<ObRecent> obBuf_;
    std::deque<OffiPend> offBuf_;
    // AppID → group → QQ number → member OpenID.
    std::map<std::string, std::map<int64_t, std::map<int64_t, std::string>>> mem_;
};

}  // namespace orvinex::offi
