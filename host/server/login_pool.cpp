/*
 * Runs password checks on a fixed set of threads fed from one bounded queue. Submit queues a
 * check, a thread in Run takes it, checks it without holding the mutex and appends the outcome to
 * the finished list, then adds to an eventfd whose reader collects the list with TakeResults. The
 * mutex guards the queue, the results, the stop flag, the settings and the pending replacements.
 * Reload hands each thread a new checker through its own slot, so no running check sees its
 * checker change.
 */
#include "server/login_pool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/password_hash.h"
#include "common/text.h"
#include "common/wipe.h"
#include "identity/system_accounts.h"
#include "server/pam_check.h"

namespace orva {

namespace {

// What PAM is asked to check for an account the rules refuse: a name no
// account can have (":" separates the fields of /etc/passwd, and no tool
// makes such a name).
constexpr char kNoAccount[] = "orva:no-account";

// The copy is shared and const, so a check goes on reading the settings it began with after a
// reload has put others in their place.
std::shared_ptr<const Config> SettingsOf(const Config& config) {
    auto settings = std::make_shared<Config>(config);
    settings->users.clear();
    return settings;
}

}  // namespace

std::unique_ptr<LoginPool> LoginPool::Create(const Config& config, unsigned threads,
                                             size_t maxWaiting, std::string& error) {
    std::unique_ptr<LoginPool> pool(new LoginPool());
    pool->maxWaiting_ = maxWaiting;
    pool->ready_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!pool->ready_.valid()) {
        error = ErrnoText("cannot make the login pool's eventfd");
        return nullptr;
    }
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
        std::unique_ptr<PasswordChecker> checker = PasswordChecker::Create(config, error);
        if (!checker) return nullptr;
        pool->checkers_.push_back(std::move(checker));
    }
    // Null slots, one per thread: null means that no replacement waits.
    pool->replacements_.resize(pool->checkers_.size());
    pool->settings_ = SettingsOf(config);
    // Threads start last, because Run uses the checkers, the slots and the settings at once; the
    // checkers' vector keeps its size from here on.
    for (size_t i = 0; i < pool->checkers_.size(); ++i) {
        LoginPool* self = pool.get();
        pool->threads_.emplace_back([self, i] { self->Run(i); });
    }
    return pool;
}

bool LoginPool::Reload(const Config& config, std::string& error) {
    // Made before the lock: each costs a hash.
    std::vector<std::unique_ptr<PasswordChecker>> fresh;
    for (size_t i = 0; i < checkers_.size(); ++i) {
        std::unique_ptr<PasswordChecker> checker = PasswordChecker::Create(config, error);
        if (!checker) return false;
        fresh.push_back(std::move(checker));
    }
    std::shared_ptr<const Config> settings = SettingsOf(config);
    const std::lock_guard<std::mutex> lock(mutex_);
    // A second reload before an idle thread wakes overwrites the slot, so that thread goes
    // straight to the newest checker.
    replacements_ = std::move(fresh);
    settings_ = std::move(settings);
    return true;
}

LoginPool::~LoginPool() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, or a thread that has just found nothing to do could miss the
        // notification and sleep on, and the join would never return.
        stopping_ = true;
        for (Check& check : waiting_) Wipe(check.password);
        waiting_.clear();
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

bool LoginPool::Submit(uint64_t id, std::string name, std::optional<UserEntry> user,
                       std::string password) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Counts only checks no thread has taken yet; a limit of 0 refuses every login.
        if (waiting_.size() >= maxWaiting_) {
            Wipe(password);
            return false;
        }
        waiting_.push_back({id, std::move(name), std::move(user), std::move(password)});
    }
    changed_.notify_one();
    return true;
}

std::vector<LoginPool::Result> LoginPool::TakeResults() {
    uint64_t count = 0;
    // Emptied before the results are taken: one that finishes in between signals again, at worst
    // for an empty list. The other way round its signal would be lost. The second read fails, as
    // the eventfd doesn't block, and ends the loop.
    while (read(ready_.get(), &count, sizeof count) > 0) {
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Result> results = std::move(done_);
    done_.clear();
    return results;
}

void LoginPool::Run(size_t index) {
    for (;;) {
        Check check;
        std::shared_ptr<const Config> settings;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            if (stopping_) return;
            check = std::move(waiting_.front());
            waiting_.pop_front();
            if (replacements_[index]) checkers_[index] = std::move(replacements_[index]);
            settings = settings_;
        }
        bool ok = false;
        bool timedOut = false;
        const bool system = settings->accounts.source == AccountSource::System;
        if (system) {
            ok = CheckSystemAccount(*settings, check, timedOut);
        } else {
            // Needs no lock: only thread `index` touches this checker.
            ok = checkers_[index]->Check(check.user ? &*check.user : nullptr, check.password);
        }
        std::string rehash;
        // Must come before the wipe, since a new hash needs the plain password. If hashing fails,
        // the login still counts and `rehash` stays empty.
        if (ok && !system && HashMethod(check.user->passwordHash) != CurrentHashMethod()) {
            std::string ignored;
            if (!HashPassword(check.password, rehash, ignored)) rehash.clear();
        }
        Wipe(check.password);
        if (check.user) Wipe(check.user->passwordHash);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_.push_back({check.id, ok, timedOut, std::move(rehash)});
        }
        // Written after the result is stored, so a woken reader finds it. Writes add up: three
        // results before a read leave 3, which one read clears.
        const uint64_t one = 1;
        (void)!write(ready_.get(), &one, sizeof one);
    }
}

bool LoginPool::CheckSystemAccount(const Config& settings, const Check& check, bool& timedOut) {
    const std::optional<UserEntry> account = LookUpAccount(settings, check.name);
    // PAM reads the password up to its first NUL.
    const bool whole = check.password.find('\0') == std::string::npos;
    // A password "abc", NUL, "xyz" would pass as "abc", so it is refused whatever PAM says.
    const bool admitted = account.has_value() && whole;
    const PamVerdict verdict =
        CheckWithPam(settings.accounts.pamService, admitted ? check.name : kNoAccount,
                     whole ? check.password : std::string(),
                     std::chrono::seconds(settings.accounts.pamTimeoutSeconds));
    timedOut = verdict == PamVerdict::TimedOut;
    // `admitted` is tested again, so a verdict on the substitute name can't let anyone in.
    return admitted && verdict == PamVerdict::Accepted;
}

}  // namespace orva
