// The front's side of the master's channel: logins and logouts handed to
// the master and their replies brought back, the overdue jobs told, and
// what the master sends (workers to add and retire, the stop). A master that goes away or breaks
// the protocol stops the front.
#include <utility>

#include <boost/beast/core.hpp>

#include "common/json.h"
#include "common/log.h"
#include "common/wipe.h"
#include "server/front_http.h"
#include "server/front_request.h"
#include "server/front_server.h"
#include "server/refusals.h"

namespace orva {

namespace {

void Log(const std::string& line) { LogLine("front: " + line); }

}  // namespace

// The work is posted to strand_, so the caller goes on before the login is looked at, and even a
// refusal comes through `done`.
void Front::SubmitLogin(Login login, Done done) {
    asio::post(strand_, [this, login = std::move(login), done = std::move(done)]() mutable {
        // MasterGone answers and empties logins_ once, so an entry added after it would never be
        // answered.
        if (!masterUp_ || ended_) {
            Wipe(login.password);
            Reply reply = RefusalReply(kShuttingDown);
            reply.user = login.user;
            reply.what = "login";
            return done(std::move(reply));
        }
        // Logins and logouts draw on one counter and share logins_, so an id names one entry; the
        // entry's last field tells which kind it is.
        login.id = nextId_++;
        // The entry must stand before the flush: if the channel turns out broken there, MasterGone
        // answers what it finds in logins_, this login included.
        logins_[login.id] = {std::move(done), login.user, false};
        Send(*master_, login);
        // The password is wiped here, and its frame's tail once sent; the
        // connection wiped the bytes it read it from.
        Wipe(login.password);
        FlushMaster();
    });
}

// Takes the same path as SubmitLogin, but a refusal here also clears the cookie, so the browser
// forgets its session even if the master is not told.
void Front::SubmitLogout(Logout logout, Done done) {
    asio::post(strand_, [this, logout = std::move(logout), done = std::move(done)]() mutable {
        if (!masterUp_ || ended_) {
            Reply reply = RefusalReply(kShuttingDown);
            reply.what = "logout";
            reply.headers.emplace_back("Set-Cookie", SessionCookieHeader("", true));
            return done(std::move(reply));
        }
        logout.id = nextId_++;
        // No user is known yet; the access line gets it from the master's reply in OnLogoutReply.
        logins_[logout.id] = {std::move(done), "", true};
        Send(*master_, logout);
        FlushMaster();
    });
}

// At most one wait for writing is pending. A call made during it returns at once, since the wait's
// handler flushes again and so takes along what was queued meanwhile.
void Front::FlushMaster() {
    if (masterWriting_ || !masterUp_) return;
    const Channel::Io io = master_->Flush();
    if (io == Channel::Io::Broken) return MasterGone("cannot write to the master");
    // Again means the socket takes no more for now; the rest goes out once it is writable.
    if (io != Channel::Io::Again) return;
    masterWriting_ = true;
    masterWait_.async_wait(asio::posix::stream_descriptor::wait_write,
                           [this](beast::error_code error) {
                               // Cleared before the call below, which would otherwise return
                               // without writing.
                               masterWriting_ = false;
                               // MasterGone closes masterWait_, which ends a pending wait with an
                               // error; nothing is left to write then.
                               if (error) return;
                               FlushMaster();
                           });
}

// Each wait serves one round of reading and is set again at its end, as long as the master is up.
void Front::ReadMaster() {
    masterWait_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [this](beast::error_code error) {
                               if (error || !masterUp_) return;
                               // The result is looked at only after the frames are handled, so a
                               // reply that arrived just before the master closed its end still
                               // reaches its client.
                               const Channel::Io io = master_->Fill();
                               Frame frame;
                               bool broken = false;
                               // masterUp_ is asked in each round because a frame's handler may
                               // itself call MasterGone, after which no further frame may be acted
                               // on.
                               while (masterUp_ && master_->Next(frame, broken))
                                   OnMasterFrame(frame);
                               if (broken)
                                   return MasterGone("the master sent what breaks the protocol");
                               if (io == Channel::Io::Closed || io == Channel::Io::Broken) {
                                   return MasterGone("the master went away");
                               }
                               if (masterUp_) ReadMaster();
                           });
}

// The entry is erased before `done` and MaybeEnd run, so both find logins_ without it. `found` is
// invalid from then on; callers copy what they need from the entry first.
void Front::AnswerLogin(std::map<uint64_t, PendingLogin>::iterator found, Reply answer) {
    Done done = std::move(found->second.done);
    logins_.erase(found);
    done(std::move(answer));
    MaybeEnd();
}

// What the master may send the front, once it is set up.
constexpr Receipt<Front> Front::kFromMaster[] = {
    {MessageType::LoginReply, false, Take<Front, LoginReply, &Front::OnLoginReply>,
     "a login reply that answers nothing"},
    {MessageType::LogoutReply, false, Take<Front, LogoutReply, &Front::OnLogoutReply>,
     "a logout reply that answers nothing"},
    {MessageType::AddWorker, false, Take<Front, AddWorker, &Front::OnAddWorker>,
     "an unusable worker channel"},
    {MessageType::RetireWorker, false, Take<Front, RetireWorker, &Front::OnRetireWorker>,
     "an unusable retirement"},
    {MessageType::Stop, false, Take<Front, Stop, &Front::OnStop>, "an unusable stop"},
};

