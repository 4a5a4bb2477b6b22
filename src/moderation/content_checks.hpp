#pragma once
// What spam hides in: pictures already known as ads, the visible texts of shared cards, and
// the messages inside forwarded bundles. Each check has its group switch (off by default):
// - "开广告图撤回" / "关广告图撤回": a picture within a few bits of the perceptual hash of a
//   picture a manager marked with "加广告图" (a reply to it) is handled like a word hit;
//   "查广告图" and "删广告图N" list and remove the marks (kept in the group's record).
// - "开转发内容检测" / "关转发内容检测": the texts of JSON/XML cards (prompt, title,
//   description) are matched against the word lists on the event worker; a forwarded bundle
//   is fetched (get_forward_msg, in a task) and its texts, links, QR codes and pictures go
//   through the same checks, one level deep and bounded.
// - "开图片识别" / "关图片识别": the text in pictures is read (OCR) and matched against the word
//   lists; a hit is handled like a word hit.
// Pictures are fetched, hashed and read by two workers off the event worker; a flood of pictures
// beyond the waiting room is left unread, it never delays text or commands.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/group_settings.hpp"
#include "core/group_store.hpp"
#include "group/engine.hpp"
#include "group/registry.hpp"
#include "moderation/qr_check.hpp"
#include "platform/ocr.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::moderation {

using core::kMaxAdPictures;

struct ContentCheckOptions {
    std::size_t workers = 2;      // pictures fetched and hashed at the same time
    std::size_t waiting = 200;    // pictures waiting beyond them; more are left unread
    std::size_t hashCache = 4096;  // hashes kept per picture reference
    std::size_t textCache = 1024;  // pictures' texts kept per reference
    std::chrono::milliseconds ocrBudget{250};  // reading one picture's text, at most
    QrCheckOptions fetch;         // how pictures are fetched
};

class ContentChecks final : public group::Feature {
public:
    ContentChecks(group::Engine& eng, ContentCheckOptions options = {});
    ~ContentChecks() override;

    std::string_view name() const override { return "内容检测"; }
    void wire(group::Registry& reg) override;
    void Stop() override;

    // Waits until no picture waits or is being read (tests and benchmarks).
    bool waitIdle(std::chrono::milliseconds timeout);

private:
    // What is to be done with a fetched picture.
    struct Job {
        onebot::Event event;
        core::GroupCfgPtr gc;
        std::string ref;
        bool adCheck = false;  // compare with the group's ad pictures
        bool qrCheck = false;  // look for a QR code (pictures inside a bundle)
        bool ocrCheck = false; // read its text and match it against the words
        std::string where;     // "" for the message itself, "合并转发中" inside a bundle
    };

    bool inspect(const onebot::Event& e, const core::GroupCfgPtr& gc, const onebot::Message& segments);
    bool exempt(const onebot::Event& e, const core::GroupCfgPtr& gc);
    void remember(const onebot::Event& e, const onebot::Message& segments);
    void enqueue(Job job);
    void runWorker();
    void check(const Job& job);
    std::optional<uint64_t> hashOf(const std::string& ref);
    // The picture's text, read once per reference; nothing when it cannot be read.
    std::optional<std::string> textOf(const std::string& ref, const core::GroupCfgPtr& gc, core::WordHit& hit);
    std::unique_ptr<platform::OcrEngine> takeEngine();
    void giveEngine(std::unique_ptr<platform::OcrEngine> engine);
    void checkBundle(const onebot::Event& e, const core::GroupCfgPtr& gc, const std::string& id);
    void adHit(const onebot::Event& e, const core::GroupCfgPtr& gc, std::size_t index, std::string_view where);

    bool handleCmd(const group::CommandContext& c);
    void addAdPicture(const group::CommandContext& c);
    void removeAdPicture(const group::CommandContext& c, std::string_view rest);
    void listAdPictures(const group::CommandContext& c);
    // The picture references of a message: from the recent pictures, else from get_msg.
    std::vector<std::string> picturesOf(int64_t group, int64_t messageId);

    group::Engine& eng_;
    ContentCheckOptions opts_;
    platform::TaskScope scope_;

    std::mutex jobsMu_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;
    std::size_t running_ = 0;
    bool closing_ = false;
    int64_t dropped_ = 0;

    std::mutex cacheMu_;
    std::unordered_map<std::string, uint64_t> hashes_;

    // The newest messages with pictures of each group: message id → references.
    std::mutex recentMu_;
    std::map<int64_t, std::deque<std::pair<int64_t, std::vector<std::string>>>> recent_;

    std::atomic<bool> noForwardCall_{false};

    // One loaded text reader per worker, loaded when a group first wants pictures read.
    std::mutex enginesMu_;
    std::vector<std::unique_ptr<platform::OcrEngine>> idleEngines_;
    std::size_t engines_ = 0;
    bool ocrBroken_ = false;
    std::mutex textMu_;
    std::unordered_map<std::string, std::string> texts_;
};

}  // namespace orvinex::moderation
