#pragma once
// The hourly chime: a tick every 20 seconds on the engine's clock posts, at each new full
// hour, a short text or a time card to every group that has the chime on; and the owner's
// commands that switch it, choose its form and try it out.

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "engage/context.hpp"
#include "group/registry.hpp"

namespace orvinex::engage {

using group::Engine;
using onebot::Event;

struct ChimeOptions {
    std::chrono::milliseconds tick{20'000};
    // Pause after each group reached, so a pass over many groups is not a burst.
    std::chrono::milliseconds pause{150};
};

// "现在是 HH 点整\nYYYY-MM-DD · 星期X".
std::string chimeText(const std::tm& now);

class Chime final : public group::Feature {
public:
    Chime(Engine& eng, EngageContext ctx, ChimeOptions options = {});
    ~Chime() override;
    std::string_view name() const override { return "整点报时"; }
    void wire(group::Registry& reg) override;
    void Start() override;
    void Stop() override;

    bool handleChimeCmd(const group::CommandContext& c);
    // Posts the chime to every group that has it on (sending paced by timers).
    void chimeAll(const std::tm& now);
    // The card as one image segment, or nothing when it cannot be drawn.
    std::optional<onebot::Segment> chimeImageSegs(const std::tm& now);

private:
    bool switchMode(const group::CommandContext& c, bool image);
    bool testChime(const group::CommandContext& c);
    struct Pass;
    void tick();
    void sendNext(std::shared_ptr<Pass> pass);

    Engine& eng_;
    EngageContext ctx_;
    ChimeOptions opts_;
    std::atomic<int> lastHour_{-1};
    platform::TaskScope scope_;
    std::shared_ptr<platform::Loop> loop_;
};

}  // namespace orvinex::engage
