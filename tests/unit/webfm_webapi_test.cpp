// The frame every handler runs through (FileWebAPI), driven by a handler
// whose Process does whatever the test scripts: the identity switch, the
// one outcome handed to the host, the error helpers and the mask.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <quillbay/webfm_webapi.h>

#include "module_fixture.h"

namespace {

// Passes itself to the scripted work, so a test can call the handler's setters from inside
// Process, at the point where a real handler would.
class ScriptedHandler final : public Quillbay::FileWebAPI {
public:
    using Work = std::function<void(ScriptedHandler&)>;

    // Without work the handler still runs the whole frame; tests use this when the outcome is
    // stored from outside Process or Run is not called at all.
    ScriptedHandler(ORVA::APIRequest* request, ORVA::APIResponse* response,
                    Work work = {})
        : FileWebAPI(request, response), work_(std::move(work)) {}

    // Recorded among the host calls, so that its place in the frame shows.
    void Process() override {
        doubles::Record().calls.push_back("Process");
        // Calling an empty std::function throws std::bad_function_call, so a handler built without
        // work has to skip the call.
        if (work_) work_(*this);
    }

private:
    Work work_;
};

// Octal, and spelled out again in kRestore: the restore call must carry the very mask that the
// scripted umask call returned, so change both together.
constexpr uint32_t kSavedMask = 0157;
const std::string kUmask = "WfmLibUmask()";
const std::string kRestore = "WfmLibRestoreUmask(0157)";
// The name in this text is the request user that SetUp assigns; a different user there breaks the
// call lists compared below.
const std::string kSwitch = "WfmLibUGIDSet(null, bob)";

class FileWebApiTest : public ModuleTest {
protected:
    // The base fixture is set up before the mask and user are assigned, so its own preparation
    // cannot overwrite them.
    void SetUp() override {
        ModuleTest::SetUp();
        script().previousMask = kSavedMask;
        request_.user = "bob";
    }

    // Runs a handler whose Process does `work` and destroys it.
    void RunWith(ScriptedHandler::Work work) {
        // The handler lives on this function's stack, so its destructor has put the mask back by
        // the time RunWith returns and callers can expect kRestore as the last call.
        ScriptedHandler handler(&request_, &response_, std::move(work));
        handler.Run();
    }

