// How the front reads requests, without a socket: the two wire forms of an
// API call, the login body, the session cookie and a refusal's body.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "server/front_request.h"
#include "server/refusals.h"

namespace orva {
namespace {

using Query = std::multimap<std::string, std::string>;

// A JSON body keeps the types of its parameters: the string, the number and the boolean each reach
// call.params as what they were. The form test further down shows the opposite for a query string.
TEST(FrontParseTest, JsonBodyKeepsTypedParameters) {
    ClientApiCall call;
    std::string reason;
    ASSERT_TRUE(ParseApiBody(
        R"({"api":"A.B","version":2,"method":"list","params":{"path":"/p","n":3,"f":true}})", call,
        reason))
        << reason;
    EXPECT_EQ(call.api, "A.B");
    EXPECT_EQ(call.version, 2);
    EXPECT_EQ(call.method, "list");
    EXPECT_TRUE(call.params["path"].isString());
    EXPECT_TRUE(call.params["n"].isInt());
    EXPECT_TRUE(call.params["f"].isBool());
}

TEST(FrontParseTest, JsonBodyWithoutParamsHasAnEmptyObject) {
    ClientApiCall call;
    std::string reason;
    ASSERT_TRUE(ParseApiBody(R"({"api":"A","version":1,"method":"m"})", call, reason));
    // A null Json::Value is also empty(), so this check is the one that tells an empty object from
    // a value never set.
    EXPECT_TRUE(call.params.isObject());
    EXPECT_TRUE(call.params.empty());
}

TEST(FrontParseTest, JsonBodyRefusesWhatIsNotTheWireForm) {
    // Each body breaks one rule: it must be a single strict JSON object, with no trailing text,
    // trailing comma or repeated member, and with no member beyond api, version, method and
    // params. 4294967296 is 2^32, which would become 0 if cut to 32 bits. The last two bodies are
    // not UTF-8: \xff occurs in no encoding, and \xc0\xaf is an overlong slash. The latter stands
    // in a member's name, so names are checked as well as values.
    const char* bodies[] = {
        "",
        "not json",
        "[1]",
        R"({"api":"A","version":1,"method":"m"} trailing)",
        R"({"api":"A","version":1,"method":"m",})",
        R"({"api":"A","api":"B","version":1,"method":"m"})",
        R"({"version":1,"method":"m"})",
        R"({"api":"","version":1,"method":"m"})",
        R"({"api":1,"version":1,"method":"m"})",
        R"({"api":"A","method":"m"})",
        R"({"api":"A","version":"1","method":"m"})",
        R"({"api":"A","version":1.5,"method":"m"})",
        R"({"api":"A","version":4294967296,"method":"m"})",
        R"({"api":"A","version":1})",
        R"({"api":"A","version":1,"method":"m","params":[]})",
        R"({"api":"A","version":1,"method":"m","params":"x"})",
        R"({"api":"A","version":1,"method":"m","other":1})",
        "{\"api\":\"A\",\"version\":1,\"method\":\"m\",\"params\":{\"p\":\"\xff\"}}",
        "{\"api\":\"A\",\"version\":1,\"method\":\"m\",\"params\":{\"\xc0\xaf\":\"x\"}}",
    };
    for (const char* body : bodies) {
        // Both are made anew for each body, so a reason left by the one before cannot satisfy the
        // check below.
        ClientApiCall call;
        std::string reason;
        EXPECT_FALSE(ParseApiBody(body, call, reason)) << body;
        EXPECT_FALSE(reason.empty()) << body;
    }
}

TEST(FrontParseTest, JsonBodyRefusesDeepNestingWithoutThrowing) {
    // JsonCpp recurses into nested arrays and throws past its stack limit. The 5000 levels must
    // come back as a plain false, as an exception leaving ParseApiBody would fail the test.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    ClientApiCall call;
    std::string reason;
    EXPECT_FALSE(ParseApiBody(R"({"api":"A","version":1,"method":"m","params":{"p":)" + deep + "}}",
                              call, reason));
}

TEST(FrontParseTest, JsonBodyTakesUtf8Text) {
    ClientApiCall call;
    std::string reason;
    // The path holds a two-byte character (c3 a9) and a four-byte one (f0 9f 93 b7), so text
    // beyond the 16-bit range has to pass the UTF-8 check too.
    EXPECT_TRUE(
        ParseApiBody("{\"api\":\"A\",\"version\":1,\"method\":\"m\",\"params\":{\"path\":\"/"
                     "f\xc3\xa9\xf0\x9f\x93\xb7\"}}",
                     call, reason))
        << reason;
}

TEST(FrontParseTest, FormMakesEveryOtherParameterAString) {
    ClientApiCall call;
    std::string reason;
    // A query string has no types, so n=3 arrives as the string "3". The api, version and method
    // entries are taken out of the parameters, which leaves two of the five.
    ASSERT_TRUE(ParseApiForm(
        Query{{"api", "A"}, {"version", "-3"}, {"method", "m"}, {"path", "/p"}, {"n", "3"}}, call,
        reason))
        << reason;
    EXPECT_EQ(call.api, "A");
    // The version is signed: a minus is read, while the next test refuses a plus.
    EXPECT_EQ(call.version, -3);
    EXPECT_EQ(call.method, "m");
    EXPECT_EQ(call.params["path"].asString(), "/p");
    EXPECT_TRUE(call.params["n"].isString());
    EXPECT_EQ(call.params.size(), 2u);
}

TEST(FrontParseTest, FormRefusesWhatIsNotTheWireForm) {
    // The version must be a plain decimal number from its first character to its last and must fit
    // an int, so "1x", " 1", "+1", "" and 99999999999 all fail. A repeated name is refused even
    // when both values agree, as with api=A twice; Query is a multimap so that such repeats
    // survive to be seen. The bytes ed a0 80 encode a surrogate half, which UTF-8 forbids.
    const Query queries[] = {
        {},
        {{"version", "1"}, {"method", "m"}},
        {{"api", "A"}, {"method", "m"}},
        {{"api", "A"}, {"version", "1"}},
        {{"api", ""}, {"version", "1"}, {"method", "m"}},
        {{"api", "A"}, {"version", "1x"}, {"method", "m"}},
        {{"api", "A"}, {"version", " 1"}, {"method", "m"}},
        {{"api", "A"}, {"version", "+1"}, {"method", "m"}},
        {{"api", "A"}, {"version", ""}, {"method", "m"}},
        {{"api", "A"}, {"version", "99999999999"}, {"method", "m"}},
        {{"api", "A"}, {"version", "1"}, {"method", "m"}, {"path", "a"}, {"path", "b"}},
        {{"api", "A"}, {"api", "A"}, {"version", "1"}, {"method", "m"}},
        {{"api", "A"}, {"version", "1"}, {"method", "m"}, {"path", "\xed\xa0\x80"}},
    };
    for (const Query& query : queries) {
        ClientApiCall call;
        std::string reason;
        EXPECT_FALSE(ParseApiForm(query, call, reason)) << query.size();
        EXPECT_FALSE(reason.empty());
    }
}

TEST(FrontParseTest, LoginBody) {
    ClientLogin login;
    std::string reason;
    ASSERT_TRUE(ParseLoginBody(R"({"user":"alice","password":"p w"})", login, reason));
    EXPECT_EQ(login.user, "alice");
    EXPECT_EQ(login.password, "p w");

    // In turn: a missing password, one that is not a string, a member the login does not know, a
    // body that is no object, and one that is not JSON.
    for (const char* body : {R"({"user":"alice"})", R"({"user":"alice","password":1})",
                             R"({"user":"a","password":"p","remember":true})", "[]", "x"}) {
        EXPECT_FALSE(ParseLoginBody(body, login, reason)) << body;
    }
}

TEST(FrontParseTest, RefusalsNeverRepeatAValue) {
    ClientLogin login;
    std::string reason;
    // The user and password are well formed here; the unknown member x causes the refusal, whose
    // reason must not quote the rest of the body.
    ASSERT_FALSE(ParseLoginBody(R"({"user":"alice","password":"s3cret","x":1})", login, reason));
    EXPECT_EQ(reason.find("s3cret"), std::string::npos);
    ClientApiCall call;
    // This time the marker is the name of the unknown member, so a reason may not echo names the
    // client chose either.
    ASSERT_FALSE(ParseApiBody(R"({"api":"A","version":1,"method":"m","s3cret":1})", call, reason));
    EXPECT_EQ(reason.find("s3cret"), std::string::npos);
}

TEST(FrontParseTest, SessionCookie) {
    // The argument is a list of Cookie header values, each of which may hold several pairs split
    // by semicolons. Spaces around name and value are dropped, the name must match whole, and the
    // first match wins. An empty result stands for no cookie as well as for one whose value is
    // unfit, such as a"b.
    EXPECT_EQ(SessionCookie({}), "");
    EXPECT_EQ(SessionCookie({"orva_session=abc"}), "abc");
    EXPECT_EQ(SessionCookie({"a=1; orva_session=abc; b=2"}), "abc");
    EXPECT_EQ(SessionCookie({"a=1", " orva_session = abc "}), "abc");
    EXPECT_EQ(SessionCookie({"orva_session=abc; orva_session=def"}), "abc");
    EXPECT_EQ(SessionCookie({"xorva_session=abc"}), "");
    EXPECT_EQ(SessionCookie({"orva_session=a\"b"}), "");
    EXPECT_EQ(SessionCookie({"orva_session="}), "");
}

TEST(FrontParseTest, CookieValues) {
    EXPECT_TRUE(IsCookieValue("0123abcdef"));
    // An empty value is refused as well as one with a bad character. A semicolon would end the
    // value inside a cookie header, and CR LF would end the header line itself and begin another.
    EXPECT_FALSE(IsCookieValue(""));
    EXPECT_FALSE(IsCookieValue("a b"));
    EXPECT_FALSE(IsCookieValue("a;b"));
    EXPECT_FALSE(IsCookieValue("a\r\nSet-Cookie: x=y"));
}

TEST(FrontParseTest, RefusalBody) {
    const Json::Value plain = RefusalBody(kBusy);
    EXPECT_EQ(plain["code"].asInt(), kBusy.code);
    EXPECT_EQ(plain["data"]["message"].asString(), kBusy.message);
    // Without an explanation the member is left out, not sent as an empty string.
    EXPECT_FALSE(plain["data"].isMember("reason"));

    const Json::Value explained = RefusalBody(kMalformedRequest, "why");
    EXPECT_EQ(explained["code"].asInt(), kMalformedRequest.code);
    EXPECT_EQ(explained["data"]["reason"].asString(), "why");
}

}  // namespace
}  // namespace orva
