#pragma once
// The groups' settings as the front-ends see them (group::GroupAdmin), over the App's
// group store, link and counters. Stateless: each front-end keeps its own.

#include "app/app.hpp"
#include "group/group_admin.hpp"

namespace orvinex::app {

class GroupOps final : public group::GroupAdmin {
public:
    explicit GroupOps(App& app) : app_(app) {}

    OrderedJson ListGroups() override;
    OrderedJson GetGroup(int64_t group) override;
    OrderedJson SetGroup(int64_t group, const Json& patch, std::string_view via) override;
    OrderedJson GroupStats(int64_t group) override;
    OrderedJson CopyGroup(int64_t group, const Json& body, std::string_view via) override;

    // How many entries a ranking of the statistics holds.
    static constexpr std::size_t kRankSize = 20;

private:
    // An error answer when the engine is not up or the account is not in the group.
    std::optional<OrderedJson> refuse(int64_t group) const;
    App& app_;
};

}  // namespace orvinex::app
