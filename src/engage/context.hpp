#pragma once
// What the engagement features share: the three counter stores, the avatar cache and the
// font source (the process-wide font; tests may hand in another, or none).

#include <functional>
#include <memory>

#include "engage/counters.hpp"
#include "engage/render/avatars.hpp"
#include "engage/render/cards.hpp"
#include "group/engine.hpp"

namespace orvinex::engage {

using platform::Image;

struct EngageContext {
    std::shared_ptr<StatsStore> stats;
    std::shared_ptr<InviteStore> invites;
    std::shared_ptr<CheckinStore> checkins;
    std::shared_ptr<render::AvatarCache> avatars;
    std::function<std::shared_ptr<const platform::Font>()> font = render::loadReplyAssets;
};

// The configured persona words, for the cards.
render::Persona currentPersona(group::Engine& eng);
// Local calendar time on the engine's clock.
std::tm localNow(group::Engine& eng);
// One image segment carrying JPEG bytes ("base64://…").
onebot::Segment jpegSeg(const std::string& jpeg);
// Sends an image and schedules its self-recall; false when sending failed (the error is
// passed back for the caller's log line).
Result<int64_t> sendImageRecalled(group::Engine& eng, int64_t group, const std::string& jpeg);

}  // namespace orvinex::engage
