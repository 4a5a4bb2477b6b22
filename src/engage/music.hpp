#pragma once
// Song requests: members search the music API, get the first hit as a music card and may
// pick another hit by number within 60 seconds; they can also list hits and read lyrics.
// Every action runs in a task of the feature's own scope, a few at a time per group and
// overall; the rest wait in a short queue, and a flood beyond it is answered at once.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/group_store.hpp"
#include "engage/music_api.hpp"
#include "group/engine.hpp"
#include "group/registry.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::engage {

using core::GroupCfgPtr;
using group::Engine;
using onebot::Event;

inline constexpr int64_t kMusicSelSeconds = 60;

// Selections and cooldown marks, shared by every group of the process.
class MusicState {
public:
    // A cooldown mark taken when a request arrived, released when its search found nothing.
    struct CoolTicket {
        bool taken = false;
        int64_t group = 0;
        int64_t mark = 0;
        std::optional<int64_t> previous;
    };

    void setSel(int64_t group, int64_t user, std::vector<MusicSong> hits, int64_t now);
    std::optional<std::vector<MusicSong>> getSel(int64_t group, int64_t user, int64_t now) const;
    void delSel(int64_t group, int64_t user);
    // Seconds left of the group's cooldown (0 when none).
    int64_t coolRemain(int64_t group, int64_t cool, int64_t now) const;
    void markCool(int64_t group, int64_t now);
    // Checks and marks in one step: the seconds left (nothing marked), or 0 and the ticket.
    int64_t takeCool(int64_t group, int64_t cool, int64_t now, CoolTicket& ticket);
    // Undoes a mark that was taken, unless a later one replaced it.
    void releaseCool(const CoolTicket& ticket);

private:
    struct Sel {
        std::vector<MusicSong> hits;
        int64_t expires = 0;
    };
    static std::string selKey(int64_t group, int64_t user);
    int64_t remainLocked(int64_t group, int64_t cool, int64_t now) const;

    mutable std::mutex mu_;
    std::map<std::string, Sel> sels_;
    std::map<int64_t, int64_t> cool_;
};

struct MusicOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(15)};  // each HTTP call
    std::size_t perGroup = 2;   // actions running at once in one group
    std::size_t total = 4;      // actions running at once overall
    std::size_t queued = 16;    // actions waiting; beyond this a request is answered at once
};

// Runs jobs as tasks of a scope, at most `perGroup` per group and `total` overall; the others
// wait in order.
class MusicJobs {
public:
    MusicJobs(platform::TaskScope& scope, const MusicOptions& options) : scope_(scope), opts_(options) {}
    // False when the queue is full (the job is dropped).
    bool submit(int64_t group, std::string name, std::function<void()> fn);
    std::size_t running() const;

private:
    struct Job {
        int64_t group;
        std::string name;
        std::function<void()> fn;
    };
    void pump();
    void finished(int64_t group);

    platform::TaskScope& scope_;
    MusicOptions opts_;
    mutable std::mutex mu_;
    std::deque<Job> queue_;
    std::map<int64_t, std::size_t> perGroup_;
    std::size_t total_ = 0;
};

class Music final : public group::Feature {
public:
    explicit Music(Engine& eng, MusicOptions options = {});
    ~Music() override;
    std::string_view name() const override { return "点歌系统"; }
    void wire(group::Registry& reg) override;
    void Stop() override;

    bool handleMusicCmd(const group::CommandContext& c);

    void musicPlay(const Event& e, const std::string& name, const MusicState::CoolTicket& ticket);
    void musicList(const Event& e, const std::string& name, const MusicState::CoolTicket& ticket);
    void musicPick(const Event& e, int64_t n);
    void musicLyric(const Event& e, const std::string& name);

    MusicState& state() { return state_; }
    const MusicApi& api() const { return api_; }

private:
    bool switchCmd(const group::CommandContext& c, bool want);
    bool setCooldown(const group::CommandContext& c, std::string_view rest);
    bool gateOpen(const group::CommandContext& c);
    bool lyricCmd(const group::CommandContext& c, std::string_view rest);
    bool pickCmd(const group::CommandContext& c, std::string_view rest);
    bool playCmd(const group::CommandContext& c, std::string_view rest);
    bool pickByNumber(const group::CommandContext& c);
    // Cooldown check at arrival; false when answered with the cooldown text.
    bool passCooldown(const Event& e, const GroupCfgPtr& gc, MusicState::CoolTicket& ticket);
    void start(const Event& e, std::string name, std::function<void()> fn, const MusicState::CoolTicket& ticket);
    int64_t now() const;

    Engine& eng_;
    MusicOptions opts_;
    platform::TaskScope scope_;
    MusicApi api_;
    MusicState state_;
    MusicJobs jobs_;
};

}  // namespace orvinex::engage
