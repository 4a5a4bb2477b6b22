#include "app/account_stores.hpp"

namespace orvinex::app {

void AccountStores::add(std::shared_ptr<core::ManagedStore> store) {
    std::lock_guard lock(mu_);
    stores_.push_back(std::move(store));
}

bool AccountStores::empty() const {
    std::lock_guard lock(mu_);
    return stores_.empty();
}

std::vector<std::shared_ptr<core::ManagedStore>> AccountStores::all() const {
    std::lock_guard lock(mu_);
    return stores_;
}

void AccountStores::flush() {
    for (auto& s : all()) s->flush();
}

void AccountStores::stop() {
    for (auto& s : all()) s->Stop();
}

void AccountStores::hold() {
    const auto stores = all();
    for (auto& s : stores) s->Stop();
    for (auto& s : stores) s->flush();
}

void AccountStores::resume(const std::filesystem::path& dir) {
    const auto stores = all();
    for (auto& s : stores) s->repoint(baseDir_ / dir);
    for (auto& s : stores) s->Start();
}

void AccountStores::moveTo(const std::filesystem::path& dir) {
    hold();
    resume(dir);
}

}  // namespace orvinex::app
