#pragma once
// Relayed sending: a bound group's messages go out through its official bot as text,
// Markdown (modes "ark" and "md") or pictures, with mentions as platform mentions.
//
// Deciding is quick and takes no I/O, so the group send asks on whatever thread it runs
// (the event worker too). Sending happens in tasks: one lane per bot and group OpenID sends
// in order, paced by a timer, and a failure hands what was not sent back to OneBot. A bot
// whose sends keep failing rests for a while and OneBot sends meanwhile.
//
// The official bot is a member of the group, so OneBot reports what it relays as another
// member's messages. Those echoes are recognised (a recent relay's text, then the official
// bot's QQ number once two echoes agreed on it) so the pipeline never acts on them.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "group/engine.hpp"
#include "offi/offi_mgr.hpp"

namespace orvinex::offi {

using onebot::Event;
using onebot::Message;
using SendDone = std::function<void(Result<int64_t>)>;
using ViaOneBot = std::function<void(Message)>;

// The open platform's group calls, with the session's token.
Result<> apiSend(OffiBot& bot, const std::string& groupOpenID, const std::string& content, const std::string& mode,
                 const Json& replyTo = nullptr);
Result<std::string> apiUploadMedia(OffiBot& bot, const std::string& groupOpenID, const std::string& picture);
Result<> apiSendMedia(OffiBot& bot, const std::string& groupOpenID, const std::string& fileInfo,
                      const Json& replyTo = nullptr);

class OffiRelayer {
public:
    using MemberLookup = std::function<std::string(const std::string& appId, int64_t group, int64_t qq)>;
    OffiRelayer(OffiMgr& mgr, group::Engine& eng, MemberLookup members);
    ~OffiRelayer();
    OffiRelayer(const OffiRelayer&) = delete;
    OffiRelayer& operator=(const OffiRelayer&) = delete;

    // True: the relay took the message; later `done` gets 0 (sent by the official bot), or
    // `viaOneBot` gets the segments still unsent. False: send it through OneBot now.
    bool offiTrySend(int64_t group, const Message& segments, SendDone done, ViaOneBot viaOneBot);
    // Whether a OneBot group message is the echo of something this program relayed.
    bool recognise(const Event& e);
    // An official group message: later sends to that group reply to it while the platform
    // allows (passive replies).
    void noteInbound(const std::string& appId, const std::string& groupOpenID, const std::string& messageId);
    // The official bot's QQ number as recognised from its echoes (0 while unknown).
    int64_t officialQQ(const std::string& appId) const;
    // Ends sending: what still waits in a lane goes through OneBot. Idempotent.
    void Stop();

private:
    using TimePoint = platform::TimePoint;
    struct Job {
        std::string app;
        std::string gopen;
        int64_t group = 0;
        std::string mode;
        std::string text;
        std::vector<std::string> pictures;
        std::vector<std::string> echoTexts;
        Message original;
        SendDone done;
        ViaOneBot viaOneBot;
    };
    struct Lane {
        std::deque<Job> jobs;
        bool busy = false;
        bool sent = false;
        TimePoint last{};
        std::shared_ptr<platform::TimerHandle> timer;
    };
    struct Echo {
        std::string text;
        std::string app;
        TimePoint at{};
    };
    struct Passive {
        std::string msgId;
        TimePoint at{};
        int used = 0;
    };

    TimePoint now() const;
    void pump(const std::string& key);
    void run(Job& job);
    void failed(const std::string& app);
    void succeeded(const std::string& app);
    bool resting(const std::string& app);
    Json replyRef(const std::string& app, const std::string& gopen);
    void rememberEcho(const Job& job);
    void forgetEcho(const Job& job);

    OffiMgr& mgr_;
    group::Engine& eng_;
    const OffiOptions& opts_;
    MemberLookup members_;

    std::mutex mu_;
    bool stopped_ = false;
    std::map<std::string, Lane> lanes_;
    std::map<std::string, int> failN_;
    std::map<std::string, TimePoint> restUntil_;
    std::map<std::string, Passive> passive_;

    mutable std::mutex echoMu_;
    std::map<int64_t, std::deque<Echo>> echoes_;
    std::map<std::string, int64_t> officialQQ_;
    std::map<std::string, std::pair<int64_t, int>> candidates_;
    std::deque<std::pair<std::pair<int64_t, int64_t>, bool>> judged_;
};

}  // namespace orvinex::offi
