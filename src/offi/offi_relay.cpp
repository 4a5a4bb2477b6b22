#include "offi/offi_relay.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "core/brand.hpp"
#include "core/log.hpp"
#include "offi/offi_text.hpp"
#include "platform/crypto.hpp"

namespace orvinex::offi {

using core::kError;
using core::kInfo;
using core::logOLine;

namespace {

constexpr auto kPassiveLife = std::chrono::minutes(5);
constexpr int kPassiveReplies = 5;
constexpr std::size_t kJudgedKept = 64;

// An OpenID goes into a URL path: only the characters the platform uses are let through.
bool safeOpenID(std::string_view id) {
    return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    });
}

Result<> post(OffiBot& bot, const std::string& gopen, const std::string& what, const Json& body) {
    if (!safeOpenID(gopen)) return fail("群 openID 格式不正确");
    auto r = bot.api("POST", "/v2/groups/" + gopen + "/" + what, body);
    if (!r) return std::unexpected(r.error());
    return {};
}

void addReplyRef(Json& body, const Json& replyTo) {
    if (!replyTo.is_object()) return;
    for (const auto& [k, v] : replyTo.items()) body[k] = v;
}

std::string modeLabel(const std::string& mode) {
    if (mode == "md") return "官方MD";
    if (mode == "ark") return "Markdown";
    return "文字";
}

// The segments less the first n pictures (those the official bot already sent).
Message withoutFirstPictures(const Message& segments, std::size_t n) {
    Message out;
    for (const auto& seg : segments) {
        if (seg.type == "image" && n > 0 && !(seg.data.get("file").empty() && seg.data.get("url").empty())) {
            --n;
            continue;
        }
        out.push_back(seg);
    }
    return out;
}

}  // namespace

Result<> apiSend(OffiBot& bot, const std::string& gopen, const std::string& content, const std::string& mode,
                 const Json& replyTo) {
    Json body = mode == "ark" || mode == "md" ? Json{{"markdown", {{"content", content}}}, {"msg_type", 2}}
                                              : Json{{"content", content}, {"msg_type", 0}};
    addReplyRef(body, replyTo);
    return post(bot, gopen, "messages", body);
}

Result<std::string> apiUploadMedia(OffiBot& bot, const std::string& gopen, const std::string& picture) {
    Json body{{"file_type", 1}, {"srv_send_msg", false}};
    if (startsWith(picture, "http://") || startsWith(picture, "https://")) {
        body["url"] = picture;
    } else if (startsWith(picture, "base64://")) {
        body["file_data"] = picture.substr(9);
    } else {
        // Never a file of this machine: a message's picture names no local path.
        return fail("不支持的图片来源（仅支持 http(s) 链接或 base64 数据）");
    }
    if (!safeOpenID(gopen)) return fail("群 openID 格式不正确");
    auto r = bot.api("POST", "/v2/groups/" + gopen + "/files", body);
    if (!r) return fail("上传失败: {}", r.error());
    std::string info = r->is_object() && r->contains("file_info") && (*r)["file_info"].is_string()
                           ? (*r)["file_info"].get<std::string>()
                           : std::string();
    if (info.empty()) {
        const std::string code = r->is_object() && r->contains("code") ? dumpCompact((*r)["code"]) : "null";
        const std::string message =
            r->is_object() && r->contains("message") && (*r)["message"].is_string() ? (*r)["message"].get<std::string>() : "";
        return fail("上传失败(code={}): {}", code, message);
    }
    return info;
}

Result<> apiSendMedia(OffiBot& bot, const std::string& gopen, const std::string& fileInfo, const Json& replyTo) {
    // The platform wants some content beside the media.
    Json body{{"content", " "}, {"msg_type", 7}, {"media", {{"file_info", fileInfo}}}};
    addReplyRef(body, replyTo);
    return post(bot, gopen, "messages", body);
}

// ---- the relay -------------------------------------------------------------------------

OffiRelayer::OffiRelayer(OffiMgr& mgr, group::Engine& eng, MemberLookup members)
    : mgr_(mgr), eng_(eng), opts_(mgr.options()), members_(std::move(members)) {}

OffiRelayer::~OffiRelayer() { Stop(); }

platform::TimePoint OffiRelayer::now() const { return opts_.clock->now(); }

bool OffiRelayer::resting(const std::string& app) {
    auto it = restUntil_.find(app);
    if (it == restUntil_.end()) return false;
    if (now() < it->second) return true;
    restUntil_.erase(it);
    return false;
}

