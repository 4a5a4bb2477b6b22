#include "moderation/content_checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "group/command_context.hpp"
#include "core/log.hpp"
#include "group/peer_errors.hpp"
#include "group/pipeline.hpp"
#include "group/rights.hpp"
#include "group/switches.hpp"
#include "group/word_commands.hpp"
#include "moderation/bundle_text.hpp"
#include "moderation/picture_hash.hpp"
#include "moderation/picture_text.hpp"
#include "moderation/qr_scan.hpp"
#include "moderation/recall.hpp"
#include "platform/image.hpp"
#include "platform/runtime.hpp"

namespace orvinex::moderation {

using core::GroupCfg;
using core::logErr;
using core::logLine;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kTag = "[内容检测]";
constexpr std::size_t kRecentPerGroup = 300;
constexpr std::string_view kBundle = "合并转发中的";

std::vector<std::string> imageRefs(const onebot::Message& segments) {
    std::vector<std::string> refs;
    for (const auto& seg : segments)
        if (seg.type == "image")
            if (std::string ref = imageRef(seg); !ref.empty()) refs.push_back(std::move(ref));
    return refs;
}

const std::vector<group::SwitchCmd>& switches() {
    using group::SwitchRights;
    static const std::vector<group::SwitchCmd> table = [] {
        auto ads = group::plainSwitch("广告图撤回", &GroupCfg::ad_image_on, SwitchRights::Owner);
        ads.turnedOnFor = [](const GroupCfg& g) {
            if (g.ad_images.empty()) return std::string("已开启广告图撤回\n回复一张广告图片并发送「加广告图」标记它");
            return fmt::format("已开启广告图撤回\n与已标记的{}张广告图相同或相似的图片将被撤回", g.ad_images.size());
        };
        auto ocr = group::plainSwitch("图片识别", &GroupCfg::ocr_on, SwitchRights::Owner);
        ocr.turnedOnFor = [](const GroupCfg& g) {
            std::string out = "已开启图片识别\n图片中的文字将按本群词库检测";
            if (g.fuzzy.empty() && g.precise.empty()) out += "\n（词库为空，请先添加违禁词）";
            return out;
        };
        auto bundles = group::plainSwitch("转发内容检测", &GroupCfg::forward_check_on, SwitchRights::Owner);
        bundles.turnedOn = "已开启转发内容检测\n合并转发内的文字、链接、二维码和图片，以及卡片的标题和描述，按本群规则检测";
        return std::vector<group::SwitchCmd>{ads, ocr, bundles};
    }();
    return table;
}
}  // namespace

ContentChecks::ContentChecks(group::Engine& eng, ContentCheckOptions options)
    : eng_(eng), opts_(std::move(options)), scope_("content-checks", eng.clock()) {}

ContentChecks::~ContentChecks() { Stop(); }

void ContentChecks::Stop() {
    {
        std::lock_guard lock(jobsMu_);
        closing_ = true;
        jobs_.clear();
    }
    scope_.Stop();
}

void ContentChecks::wire(group::Registry& reg) {
    reg.stage(group::Stage::Content, name(),
              [this](const group::GroupMessage& m) { return inspect(m.event, m.group, m.segments); });
    reg.route(group::Route::Content, name(), [this](const group::CommandContext& c) { return handleCmd(c); });
}

bool ContentChecks::exempt(const onebot::Event& e, const core::GroupCfgPtr& gc) { return recallExempt(eng_, e, gc); }

// ---- the checks ----

bool ContentChecks::inspect(const onebot::Event& e, const core::GroupCfgPtr& gc, const onebot::Message& segments) {
    remember(e, segments);
    const bool ads = gc->ad_image_on && !gc->ad_images.empty();
    const bool ocr = gc->ocr_on && (!gc->fuzzy.empty() || !gc->precise.empty());
    const bool bundles = gc->forward_check_on;
    if ((!ads && !ocr && !bundles) || exempt(e, gc)) return false;
    for (const auto& seg : segments) {
        if (seg.type == "image" && (ads || ocr)) {
            if (std::string ref = imageRef(seg); !ref.empty()) enqueue(Job{e, gc, std::move(ref), ads, false, ocr, ""});
        } else if ((seg.type == "json" || seg.type == "xml") && bundles) {
            const std::string text = cardVisibleText(seg);
            if (text.empty()) continue;
            if (core::WordHit hit = gc->matchWords(text); !hit.word.empty()) {
                group::executePunish(eng_, e, gc, "卡片中的" + std::string(hit.kind), hit.word);
                return true;
            }
        } else if (seg.type == "forward" && bundles && !noForwardCall_.load()) {
            const std::string& id = seg.data.get("id");
            if (!id.empty()) scope_.spawn("转发内容", [this, e, gc, id] { checkBundle(e, gc, id); });
        }
    }
    return false;
}

