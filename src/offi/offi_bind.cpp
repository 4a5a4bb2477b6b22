/*
 * Binds a group to an official bot by a six-digit code and learns member OpenIDs by matching equal
 * texts from OneBot and the official bot. A bind request waits in `binds_`; `bindHit` and
 * `onebotLearn` each record their side's copy of the code, and whichever comes second lets
 * `tryPairLocked` complete the request. Ordinary texts meet through `obBuf_` and `offBuf_`, where
 * the earlier side waits for the later one. One mutex guards all of this state, and replies, group
 * confirmations and saving happen after it is released.
 */
#include "offi/offi_bind.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "core/log.hpp"
#include "offi/offi_text.hpp"
#include "platform/crypto.hpp"

namespace orvinex::offi {

using core::kError;
using core::kInfo;
using core::logOLine;

namespace {

// Counts bytes and accepts ASCII digits alone, so a full-width digit, several bytes long in UTF-8,
// does not pass. A leading zero does pass here, although `randCode6` draws no such code.
bool isSixDigits(std::string_view s) {
    return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The empty test is needed because `all_of` is true for an empty range.
bool isWholeNumber(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The manager, its options and the engine are held by reference, so they must outlive the binder.
OffiBinder::OffiBinder(OffiMgr& mgr, group::Engine& eng) : mgr_(mgr), eng_(eng), opts_(mgr.options()) {}

platform::TimePoint OffiBinder::now() const { return opts_.clock->now(); }

// A draw of 1,234,567,890 gives 567890, while 7,000,042 gives 42 and is drawn again, so the code
// has six digits without padding.
Result<std::string> OffiBinder::randCode6() {
    // Uniform below one million: values past the last whole million of 2^32 are drawn again.
    constexpr uint32_t kLimit = 4'294'000'000u;
    // About one draw in ten is rejected, so 64 rejections in a row are practically impossible; the
    // bound merely keeps the loop finite.
    for (int tries = 0; tries < 64; ++tries) {
        auto bytes = platform::randomBytes(4);
        if (!bytes) return std::unexpected(bytes.error());
        uint32_t v = 0;
        std::memcpy(&v, bytes->data(), 4);
        if (v >= kLimit) continue;
        const uint32_t n = v % 1'000'000u;
        if (n < 100'000u) continue;
        return std::to_string(n);
    }
    return fail("随机数不可用");
}

// Expired requests still count until the next bind command or message clears them out.
std::size_t OffiBinder::pendingBinds() const {
    std::lock_guard lock(mu_);
    return binds_.size();
}

// ---- starting a binding ---------------------------------------------------------------

void OffiBinder::offiStartBind(const Event& e, const std::string& rawArg) {
    const std::string arg = trim(rawArg);
    auto online = mgr_.onlineList();
    if (online.empty()) return eng_.reply(e, "当前没有在线的官机\n请先在面板「官机」页登录官机");
    std::shared_ptr<OffiBot> chosen;
    if (!arg.empty()) {
        // One or two digits are a position in the online list, anything else is a whole AppID or
        // its ending: "2" picks the second bot, "102" the first bot whose AppID ends in 102. "0"
        // or a position past the end finds nothing.
        if (!isWholeNumber(arg) || arg.size() > 2) {
            for (const auto& b : online)
                if (b->appId() == arg || endsWith(b->appId(), arg)) {
                    chosen = b;
                    break;
                }
        } else {
            const int64_t pos = parseInt64(arg).value_or(0);
            if (pos >= 1 && pos <= static_cast<int64_t>(online.size())) chosen = online[pos - 1];
        }
        if (!chosen) return eng_.reply(e, "未找到在线官机：" + arg);
    } else if (online.size() > 1) {
        std::string list = "当前有多个在线官机，请指定：\n";
        for (std::size_t i = 0; i < online.size(); ++i) {
            list += fmt::format("{}. 绑定官机+{}", i + 1, online[i]->appId());
            if (std::string name = mgr_.nameOf(online[i]->appId()); !name.empty()) list += "（" + name + "）";
            list += "\n";
        }
        list += "直接回复 绑定官机1（序号）或 绑定官机+AppID 即可";
        return eng_.reply(e, list);
    } else {
        chosen = online.front();
    }

    std::string code;
    {
        // Checking that a code is free and storing it happen under one lock, so two simultaneous
        // commands cannot take the same code. Old requests go first, which frees their codes.
        std::lock_guard lock(mu_);
        dropOldLocked(now());
        // A code still waiting for another group is never handed out again.
        for (int tries = 0; tries < 16 && (code.empty() || binds_.contains(code)); ++tries) {
            auto drawn = randCode6();
            if (!drawn) break;
            code = *drawn;
        }
        // The loop can also end with a code that is still taken, after 16 tries or a failed draw.
        // That code is cleared, so the other group's request is not overwritten.
        if (!code.empty() && !binds_.contains(code)) binds_[code] = BindWait{e.group_id, chosen->appId(), now()};
        else code.clear();
    }
    if (code.empty()) return eng_.reply(e, "生成特征码失败，请重试");
    eng_.reply(e, "官机绑定验证\n请在10分钟内 @官机 发送：\n" + code + "\n（绑定一次永久保存，之后切换官机无需重新绑定）");
    logOLine(kInfo, "指令", "群 {} 发起绑定 {} 特征码 {}", e.group_id, maskID(chosen->appId()), code);
}

// ---- completing a binding ---------------------------------------------------------------

void OffiBinder::dropOldLocked(TimePoint t) {
    // Requests live for `bindExpiry`, sightings of a code only for `pairWindow`: a code may be
    // sent late, but its two copies must arrive close together.
    std::erase_if(binds_, [&](const auto& kv) { return t - kv.second.at > opts_.bindExpiry; });
    const auto old = [&](const auto& hit) { return t - hit.at > opts_.pairWindow; };
    for (auto& [code, hits] : obCodes_) std::erase_if(hits, old);
    std::erase_if(obCodes_, [](const auto& kv) { return kv.second.empty(); });
    for (auto& [code, hits] : offCodes_) std::erase_if(hits, old);
    std::erase_if(offCodes_, [](const auto& kv) { return kv.second.empty(); });
    // Entries are appended as they arrive, so the oldest stand in front and the scan can stop at
    // the first one young enough.
    const auto cutoff = t - opts_.pairWindow;
    while (!obBuf_.empty() && obBuf_.front().at <= cutoff) obBuf_.pop_front();
    while (!offBuf_.empty() && offBuf_.front().at <= cutoff) offBuf_.pop_front();
}

std::optional<OffiBinder::Completion> OffiBinder::tryPairLocked(const std::string& code, TimePoint) {
    auto req = binds_.find(code);
    if (req == binds_.end()) return std::nullopt;
    auto ob = obCodes_.find(code);
    auto off = offCodes_.find(code);
    if (ob == obCodes_.end() || off == offCodes_.end()) return std::nullopt;
    const BindWait& want = req->second;
    // A set, because repeated copies from one official group are harmless; only different groups
    // make the code ambiguous.
    std::set<std::string> gopens;
    for (const auto& h : off->second)
        if (h.appID == want.appID) gopens.insert(h.gopen);
    if (gopens.empty()) return std::nullopt;
    for (const auto& s : ob->second) {
        if (s.groupID == want.groupID) continue;
        // The code was posted where it was not asked for: the official copy may come from
        // that group, so nothing is bound.
        logOLine(kError, "错误", "特征码 {} 出现在群 {}，与发起绑定的群 {} 不符，未绑定", code, s.groupID,
                 want.groupID);
        // Both sides' sightings are dropped but the request stays, so the code can be sent again
        // in the right group until it expires.
        offCodes_.erase(off);
        obCodes_.erase(ob);
        return std::nullopt;
    }
    if (gopens.size() > 1) {
        logOLine(kError, "错误", "特征码 {} 同时出现在官机的多个群，无法确定归属，未绑定", code);
        offCodes_.erase(off);
        obCodes_.erase(ob);
        return std::nullopt;
    }
    // Built before the erase, since `want` refers into the request being removed. Removing the
    // request makes the code single-use: a later copy finds nothing to complete.
    Completion c{want.appID, *gopens.begin(), want.groupID, code};
    binds_.erase(req);
    offCodes_.erase(off);
    obCodes_.erase(ob);
    return c;
}

void OffiBinder::bindHit(OffiBot& bot, const std::string& gopen, const std::string& content) {
    const std::string code = offiNormText(content);
    if (code.empty() || gopen.empty()) return;
    std::optional<Completion> done;
    {
        std::lock_guard lock(mu_);
        const TimePoint t = now();
        dropOldLocked(t);
        auto req = binds_.find(code);
        // Only the bot the request names may report the code; other bots' copies are not stored.
        if (req == binds_.end() || req->second.appID != bot.appId()) return;
        offCodes_[code].push_back(OffiCodeHit{bot.appId(), gopen, t});
        done = tryPairLocked(code, t);
    }
    if (done) complete(std::move(*done));
}

void OffiBinder::complete(Completion c) {
    // The completion is captured by value because the task runs after this call has returned.
    auto run = [this, c] {
        auto saved = mgr_.bindGroup(c.appID, c.groupID, c.gopen);
        if (!saved) logOLine(kError, "错误", "群 {} 的官机绑定保存失败: {}", c.groupID, saved.error());
        logOLine(kInfo, "指令", "{} 绑定群 {} 成功", maskID(c.appID), c.groupID);
        std::string text = "官机绑定成功！绑定关系永久保存\n发送「开接入」后本群消息将由官机代发";
        if (!saved) text += kSaveNote;
        eng_.sendGroup(c.groupID, {onebot::textSeg(text)});
    };
    // The save and the send leave the event worker and the gateway reader.
    if (!mgr_.scope().spawn("offi-bind", run)) return;
}

// ---- learning ------------------------------------------------------------------------

void OffiBinder::rememberMemberLocked(const std::string& appId, int64_t group, int64_t qq, const std::string& openID) {
    if (qq <= 0 || openID.empty()) return;
    auto& members = mem_[appId][group];
    // At the limit new members are no longer learnt, but a known member's OpenID is still updated.
    if (members.size() >= kMemberLimit && !members.contains(qq)) return;
    members[qq] = openID;
}

void OffiBinder::onebotLearn(int64_t group, int64_t user, const std::string& text) {
    if (user <= 0) return;
    std::optional<Completion> done;
    std::vector<Verify> verified;
    {
        std::lock_guard lock(mu_);
        const TimePoint t = now();
        dropOldLocked(t);
        if (isSixDigits(text)) {
            // Stored even when no request has this code, since `tryPairLocked` checks that;
            // unmatched sightings age out.
            obCodes_[text].push_back(ObCodeHit{group, t});
            done = tryPairLocked(text, t);
        }
        if (countCodePoints(text) >= 2) {
            // One bot that saw the text in two groups makes it ambiguous, and nothing is learnt or
            // buffered. Two bots with one group each are fine, as each bot is matched with its own
            // OpenIDs.
            std::map<std::string, std::string> byApp;
            bool ambiguous = false;
            for (const auto& p : offBuf_) {
                if (p.text != text) continue;
                auto [it, fresh] = byApp.emplace(p.appID, p.gopen);
                if (!fresh && it->second != p.gopen) ambiguous = true;
            }
            if (!ambiguous) {
                if (byApp.empty()) {
                    obBuf_.push_back(ObRecent{group, user, text, t});
                } else {
                    for (auto it = offBuf_.rbegin(); it != offBuf_.rend();) {
                        if (it->text != text) {
                            ++it;
                            continue;
                        }
                        rememberMemberLocked(it->appID, group, user, it->openID);
                        verified.push_back(Verify{it->appID, group, it->gopen});
                        // Erasing from a deque invalidates its iterators, so the loop continues
                        // from the returned one. With entries a, b, c and `it` at b, the erase
                        // returns c, and the reverse iterator made from it reads a next.
                        it = std::reverse_iterator(offBuf_.erase(std::next(it).base()));
                    }
                }
            }
        }
    }
    for (const auto& v : verified) mgr_.verifyGroup(v.appID, v.groupID, v.gopen);
    if (done) complete(std::move(*done));
}

void OffiBinder::offiLearn(OffiBot& bot, const std::string& gopen, const std::string& memberOpenID,
                           const std::string& content) {
    if (gopen.empty() || memberOpenID.empty()) return;
    const std::string text = offiNormText(content);
    // The same two-character minimum as in `onebotLearn`; shorter texts are too common to identify
    // a message.
    if (countCodePoints(text) <= 1) return;
    std::optional<Verify> verified;
    {
        std::lock_guard lock(mu_);
        const TimePoint t = now();
        dropOldLocked(t);
        auto same = [&](const ObRecent& r) { return r.text == text; };
        const auto n = std::count_if(obBuf_.begin(), obBuf_.end(), same);
        // Several OneBot messages with this text leave the sender undecided, so nothing is learnt
        // and this copy is not kept.
        if (n > 1) return;
        if (n == 1) {
            auto it = std::find_if(obBuf_.begin(), obBuf_.end(), same);
            rememberMemberLocked(bot.appId(), it->groupID, it->userID, memberOpenID);
            verified = Verify{bot.appId(), it->groupID, gopen};
            // The OneBot message is used up, so a later official message with the same text cannot
            // be credited to this member again.
            obBuf_.erase(it);
        } else {
            offBuf_.push_back(OffiPend{bot.appId(), gopen, memberOpenID, text, t});
        }
    }
    if (verified) mgr_.verifyGroup(verified->appID, verified->groupID, verified->gopen);
}

// Looks up with `find`, so asking about an unknown bot or group adds no empty entries. The result
// is a copy and stays valid after the lock is released.
std::string OffiBinder::memberOpenID(const std::string& appId, int64_t group, int64_t qq) const {
    std::lock_guard lock(mu_);
    auto app = mem_.find(appId);
    if (app == mem_.end()) return {};
    auto g = app->second.find(group);
    if (g == app->second.end()) return {};
    auto m = g->second.find(qq);
    return m == g->second.end() ? std::string() : m->second;
}

}  // namespace orvinex::offi
