#pragma once
// Sound-alike words: with "开拼音匹配" a message that missed every word as written is matched
// by sound against the fuzzy words of three syllables or more and the group's sound words
// ("加拼音词…", any length). A hit is punished like a word hit; the notice shows the masked
// word and that it was matched by its sound. Commands (owner or master): "开拼音匹配" /
// "关拼音匹配", "加拼音词xx", "删拼音词xx", "查拼音词".

#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/group_store.hpp"
#include "core/sound_match.hpp"
#include "group/engine.hpp"
#include "group/registry.hpp"

namespace orvinex::moderation {

class SoundWords final : public group::Feature {
public:
    explicit SoundWords(group::Engine& eng) : eng_(eng) {}
    std::string_view name() const override { return "拼音匹配"; }
    void wire(group::Registry& reg) override;

private:
    bool detect(const group::GroupMessage& m);
    bool handleCmd(const group::CommandContext& c);
    void addWord(const group::CommandContext& c, std::string_view rest);
    void removeWord(const group::CommandContext& c, std::string_view rest);
    void listWords(const group::CommandContext& c);
    // The matcher of the record's lists, kept while the record is the group's.
    std::shared_ptr<const core::SoundMatcher> matcherOf(const core::GroupCfgPtr& gc);

    group::Engine& eng_;
    std::mutex mu_;
    std::map<const core::GroupCfg*, std::pair<std::weak_ptr<const core::GroupCfg>, std::shared_ptr<const core::SoundMatcher>>>
        matchers_;
    bool unavailableLogged_ = false;
};

}  // namespace orvinex::moderation