void ContentChecks::remember(const onebot::Event& e, const onebot::Message& segments) {
    bool pictures = false;
    for (const auto& seg : segments) pictures = pictures || seg.type == "image";
    if (!pictures) return;
    std::lock_guard lock(recentMu_);
    auto& list = recent_[e.group_id];
    list.emplace_back(e.message_id, imageRefs(segments));
    if (list.size() > kRecentPerGroup) list.pop_front();
}

void ContentChecks::enqueue(Job job) {
    bool start = false;
    {
        std::lock_guard lock(jobsMu_);
        if (closing_) return;
        if (jobs_.size() >= opts_.waiting) {
            // A flood of pictures: the rest stays unread instead of piling up.
            if (dropped_++ % 100 == 0)
                logLine(kTag, "图片过多，{} 张未检测（等待中 {} 张）", dropped_, jobs_.size());
            return;
        }
        jobs_.push_back(std::move(job));
        if (running_ < opts_.workers) {
            ++running_;
            start = true;
        }
    }
    if (start && !scope_.spawn("图片检测", [this] { runWorker(); })) {
        std::lock_guard lock(jobsMu_);
        --running_;
        idle_.notify_all();
    }
}

void ContentChecks::runWorker() {
    for (;;) {
        Job job;
        {
            std::lock_guard lock(jobsMu_);
            if (jobs_.empty() || closing_) {
                --running_;
                idle_.notify_all();
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        platform::runGuarded("图片检测", [&] { check(job); });
    }
}

bool ContentChecks::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(jobsMu_);
    return idle_.wait_for(lock, timeout, [&] { return running_ == 0 && jobs_.empty(); });
}

std::optional<uint64_t> ContentChecks::hashOf(const std::string& ref) {
    {
        std::lock_guard lock(cacheMu_);
        if (auto it = hashes_.find(ref); it != hashes_.end()) return it->second;
    }
    auto bytes = loadImageBytes(eng_.link(), ref, opts_.fetch);
    if (!bytes) return std::nullopt;
    auto img = platform::decodeImage(*bytes);
    if (!img) return std::nullopt;
    const uint64_t h = pictureHash(*img);
    std::lock_guard lock(cacheMu_);
    if (hashes_.size() >= opts_.hashCache) hashes_.clear();
    hashes_[ref] = h;
    return h;
}

std::unique_ptr<platform::OcrEngine> ContentChecks::takeEngine() {
    {
        std::lock_guard lock(enginesMu_);
        if (!idleEngines_.empty()) {
            auto e = std::move(idleEngines_.back());
            idleEngines_.pop_back();
            return e;
        }
        if (ocrBroken_ || engines_ >= opts_.workers) return nullptr;
        ++engines_;
    }
    auto loaded = platform::OcrEngine::load();
    if (loaded) return std::move(*loaded);
    std::lock_guard lock(enginesMu_);
    --engines_;
    if (!ocrBroken_) logErr(kTag, "图片识别不可用: {}", loaded.error());
    ocrBroken_ = true;
    return nullptr;
}

void ContentChecks::giveEngine(std::unique_ptr<platform::OcrEngine> engine) {
    std::lock_guard lock(enginesMu_);
    idleEngines_.push_back(std::move(engine));
}

std::optional<std::string> ContentChecks::textOf(const std::string& ref, const core::GroupCfgPtr& gc,
                                                 core::WordHit& hit) {
    {
        std::lock_guard lock(textMu_);
        if (auto it = texts_.find(ref); it != texts_.end()) {
            hit = gc->matchWords(it->second);
            return it->second;
        }
    }
    auto bytes = loadImageBytes(eng_.link(), ref, opts_.fetch);
    if (!bytes) return std::nullopt;
    auto img = platform::decodeImage(*bytes);
    if (!img) return std::nullopt;
    auto engine = takeEngine();
    if (!engine) return std::nullopt;
    std::string all;
    readPictureText(*engine, *img, opts_.ocrBudget, [&](const std::string& text) {
        all += text;
        hit = gc->matchWords(all);
        return !hit.word.empty();
    });
    giveEngine(std::move(engine));
    std::lock_guard lock(textMu_);
    if (texts_.size() >= opts_.textCache) texts_.clear();
    texts_[ref] = all;
    return all;
}

void ContentChecks::check(const Job& job) {
    if (job.adCheck) {
        if (auto h = hashOf(job.ref)) {
            const auto& marks = job.gc->ad_images;
            for (std::size_t i = 0; i < marks.size(); ++i)
                if (auto mark = parseHashText(marks[i]); mark && hashDistance(*mark, *h) <= kSamePictureBits)
                    return adHit(job.event, job.gc, i, job.where);
        }
    }
    if (job.ocrCheck) {
        core::WordHit hit;
        if (textOf(job.ref, job.gc, hit) && !hit.word.empty())
            return group::executePunish(eng_, job.event, job.gc, job.where + "图片中的" + std::string(hit.kind), hit.word);
    }
    if (job.qrCheck) {
        auto bytes = loadImageBytes(eng_.link(), job.ref, opts_.fetch);
        if (bytes && ScanQR(*bytes)) execRecall(eng_, job.event, job.gc, job.where + std::string(kQrRecallReason));
    }
}

void ContentChecks::adHit(const onebot::Event& e, const core::GroupCfgPtr& gc, std::size_t index,
                          std::string_view where) {
    const std::string word = fmt::format("广告图{}", index + 1);
    group::executePunish(eng_, e, gc, std::string(where) + "广告图", word, {}, "已标记的" + word);
}

void ContentChecks::checkBundle(const onebot::Event& e, const core::GroupCfgPtr& gc, const std::string& id) {
    auto r = eng_.link().calls().callAPIData("get_forward_msg", OrderedJson{{"id", id}, {"message_id", id}}, 8s);
    if (!r) {
        if (group::isUnknownCall(r.error())) {
            if (!noForwardCall_.exchange(true))
                logLine(kTag, "当前 OneBot 实现不支持 get_forward_msg，合并转发的内容不再检测");
        } else {
            logErr(kTag, "读取合并转发失败 群 {} 消息 {}: {}", e.group_id, e.message_id, r.error());
        }
        return;
    }
    const BundleContent bundle = bundleContent(*r);
    if (!bundle.text.empty()) {
        if (core::WordHit hit = gc->matchWords(bundle.text); !hit.word.empty())
            return group::executePunish(eng_, e, gc, std::string(kBundle) + std::string(hit.kind), hit.word);
        if (gc->recall_link_on && hasLink(bundle.text)) return execRecall(eng_, e, gc, std::string(kBundle) + "链接");
        const int digits = gc->num_digits > 0 ? static_cast<int>(std::min<int64_t>(gc->num_digits, 64)) : 6;
        if (gc->recall_num_on && hasDigitRun(bundle.text, digits))
            return execRecall(eng_, e, gc, fmt::format("{}{}位以上号码", kBundle, digits));
    }
    const bool ads = gc->ad_image_on && !gc->ad_images.empty();
    const bool ocr = gc->ocr_on && (!gc->fuzzy.empty() || !gc->precise.empty());
    if (!ads && !ocr && !gc->recall_qr_on) return;
    for (const auto& ref : bundle.images)
        enqueue(Job{e, gc, ref, ads, gc->recall_qr_on, ocr, std::string(kBundle)});
}

// ---- commands ----

bool ContentChecks::handleCmd(const group::CommandContext& c) {
    static constexpr group::CommandRoute<ContentChecks> kRoutes[] = {
        {"加广告图", group::Match::Whole,
         [](ContentChecks& self, const group::CommandContext& c, std::string_view) {
             self.addAdPicture(c);
             return true;
         }},
        {"删广告图", group::Match::Prefix,
         [](ContentChecks& self, const group::CommandContext& c, std::string_view rest) {
             self.removeAdPicture(c, rest);
             return true;
         }},
        {"查广告图", group::Match::Whole,
         [](ContentChecks& self, const group::CommandContext& c, std::string_view) {
             self.listAdPictures(c);
             return true;
         }},
    };
    if (group::handleSwitch(c.actions, c.event, c.group, c.text, switches())) return true;
    return group::runRoutes(kRoutes, *this, c);
}

std::vector<std::string> ContentChecks::picturesOf(int64_t group, int64_t messageId) {
    {
        std::lock_guard lock(recentMu_);
        if (auto it = recent_.find(group); it != recent_.end())
            for (const auto& [mid, refs] : it->second)
                if (mid == messageId) return refs;
    }
    auto r = eng_.link().calls().callAPIData("get_msg", OrderedJson{{"message_id", messageId}}, 8s);
    if (!r || !r->is_object()) return {};
    return imageRefs(messageSegments(*r));
}

void ContentChecks::addAdPicture(const group::CommandContext& c) {
    if (!group::requireManager(c.actions, c.event, c.group)) return;
    int64_t replied = 0;
    for (const auto& seg : c.event.message)
        if (seg.type == "reply") replied = parseInt64(seg.data.get("id")).value_or(0);
    if (replied == 0) return c.reply("用法：回复一张图片并发送「加广告图」");
    const onebot::Event e = c.event;
    scope_.spawn("加广告图", [this, e, replied, reply = c.later()] {
        const auto refs = picturesOf(e.group_id, replied);
        if (refs.empty()) return reply("未找到被回复消息中的图片");
        auto h = hashOf(refs.front());
        if (!h) return reply("图片读取失败，无法添加");
        const auto gc = eng_.groups().find(e.group_id);
        if (!gc) return;
        for (std::size_t i = 0; i < gc->ad_images.size(); ++i)
            if (auto mark = parseHashText(gc->ad_images[i]); mark && hashDistance(*mark, *h) <= kSamePictureBits)
                return reply(fmt::format("该图片已是广告图{}", i + 1));
        if (gc->ad_images.size() >= kMaxAdPictures)
            return reply(fmt::format("广告图最多{}张，请先发送「删广告图N」删除", kMaxAdPictures));
        std::string text = fmt::format("已添加广告图{}\n相同或相似的图片将按词汇处罚处理", gc->ad_images.size() + 1);
        if (!gc->ad_image_on) text += "\n发送「开广告图撤回」后生效";
        const std::string mark = hashText(*h);
        group::saveCfg(eng_, e, [mark](GroupCfg& g) { g.ad_images.push_back(mark); }, text);
        logLine("[指令]", "群 {} 用户 {} 标记广告图 {}", e.group_id, e.user_id, mark);
    });
}

void ContentChecks::removeAdPicture(const group::CommandContext& c, std::string_view rest) {
    if (!group::requireManager(c.actions, c.event, c.group)) return;
    const auto& marks = c.group->ad_images;
    auto n = parseInt64(trimView(rest));
    if (!n || *n < 1 || *n > static_cast<int64_t>(marks.size()))
        return c.reply(marks.empty() ? std::string("尚未添加广告图")
                                     : fmt::format("广告图{}不存在，发送「查广告图」查看", trim(rest)));
    const std::string removed = marks[*n - 1];
    group::saveCfg(c.actions, c.event,
                   [i = *n - 1, removed](GroupCfg& g) {
                       if (i < static_cast<int64_t>(g.ad_images.size()) && g.ad_images[i] == removed)
                           g.ad_images.erase(g.ad_images.begin() + i);
                   },
                   fmt::format("已删除广告图{}", *n));
}

void ContentChecks::listAdPictures(const group::CommandContext& c) {
    if (!group::requireManager(c.actions, c.event, c.group)) return;
    const auto& marks = c.group->ad_images;
    if (marks.empty()) return c.reply("尚未添加广告图\n回复一张广告图片并发送「加广告图」标记它");
    std::string out = fmt::format("广告图（共{}张，{}）：", marks.size(), c.group->ad_image_on ? "已开启撤回" : "撤回未开启");
    for (std::size_t i = 0; i < marks.size(); ++i) out += fmt::format("\n{}. 特征 {}", i + 1, marks[i]);
    c.reply(out);
}

}  // namespace orvinex::moderation