bool OffiRelayer::offiTrySend(int64_t group, const Message& segments, SendDone done, ViaOneBot viaOneBot) {
    const std::string groupKey = std::to_string(group);
    OffiGroupState st = mgr_.bindState(groupKey);
    if (!st.On || st.AppID.empty()) return false;
    auto open = st.OpenIDs.find(st.AppID);
    if (open == st.OpenIDs.end() || open->second.empty()) return false;
    const std::string gopen = open->second;
    if (!mgr_.verifiedOpen(st.AppID, groupKey, gopen)) {
        if (mgr_.gateWarn(st.AppID + "|" + groupKey))
            logOLine(kError, "错误",
                     "群 {} 的官机 {} 绑定尚未经实测验证，暂停官机代发（群里@官机发一条消息即自动验证恢复）", group,
                     maskID(st.AppID));
        return false;
    }
    if (!mgr_.onlineBot(st.AppID)) return false;
    {
        std::lock_guard lock(mu_);
        if (stopped_ || resting(st.AppID)) return false;
    }

    // Member text never becomes a platform tag; the mentions made here do.
    Message segs;
    segs.reserve(segments.size());
    for (const auto& seg : segments) {
        if (seg.type != "text") {
            segs.push_back(seg);
            continue;
        }
        onebot::Segment s = seg;
        s.data.set("text", defuseTags(seg.data.get("text")));
        segs.push_back(std::move(s));
    }
    const std::string mode = st.Mode.empty() ? "text" : st.Mode;
    if (mode != "ark")
        segs = offiResolveAts(segs, [&](int64_t qq) { return members_ ? members_(st.AppID, group, qq) : ""; });
    SplitMessage split = offiParseSegs(segs);
    if (!split.text.empty() && !split.pictures.empty() && st.ImgAct == "skip") return false;
    if (!split.text.empty()) split.pictures.clear();
    if (split.text.empty() && split.pictures.empty()) return false;

    Job job;
    job.app = st.AppID;
    job.gopen = gopen;
    job.group = group;
    job.mode = mode;
    job.pictures = std::move(split.pictures);
    if (!split.text.empty()) {
        job.echoTexts.push_back(offiNormText(split.text));
        job.text = mode == "md" ? offiMDRender(split.text, trim(st.TopImg), st.ImgSize, core::botName(*eng_.config().get())) : split.text;
        if (mode == "md") job.echoTexts.push_back(offiNormText(job.text));
    }
    job.original = segments;
    job.done = std::move(done);
    job.viaOneBot = std::move(viaOneBot);
    const std::string key = st.AppID + "|" + gopen;
    {
        std::lock_guard lock(mu_);
        if (stopped_) return false;
        lanes_[key].jobs.push_back(std::move(job));
    }
    pump(key);
    return true;
}

void OffiRelayer::pump(const std::string& key) {
    std::unique_lock lock(mu_);
    if (stopped_) return;
    Lane& lane = lanes_[key];
    if (lane.busy || lane.jobs.empty() || lane.timer) return;
    const TimePoint t = now();
    if (lane.sent && t < lane.last + opts_.relayPace) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(lane.last + opts_.relayPace - t);
        lane.timer = mgr_.scope().after(wait, "offi-pace", [this, key] {
            {
                std::lock_guard l(mu_);
                lanes_[key].timer.reset();
            }
            pump(key);
        });
        return;
    }
    auto job = std::make_shared<Job>(std::move(lane.jobs.front()));
    lane.jobs.pop_front();
    lane.busy = true;
    lane.sent = true;
    lane.last = t;
    lock.unlock();
    const bool spawned = mgr_.scope().spawn("offi-relay", [this, key, job] {
        run(*job);
        {
            std::lock_guard l(mu_);
            lanes_[key].busy = false;
        }
        pump(key);
    });
    if (!spawned) {
        {
            std::lock_guard l(mu_);
            lanes_[key].busy = false;
        }
        if (job->viaOneBot) job->viaOneBot(job->original);
    }
}

void OffiRelayer::run(Job& job) {
    const std::string masked = maskID(job.gopen);
    auto bot = mgr_.onlineBot(job.app);
    if (!job.text.empty()) {
        rememberEcho(job);
        Result<> sent = bot ? apiSend(*bot, job.gopen, job.text, job.mode, replyRef(job.app, job.gopen))
                            : Result<>(fail("官机已离线"));
        if (!sent) {
            forgetEcho(job);
            logOLine(kError, "错误", "群 {} 代发失败: {}（已降级机器号发送）", masked, sent.error());
            failed(job.app);
            if (job.viaOneBot) job.viaOneBot(job.original);
            return;
        }
        logOLine(kInfo, "事件", "群 {} 代发{}: {}", masked, modeLabel(job.mode), cutText(job.text, 60));
    } else {
        for (std::size_t i = 0; i < job.pictures.size(); ++i) {
            Result<> sent = fail("官机已离线");
            if (bot) {
                auto info = apiUploadMedia(*bot, job.gopen, job.pictures[i]);
                sent = info ? apiSendMedia(*bot, job.gopen, *info, replyRef(job.app, job.gopen))
                            : Result<>(std::unexpected(info.error()));
            }
            if (!sent) {
                logOLine(kError, "错误", "群 {} 图片代发失败: {}（已降级机器号发送）", masked, sent.error());
                failed(job.app);
                // What the official bot already showed is not sent twice.
                if (job.viaOneBot) job.viaOneBot(withoutFirstPictures(job.original, i));
                return;
            }
            logOLine(kInfo, "事件", "群 {} 代发图片成功", masked);
        }
    }
    succeeded(job.app);
    eng_.link().stats().countOut();
    if (job.done) job.done(int64_t{0});
}