void Front::OnMasterFrame(Frame& frame) {
    // Checked when compiling: a row in the table that the check does not permit stops the build.
    static_assert(TakesOnlyPermitted(kFromMaster, Peer::Master, Peer::Front));
    if (const char* broken = Deliver(kFromMaster, fromMaster_,
                                     "the master sent a message it may not send", *this, frame)) {
        MasterGone(broken);
    }
}

// The id must name a pending login. An unknown id, or one that belongs to a logout, counts as a
// broken protocol and ends the channel rather than being skipped.
void Front::OnLoginReply(LoginReply reply) {
    const auto found = logins_.find(reply.id);
    if (found == logins_.end() || found->second.logout) {
        return MasterGone("a login reply that answers nothing");
    }
    Reply answer;
    answer.status = static_cast<unsigned>(reply.status);
    answer.code = reply.code;
    answer.user = found->second.user;
    answer.what = "login";
    // Code 0 alone is not enough: a session that could not stand in a Set-Cookie line, one with a
    // ";" in it for example, is not passed on.
    if (reply.code == 0 && IsCookieValue(reply.session)) {
        Json::Value body(Json::objectValue);
        body["code"] = 0;
        body["data"]["session"] = reply.session;
        answer.body = CompactJson(body);
        answer.headers.emplace_back("Set-Cookie", SessionCookieHeader(reply.session, false));
        if (IsCookieValue(reply.knownBrowser)) {
            answer.headers.emplace_back("Set-Cookie", KnownBrowserCookieHeader(reply.knownBrowser));
        }
    } else {
        // The master sends just a code, so the wording is looked up here. A code outside this list
        // gets the internal error's body below.
        for (const Refusal* refusal :
             {&kLoginFailed, &kTooManyFailures, &kInternalError, &kShuttingDown, &kBusy}) {
            if (refusal->code == reply.code) answer.body = CompactJson(RefusalBody(*refusal));
        }
        if (answer.body.empty()) answer.body = CompactJson(RefusalBody(kInternalError));
    }
    Wipe(reply.session);
    AnswerLogin(found, std::move(answer));
}

void Front::OnLogoutReply(LogoutReply reply) {
    const auto found = logins_.find(reply.id);
    if (found == logins_.end() || !found->second.logout) {
        return MasterGone("a logout reply that answers nothing");
    }
    Reply answer;
    answer.body = "{\"code\":0,\"data\":null}";
    answer.user = reply.user;
    answer.what = "logout";
    // Whatever the master says, the browser need not keep the cookie.
    answer.headers.emplace_back("Set-Cookie", SessionCookieHeader("", true));
    AnswerLogin(found, std::move(answer));
}

// dispatchers_ must not be empty, as its first is the starting choice. The counts are what each
// loop last stored, so the shares are even only roughly.
void Front::OnAddWorker(AddWorker added) {
    // To the loop with the fewest workers, so that each has its share, and
    // of those to one with jobs waiting.
    Dispatcher* target = dispatchers_[0].get();
    for (const auto& other : dispatchers_) {
        // With workers 2, 1, 1 and waiting jobs 0, 0, 3 the third is chosen: the second beats the
        // first on workers, then the third beats the second on waiting jobs. On a full tie the
        // earlier one stays.
        if (other->workers() < target->workers() ||
            (other->workers() == target->workers() && other->waiting() > target->waiting())) {
            target = other.get();
        }
    }
    // Remembered so that OnRetireWorker can find the dispatcher by slot alone.
    owners_[added.slot] = target;
    target->TakeWorker(added.slot, std::move(added.channel));
}

void Front::OnRetireWorker(RetireWorker retired) {
    const auto owner = owners_.find(retired.slot);
    // A slot without an owner is passed over, so a second retirement of the same slot does
    // nothing.
    if (owner != owners_.end()) {
        owner->second->Retire(retired.slot);
        owners_.erase(owner);
    }
}

void Front::OnStop(Stop) { BeginStop(); }

// Reached from reading, writing and the handlers alike; the first call does the work and later
// ones return. During a stop the master's going is expected, so it is neither logged nor turned
// into a failing status.
void Front::MasterGone(const std::string& why) {
    if (!masterUp_) return;
    if (!shared_.stopping) {
        Log(why + "; stopping");
        status_ = 1;
    }
    // Cleared before anything is answered, so a flush or another MasterGone reached from below
    // returns at once.
    masterUp_ = false;
    beast::error_code ignored;
    masterWait_.close(ignored);
    // Without the master no login is answered and no worker comes back:
    // what waits is refused, the jobs in flight are answered, then the
    // front ends.
    for (auto& [id, pending] : logins_) {
        Reply reply = RefusalReply(kShuttingDown);
        reply.user = pending.user;
        reply.what = pending.logout ? "logout" : "login";
        pending.done(std::move(reply));
    }
    // Cleared only after the loop, which needs the map unchanged while it calls each `done`.
    // SubmitLogin and SubmitLogout post their work, so a call to them from a `done` cannot add an
    // entry meanwhile.
    logins_.clear();
    for (const auto& dispatcher : dispatchers_) dispatcher->RefuseQueued(kShuttingDown);
    if (!shared_.stopping) StopTaking();
    MaybeEnd();
}

}  // namespace orva
