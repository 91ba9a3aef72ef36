// The logins and logouts the master answers: a login through the
// throttle to the password check (on the login pool's threads) and a
// session in the store; a logout ends its session there first.
#include "server/master.h"

#include <optional>
#include <string>

#include "common/log.h"
#include "common/wipe.h"
#include "server/access_log.h"
#include "server/refusals.h"

namespace orva::master {

namespace {

void Log(const std::string& line) { LogLine(line); }

}  // namespace

void Master::OnLogin(unsigned id, Login login) {
    LoginReply reply;
    reply.id = login.id;
    if (stopping_) {
        reply.status = kShuttingDown.httpStatus;
        reply.code = kShuttingDown.code;
        sessions_->CountLogin(LoginOutcome::Failed);
    } else if (!throttle_.Allows(login.user, login.client,
                                 known_->Vouches(login.knownBrowser, login.user))) {
        reply.status = kTooManyFailures.httpStatus;
        reply.code = kTooManyFailures.code;
        sessions_->CountLogin(LoginOutcome::Throttled);
    } else {
        const UserEntry* entry = config_.FindUser(login.user);
        std::optional<UserEntry> user;
        if (entry != nullptr) user = *entry;
        // Each front numbers its own logins: the check has a number of the
        // master's.
        const uint64_t check = nextCheck_++;
        if (logins_->Submit(check, login.user, std::move(user), std::move(login.password))) {
            checking_[check] = {login.user, login.client, id, login.id};
            return;
        }
        reply.status = kBusy.httpStatus;
        reply.code = kBusy.code;
        sessions_->CountLogin(LoginOutcome::Failed);
    }
    Wipe(login.password);
    Send(*FrontChannel(id), reply);
}

void Master::OnLogout(unsigned id, Logout logout) {
    LogoutReply reply;
    reply.id = logout.id;
    // Ended in the store before the answer: no worker accepts the session
    // once the client hears it is over.
    reply.user = sessions_->End(logout.session).value_or("");
    Wipe(logout.session);
    Send(*FrontChannel(id), reply);
}

void Master::OnLoginsDone() {
    for (const LoginPool::Result& result : logins_->TakeResults()) {
        const auto found = checking_.find(result.id);
        if (found == checking_.end()) continue;
        const Checking checked = found->second;
        checking_.erase(found);
        LoginReply reply;
        reply.id = checked.id;
        std::string error;
        if (result.timedOut) {
            // Counted as a failure: a stack that is slow only on a wrong
            // password must not make guesses free.
            throttle_.Failed(checked.user, checked.client);
            Log("the PAM check of " + QuotedForLog(checked.user) + " took longer than " +
                std::to_string(config_.accounts.pamTimeoutSeconds) + " s; login refused");
            reply.status = kInternalError.httpStatus;
            reply.code = kInternalError.code;
            sessions_->CountLogin(LoginOutcome::Failed);
        } else if (!result.ok) {
            throttle_.Failed(checked.user, checked.client);
            reply.status = kLoginFailed.httpStatus;
            reply.code = kLoginFailed.code;
            sessions_->CountLogin(LoginOutcome::Refused);
        } else if (!sessions_->Add(checked.user, reply.session, error)) {
            Log("cannot make a session: " + error);
            reply.status = kInternalError.httpStatus;
            reply.code = kInternalError.code;
            sessions_->CountLogin(LoginOutcome::Failed);
        } else {
            sessions_->CountLogin(LoginOutcome::Good);
            throttle_.Succeeded(checked.user, checked.client);
            reply.status = 200;
            reply.code = 0;
            reply.knownBrowser = known_->Issue(checked.user);
            if (!result.rehash.empty()) Rehash(checked.user, result.rehash);
        }
        // A front that went meanwhile has no one to tell.
        if (Channel* front = FrontChannel(checked.front)) Send(*front, reply);
        Wipe(reply.session);
    }
}

// A password that checked out against a hash of an older or cheaper method
// is stored again with the current one: in time every hash costs what the
// stand-in costs, and no timing tells a user with an old hash from none.
// The configuration in use takes the new hash too, so that the next reload
// sees no changed password (which would end the user's sessions).
void Master::Rehash(const std::string& user, const std::string& hash) {
    // Only over the hash the password was checked against: an
    // administrator who set a new password in the file meanwhile (not yet
    // reloaded) keeps it.
    const UserEntry* checked = config_.FindUser(user);
    if (checked == nullptr) return;
    const std::string old = checked->passwordHash;
    std::string error;
    if (!StorePasswordHash(configPath_, user, hash, error, &old)) {
        Log("cannot store a current hash for " + QuotedForLog(user) + ": " + error);
        return;
    }
    for (UserEntry& entry : config_.users) {
        if (entry.name == user) entry.passwordHash = hash;
    }
    Log("stored the password of " + QuotedForLog(user) + " with the current hash method");
}

}  // namespace orva::master