void OffiRelayer::failed(const std::string& app) {
    std::lock_guard lock(mu_);
    const int n = ++failN_[app];
    if (n < opts_.relayFailLimit) return;
    failN_[app] = 0;
    restUntil_[app] = now() + opts_.relayRest;
    logOLine(kError, "错误", "官机 {} 连续 {} 次代发失败，暂停代发 {}（期间由机器号发送）", maskID(app), n,
             durationText(opts_.relayRest));
}

void OffiRelayer::succeeded(const std::string& app) {
    std::lock_guard lock(mu_);
    failN_.erase(app);
}

void OffiRelayer::Stop() {
    std::vector<Job> left;
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        stopped_ = true;
        for (auto& [key, lane] : lanes_) {
            if (lane.timer) lane.timer->cancel();
            lane.timer.reset();
            for (auto& j : lane.jobs) left.push_back(std::move(j));
            lane.jobs.clear();
        }
    }
    for (auto& j : left)
        if (j.viaOneBot) j.viaOneBot(j.original);
}

// ---- passive replies ---------------------------------------------------------------------

void OffiRelayer::noteInbound(const std::string& appId, const std::string& gopen, const std::string& messageId) {
    if (messageId.empty() || gopen.empty()) return;
    std::lock_guard lock(mu_);
    passive_[appId + "|" + gopen] = Passive{messageId, now(), 0};
}

Json OffiRelayer::replyRef(const std::string& app, const std::string& gopen) {
    std::lock_guard lock(mu_);
    auto it = passive_.find(app + "|" + gopen);
    if (it == passive_.end()) return nullptr;
    Passive& p = it->second;
    if (now() - p.at > kPassiveLife || p.used >= kPassiveReplies) {
        passive_.erase(it);
        return nullptr;
    }
    return Json{{"msg_id", p.msgId}, {"msg_seq", ++p.used}};
}

// ---- echoes ------------------------------------------------------------------------------

void OffiRelayer::rememberEcho(const Job& job) {
    std::lock_guard lock(echoMu_);
    auto& list = echoes_[job.group];
    for (const auto& text : job.echoTexts)
        if (!text.empty()) list.push_back(Echo{text, job.app, now()});
    while (list.size() > 32) list.pop_front();
}

void OffiRelayer::forgetEcho(const Job& job) {
    std::lock_guard lock(echoMu_);
    auto& list = echoes_[job.group];
    for (const auto& text : job.echoTexts) {
        auto it = std::find_if(list.rbegin(), list.rend(), [&](const Echo& e) { return e.text == text; });
        if (it != list.rend()) list.erase(std::next(it).base());
    }
}

int64_t OffiRelayer::officialQQ(const std::string& appId) const {
    std::lock_guard lock(echoMu_);
    auto it = officialQQ_.find(appId);
    return it == officialQQ_.end() ? 0 : it->second;
}

bool OffiRelayer::recognise(const Event& e) {
    if (e.user_id <= 0 || e.group_id == 0) return false;
    {
        // Nothing relayed to this group lately and no official bot's number known: the
        // common case of every ordinary message, answered without copying anything.
        std::lock_guard lock(echoMu_);
        if (officialQQ_.empty() && !echoes_.contains(e.group_id)) return false;
    }
    const std::pair<int64_t, int64_t> id{e.group_id, e.message_id};
    const std::string app = mgr_.bindState(std::to_string(e.group_id)).AppID;
    std::lock_guard lock(echoMu_);
    if (e.message_id != 0)
        for (const auto& [key, verdict] : judged_)
            if (key == id) return verdict;
    bool own = false;
    if (auto qq = officialQQ_.find(app); !app.empty() && qq != officialQQ_.end() && qq->second == e.user_id) {
        own = true;
    } else if (auto list = echoes_.find(e.group_id); list != echoes_.end()) {
        const TimePoint t = now();
        std::erase_if(list->second, [&](const Echo& x) { return t - x.at > opts_.echoWindow; });
        const std::string text = onebotNormText(e.message, e.raw_message);
        auto it = text.empty() ? list->second.end()
                               : std::find_if(list->second.begin(), list->second.end(),
                                              [&](const Echo& x) { return x.text == text; });
        // Once the official bot's number is known, only that number speaks for it.
        if (it != list->second.end() && !officialQQ_.contains(it->app)) {
            own = true;
            const std::string echoApp = it->app;
            list->second.erase(it);
            auto& [qq, n] = candidates_[echoApp];
            if (qq == e.user_id) ++n;
            else qq = e.user_id, n = 1;
            if (n >= 2) {
                officialQQ_[echoApp] = e.user_id;
                candidates_.erase(echoApp);
                logOLine(kInfo, "事件", "官机 {} 在群内的QQ号识别为 {}，其消息不再计入统计与检测", maskID(echoApp),
                         e.user_id);
            }
        }
    }
    if (e.message_id != 0) {
        judged_.emplace_back(id, own);
        while (judged_.size() > kJudgedKept) judged_.pop_front();
    }
    return own;
}

}  // namespace orvinex::offi
