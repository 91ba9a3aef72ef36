/*
 * Counts running zips in total and per user under one mutex; Take raises both counts and the Held
 * it returns lowers them on destruction, so it must not outlive the ZipSlots.
 */
#include "server/zip_slots.h"

#include <algorithm>

namespace orva {

std::unique_ptr<ZipSlots::Held> ZipSlots::Take(const std::string& user, unsigned workers) {
    const unsigned allBound = std::max(1u, workers / 2);
    const unsigned userBound = std::max(1u, workers / 4);
    const std::lock_guard<std::mutex> hold(mutex_);
    unsigned& own = byUser_[user];
    if (total_ >= allBound || own >= userBound) {
        // The lookup above may have just created a zero entry.
        if (own == 0) byUser_.erase(user);
        return nullptr;
    }
    ++own;
    ++total_;
    return std::make_unique<Held>(*this, user);
}

void ZipSlots::Give(const std::string& user) {
    const std::lock_guard<std::mutex> hold(mutex_);
    --total_;
    if (--byUser_[user] == 0) byUser_.erase(user);
}

}  // namespace orva
