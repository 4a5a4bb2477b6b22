#include "engage/context.hpp"

#include "core/brand.hpp"
#include "platform/crypto.hpp"

namespace orvinex::engage {

render::Persona currentPersona(group::Engine& eng) {
    auto cfg = eng.config().get();
    return render::Persona{core::botName(*cfg), core::brandWord(*cfg)};
}

std::tm localNow(group::Engine& eng) { return eng.clock().localTime(eng.clock().now()); }

onebot::Segment jpegSeg(const std::string& jpeg) { return onebot::imageSeg("base64://" + platform::base64Encode(jpeg)); }

Result<int64_t> sendImageRecalled(group::Engine& eng, int64_t group, const std::string& jpeg) {
    auto id = eng.sendGroupWait(group, {jpegSeg(jpeg)});
    if (id) eng.scheduleSelfRecall(group, *id);
    return id;
}

}  // namespace orvinex::engage
