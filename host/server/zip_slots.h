// How many folder zips the workers write at once. A zip holds its worker
// for as long as its client takes to read it, so that a few slow
// downloads could hold every worker and stall everyone else's requests.
// So at most half of the workers write zips at once, and at most a
// quarter of them for any one user (each bound at least one); a zip past
// either bound is refused as busy (1916) before its headers are sent, and
// its worker, which finds the pipe closed, is free again at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace orva {

class ZipSlots {
public:
    // A zip being sent: its slot is given back when this goes.
    class Held {
    public:
        Held(ZipSlots& slots, std::string user) : slots_(slots), user_(std::move(user)) {}
        ~Held() { slots_.Give(user_); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        ZipSlots& slots_;
        const std::string user_;
    };

    // Safe from any thread; `workers` is how many the daemon has now. Null
    // when `user`'s zip would pass a bound.
    std::unique_ptr<Held> Take(const std::string& user, unsigned workers);

private:
    void Give(const std::string& user);

    std::mutex mutex_;
    unsigned total_ = 0;
    std::map<std::string, unsigned> byUser_;
};

}  // namespace orva
