#include "server/login_pool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/password_hash.h"
#include "common/text.h"

namespace orva {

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
    pool->replacements_.resize(pool->checkers_.size());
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
    const std::lock_guard<std::mutex> lock(mutex_);
    replacements_ = std::move(fresh);
    return true;
}

LoginPool::~LoginPool() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (Check& check : waiting_) explicit_bzero(check.password.data(), check.password.size());
        waiting_.clear();
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

bool LoginPool::Submit(uint64_t id, std::optional<UserEntry> user, std::string password) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_.size() >= maxWaiting_) {
            explicit_bzero(password.data(), password.size());
            return false;
        }
        waiting_.push_back({id, std::move(user), std::move(password)});
    }
    changed_.notify_one();
    return true;
}

std::vector<LoginPool::Result> LoginPool::TakeResults() {
    uint64_t count = 0;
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
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            if (stopping_) return;
            check = std::move(waiting_.front());
            waiting_.pop_front();
            if (replacements_[index]) checkers_[index] = std::move(replacements_[index]);
        }
        PasswordChecker& checker = *checkers_[index];
        const bool ok = checker.Check(check.user ? &*check.user : nullptr, check.password);
        std::string rehash;
        if (ok && HashMethod(check.user->passwordHash) != CurrentHashMethod()) {
            std::string ignored;
            if (!HashPassword(check.password, rehash, ignored)) rehash.clear();
        }
        explicit_bzero(check.password.data(), check.password.size());
        if (check.user) explicit_bzero(check.user->passwordHash.data(), check.user->passwordHash.size());
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_.push_back({check.id, ok, std::move(rehash)});
        }
        const uint64_t one = 1;
        (void)!write(ready_.get(), &one, sizeof one);
    }
}

}  // namespace orva
