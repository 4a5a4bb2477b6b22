#include "offi/offi_feature.hpp"

#include "group/command_context.hpp"
#include "offi/offi_text.hpp"

namespace orvinex::offi {

OffiRelay::OffiRelay(group::Engine& eng, std::filesystem::path dataDir, OffiOptions options)
    : eng_(eng), mgr_(std::make_unique<OffiMgr>(std::move(dataDir), std::move(options))) {
    binder_ = std::make_unique<OffiBinder>(*mgr_, eng_);
    // The lambda holds a raw binder pointer. That works because binder_ is declared before
    // relayer_ and so is destroyed after it.
    relayer_ = std::make_unique<OffiRelayer>(
        *mgr_, eng_, [b = binder_.get()](const std::string& app, int64_t group, int64_t qq) {
            return b->memberOpenID(app, group, qq);
        });
    cmds_ = std::make_unique<OffiCommands>(*mgr_, eng_, *binder_);
    mgr_->setGroupMessageHandler([this](OffiBot& bot, const OffiGroupMsg& m) {
        relayer_->noteInbound(bot.appId(), m.groupOpenID, m.id);
        binder_->offiLearn(bot, m.groupOpenID, m.memberOpenID, m.content);
        binder_->bindHit(bot, m.groupOpenID, m.content);
    });
}

// Stop may already have been called by the owner, so both calls inside it must bear being
// repeated.
OffiRelay::~OffiRelay() { Stop(); }

void OffiRelay::wire(group::Registry& reg) {
    reg.claim(reg.services.learn, name(), [this](const onebot::Event& e) {
        if (relayer_->recognise(e)) return;
        // Learning pairs a message with the official bot's copy of it: with no bot online
        // no copy can come.
        if (!mgr_->anyOnline()) return;
        binder_->onebotLearn(e.group_id, e.user_id, onebotNormText(e.message, e.raw_message));
    });
    reg.claim(reg.services.offiTrySend, name(),
              [this](int64_t group, const onebot::Message& segments, SendDone done, ViaOneBot viaOneBot) {
                  return relayer_->offiTrySend(group, segments, std::move(done), std::move(viaOneBot));
              });
    reg.stage(group::Stage::RelayEcho, name(), [this](const group::GroupMessage& m) { return relayer_->recognise(m.event); });
    reg.route(group::Route::Offi, name(), [this](const group::CommandContext& c) { return cmds_->handleOffiCmd(c); });
}

void OffiRelay::Start() { mgr_->Start(); }

void OffiRelay::Stop() {
    relayer_->Stop();
    mgr_->Stop();
}

}  // namespace orvinex::offi