    // Comparing the whole list with this one-element list also catches a missing outcome or a
    // second one, not just a wrong code.
    std::vector<std::pair<int, Json::Value>> Only(int code,
                                                  const Json::Value& data) {
        return {{code, data}};
    }
};

// Run is not called here: construction alone saves the mask and destruction alone restores it,
// with no identity switch, no request call and no outcome in between.
TEST_F(FileWebApiTest, StartsAsSuccessWithTheMaskSaved) {
    {
        ScriptedHandler handler(&request_, &response_);
        EXPECT_EQ(handler.GetError(), 0);
        EXPECT_EQ(record().calls, std::vector<std::string>{kUmask});
        EXPECT_THAT(request_.calls, ::testing::IsEmpty());
        EXPECT_THAT(response_.outcomes, ::testing::IsEmpty());
    }
    EXPECT_EQ(record().calls, (std::vector<std::string>{kUmask, kRestore}));
}

// One failed switch: `result` is what the switch returns, `lastError` the code fetched afterwards
// through WfmLibGetErr, and `err` the errno whose text ends up in the log.
struct SwitchFailure {
    int result;
    int lastError;
    int err;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SwitchFailure; without it a failing case would be printed as raw bytes.
void PrintTo(const SwitchFailure& f, std::ostream* os) {
    *os << "result " << f.result << ", code " << f.lastError;
}

class SwitchFailureTest : public FileWebApiTest,
                          public ::testing::WithParamInterface<SwitchFailure> {
};

// For {-1, 1204, EACCES} the host gets (1204, null), the log gets the text of EACCES, and
// "Process" is absent from the calls. The -1 itself appears nowhere in the answer.
TEST_P(SwitchFailureTest, AnswersTheFileManagersCodeWithoutProcess) {
    const SwitchFailure& failure = GetParam();
    script().ugidSetWithoutSession = failure.result;
    script().lastError = failure.lastError;
    script().ugidErrno = failure.err;

    {
        // The inner scope destroys the handler before the call list is compared; otherwise
        // kRestore would not be recorded yet.
        ScriptedHandler handler(&request_, &response_);
        handler.Run();
        EXPECT_EQ(handler.GetError(), failure.lastError);
    }

    EXPECT_EQ(response_.outcomes, Only(failure.lastError, Json::Value()));
    EXPECT_EQ(record().calls,
              (std::vector<std::string>{kUmask, kSwitch, "WfmLibGetErr()",
                                        kRestore}));
    EXPECT_EQ(LoggedMessages("webfm_webapi.cpp"),
              std::vector<std::string>{std::string("Failed to set UGID, ") +
                                       std::strerror(failure.err)});
}

// Two different negative results show that the sign decides, not the value -1, and that the code
// comes from lastError: -7 is answered with 418.
INSTANTIATE_TEST_SUITE_P(NegativeResults, SwitchFailureTest,
                         ::testing::Values(SwitchFailure{-1, 1204, EACCES},
                                           SwitchFailure{-7, 418, ENOENT}));

// 0 and any positive answer of the switch are success.
TEST_F(FileWebApiTest, RunsProcessAfterTheSwitchAndAnswersAfterIt) {
    for (const int result : {0, 3}) {
        SCOPED_TRACE("switch result " + std::to_string(result));
        // Each pass starts from a fresh host, so the exact call list holds for the second result
        // too. The mask has to be scripted again after the reset, and the response, which belongs
        // to the fixture, is cleared separately.
        doubles::ResetHost();
        script().previousMask = kSavedMask;
        script().ugidSetWithoutSession = result;
        response_.outcomes.clear();
        Json::Value items(Json::arrayValue);
        items.append("a");

        // The check inside the work runs while Process is active, which is the only moment that
        // can show the outcome has not been handed over early.
        RunWith([&](ScriptedHandler& handler) {
            EXPECT_THAT(response_.outcomes, ::testing::IsEmpty())
                << "the outcome goes to the host only after Process";
            handler.SetResponse(items);
        });

        EXPECT_EQ(response_.outcomes, Only(0, items));
        EXPECT_EQ(record().calls, (std::vector<std::string>{
                                      kUmask, kSwitch, "Process", kRestore}));
        EXPECT_THAT(record().logs, ::testing::IsEmpty());
    }
}

Json::Value Object(const char* key, const Json::Value& value) {
    Json::Value object(Json::objectValue);
    object[key] = value;
    return object;
}

// The last SetError/SetResponse before the output decides the outcome.
struct OutcomeCase {
    // Becomes part of the test's name through the generator below, so it must be unique within the
    // table and hold only letters, digits or underscores.
    const char* name;
    ScriptedHandler::Work work;
    int code;
    Json::Value data;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

// The expected data of a file error is an array even for a single error: code 2 and path "/x" give
// [{"code": 2, "path": "/x"}].
Json::Value FileErrors(int code, const char* path) {
    Json::Value error(Json::objectValue);
    error["code"] = code;
    error["path"] = path;
    Json::Value errors(Json::arrayValue);
    errors.append(error);
    return errors;
}

// Each entry pairs a sequence of setter calls with the code and data that must survive it. A null
// value as data means that nothing stored earlier may leak through.
const OutcomeCase kOutcomes[] = {
    {"NothingStored", [](ScriptedHandler&) {}, 0, Json::Value()},
    {"Response",
     [](ScriptedHandler& h) {
         // A named variable is needed because the setters take a non-const reference, to which a
         // temporary cannot bind.
         Json::Value v = Object("items", Json::Value(Json::arrayValue));
         h.SetResponse(v);
     },
     0, Object("items", Json::Value(Json::arrayValue))},
    {"ResponseThenCode",
     [](ScriptedHandler& h) {
         // Setting a bare code discards the response stored before it: the host gets 407 with
         // null, not 407 with the "desc" object.
         Json::Value v = Object("desc", "x");
         h.SetResponse(v);
         h.SetError(407);
     },
     407, Json::Value()},
    {"CodeWithDataThenCode",
     [](ScriptedHandler& h) {
         Json::Value v = Object("why", "x");
         h.SetError(401, v);
         h.SetError(400);
     },
     400, Json::Value()},
    {"CodeWithData",
     [](ScriptedHandler& h) {
         Json::Value v = Object("why", "x");
         h.SetError(401, v);
     },
     401, Object("why", "x")},
    {"CodeWithDataThenResponse",
     [](ScriptedHandler& h) {
         // The reverse direction: a response after an error resets the code from 401 to 0 and
         // replaces the "why" object, so no part of the error remains.
         Json::Value data = Object("why", "x");
         Json::Value result = Object("desc", "y");
         h.SetError(401, data);
         h.SetResponse(result);
     },
     0, Object("desc", "y")},
    {"FileError",
     [](ScriptedHandler& h) { h.SetFileError(1402, "/photos/a b.jpg", 2); },
     1402, FileErrors(2, "/photos/a b.jpg")},
    // A later SetFileError replaces an earlier response entirely.
    {"ResponseThenFileError",
     [](ScriptedHandler& h) {
         Json::Value v = Object("desc", "y");
         h.SetResponse(v);
         h.SetFileError(408, "/x", 17);
     },
     408, FileErrors(17, "/x")},
};

class OutcomeTest : public FileWebApiTest,
                    public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, HandsTheLastStoredOutcomeToTheHostOnce) {
    // No case expects -1, so the comparison below fails if the work never ran.
    int stored = -1;
    RunWith([&](ScriptedHandler& handler) {
        GetParam().work(handler);
        // Read inside the work because the handler no longer exists once RunWith returns. It shows
        // that the code is in place before the frame produces its output.
        stored = handler.GetError();
    });

    EXPECT_EQ(stored, GetParam().code);
    // Fatal on purpose: the lines below index element 0, which does not exist if no outcome was
    // handed over.
    ASSERT_EQ(response_.outcomes.size(), 1u);
    EXPECT_EQ(response_.outcomes[0].first, GetParam().code);
    EXPECT_EQ(response_.outcomes[0].second, GetParam().data)
        << doubles::Compact(response_.outcomes[0].second);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, OutcomeTest, ::testing::ValuesIn(kOutcomes),
    [](const ::testing::TestParamInfo<OutcomeCase>& param) {
        return std::string(param.param.name);
    });

// The setters take the data by non-const reference but copy it: the
// caller's value stays as it was, and later changes to it do not reach the
// host.
TEST_F(FileWebApiTest, SettersCopyTheCallersValue) {
    using Setter = std::function<void(ScriptedHandler&, Json::Value&)>;
    // Each setter is paired with the code the host must see; SetResponse takes none and yields 0.
    const std::pair<int, Setter> setters[] = {
        {0, [](ScriptedHandler& h, Json::Value& v) { h.SetResponse(v); }},
        {405, [](ScriptedHandler& h, Json::Value& v) { h.SetError(405, v); }},
    };
    for (const auto& [code, set] : setters) {
        SCOPED_TRACE("code " + std::to_string(code));
        response_.outcomes.clear();
        Json::Value value = Object("items", Json::Value(Json::arrayValue));
        value["items"].append("S1");
        // A separate copy taken before the setter runs, serving both as proof that the caller's
        // value is untouched and as the outcome expected at the end.
        const Json::Value original = value;

        {
            // The outcome is stored before Run and the handler has no work, so this also relies on
            // the frame keeping what was stored ahead of Process.
            ScriptedHandler handler(&request_, &response_);
            set(handler, value);
            EXPECT_EQ(value, original);
            // Changed between the setter and Run: a handler that kept only a reference would hand
            // over "S2" and "extra" as well.
            value["items"].append("S2");
            value["extra"] = 1;
            handler.Run();
        }

        EXPECT_EQ(response_.outcomes, Only(code, original));
    }
}

TEST_F(FileWebApiTest, ParseFileErrorSetsCodeAndPathKeepingOtherMembers) {
    struct Case {
        const char* name;
        Json::Value target;
        Json::Value expected;
    };
    // Expected values are derived from their inputs, so members other than code and path are
    // compared unchanged.
    Json::Value others(Json::objectValue);
    others["name"] = "a.jpg";
    others["sizes"] = Json::Value(Json::arrayValue);
    others["sizes"].append(3);
    Json::Value merged = others;
    merged["code"] = 9;
    merged["path"] = "/photos/a.jpg";
    // Old members of the wrong types, a string code and a numeric path, must be overwritten with
    // the new values and types while "keep" survives.
    Json::Value stale(Json::objectValue);
    stale["code"] = "old";
    stale["path"] = 4;
    stale["keep"] = true;
    Json::Value replaced = stale;
    replaced["code"] = 9;
    replaced["path"] = "/photos/a.jpg";
    Json::Value fresh(Json::objectValue);
    fresh["code"] = 9;
    fresh["path"] = "/photos/a.jpg";

    const Case cases[] = {
        {"null target", Json::Value(), fresh},
        {"object with other members", others, merged},
        {"object with old code and path", stale, replaced},
    };
    ScriptedHandler handler(&request_, &response_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, since the function writes into its target and the cases are const.
        Json::Value target = c.target;
        handler.ParseFileError("/photos/a.jpg", 9, target);
        EXPECT_EQ(target, c.expected) << doubles::Compact(target);
        EXPECT_TRUE(target["code"].isInt());
    }
    // Touches nothing of the handler's own outcome.
    EXPECT_EQ(handler.GetError(), 0);
}

// The host's code comes back unchanged, even a negative one such as -3, and null path and action
// are passed on as null. The numbers in the expected texts are the errno values: ENOENT is 2 and
// EACCES is 13.
TEST_F(FileWebApiTest, ParseErrnoToErrorForwardsToTheFileManager) {
    struct Case {
        int errnum;
        const char* path;
        const char* action;
        int hostCode;
        std::string call;
    };
    const Case cases[] = {
        {ENOENT, "/photos/a.jpg", "stat", 1408,
         "WfmParseErrnoToError(2, /photos/a.jpg, stat)"},
        {EACCES, nullptr, nullptr, -3, "WfmParseErrnoToError(13, null, null)"},
    };
    ScriptedHandler handler(&request_, &response_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // The constructor has already recorded the umask call, and the previous case its own;
        // clearing leaves just the call under test.
        doubles::Record().calls.clear();
        script().errnoToError = c.hostCode;

        EXPECT_EQ(handler.ParseErrnoToError(c.errnum, c.path, c.action),
                  c.hostCode);
        EXPECT_EQ(record().calls, std::vector<std::string>{c.call});
    }
    // Translating an errno only returns a code; it does not store one as the handler's outcome.
    EXPECT_EQ(handler.GetError(), 0);
}

// An exception from Process leaves the host without an outcome; the mask
// still comes back when the handler is destroyed on the way out.
TEST_F(FileWebApiTest, ExceptionFromProcessPassesThrough) {
    // Caught by its exact type, so an exception that the frame wrapped or translated would not
    // pass as the original.
    try {
        RunWith([](ScriptedHandler& handler) {
            Json::Value v = Object("desc", "y");
            // A response is stored before the throw, so the empty outcome list below proves that
            // it was withheld rather than never set.
            handler.SetResponse(v);
            throw std::length_error("too long");
        });
        // Without this the test would carry on past the try block if the frame swallowed the
        // exception.
        ADD_FAILURE() << "the exception did not reach the caller";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "too long");
    }

    EXPECT_THAT(response_.outcomes, ::testing::IsEmpty());
    EXPECT_EQ(record().calls,
              (std::vector<std::string>{kUmask, kSwitch, "Process", kRestore}));
}

}  // namespace
