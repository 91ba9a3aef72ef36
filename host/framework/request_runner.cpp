/*
 * Wraps one dispatch to a module in the request's context and turns what came of it, exceptions
 * included, into a plain outcome. The context is opened before the account lookup and closed on
 * each way out. A download is handed on after the context ends but before the host's identity
 * returns.
 */
#include "framework/request_runner.h"

#include <syslog.h>

#include <exception>

#include "framework/host_request.h"
#include "identity/identity.h"
#include "identity/system_accounts.h"
#include "snapshots/attribute_cache.h"

namespace orva {

ApiOutcome ServeRequest(const ModuleRegistry& modules, const ApiCall& call) {
    return ServeRequest(modules, call, ReadProcessIdentity());
}

ApiOutcome ServeRequest(const ModuleRegistry& modules, const ApiCall& call,
                        const ProcessIdentity& host) {
    ApiOutcome outcome;
    HostRequest request(call.method, call.params, call.context);
    HostResponse response;

    RecheckAttributeStores();
    BeginRequest(call.context);
    // Nothing has changed them since they were read or last proven: the
    // switch takes them from here.
    NoteIdentityKnown(RequestSerial(), host);
    // Once per request: the module's identity switch and privilege checks
    // take the account found here.
    if (RequestAccount() == nullptr) {
        // No module has run yet, so this way out only closes the context and leaves hostRestored
        // at true.
        EndRequest();
        outcome.noAccount = true;
        return outcome;
    }
    try {
        outcome.status = modules.Dispatch(call.api, call.version, call.method, request, response,
                                         call.viaGet);
        if (outcome.status == DispatchStatus::Served) {
            // A module that returned without setting an outcome must not pass for a success, since
            // the response's code starts at 0.
            outcome.code = response.IsSet() ? response.code() : kHostNoAnswer;
            outcome.data = response.TakeData();
            if (response.HasDownload()) outcome.download = response.TakeDownload();
        }
        outcome.httpStatus = response.httpStatus();
        outcome.logDetail = response.logDetail();
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "request %s %d %s ended with an exception: %s", call.api.c_str(),
               call.version, call.method.c_str(), e.what());
        // Reported as Served so that the caller looks at the code. A status or log detail set
        // before the module threw is not carried over.
        outcome.status = DispatchStatus::Served;
        outcome.code = kHostModuleFailed;
        outcome.data = Json::Value();
    } catch (...) {
        syslog(LOG_ERR, "request %s %d %s ended with an unknown exception", call.api.c_str(),
               call.version, call.method.c_str());
        outcome.status = DispatchStatus::Served;
        outcome.code = kHostModuleFailed;
        outcome.data = Json::Value();
    }
    EndRequest();
    if (outcome.download.file.valid() && call.downloaded) {
        outcome.downloadAnswered = true;
        call.downloaded(outcome);
    }

    // Runs after the handlers too, since a module that threw may have left the user's identity in
    // force.
    outcome.hostRestored = RestoreProcessIdentity(host, outcome.problem);
    return outcome;
}

}  // namespace orva
