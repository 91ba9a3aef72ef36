// Runs one request through the module the way the host does, against the
// host doubles, and checks after every test that the module released each
// handle it obtained exactly once.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <syslog.h>

#include <orva/webapi_table.h>
#include <quillbay/api_tables.h>

#include "fake_request.h"
#include "host_double.h"

// The calls of the handler's frame (mask, enumerator) are not a method's
// business; everything else the module asked of the host is.
inline std::vector<std::string> MethodCalls(const doubles::HostRecord& record) {
    static const std::set<std::string> kFrame = {
        "WfmEnum", "~WfmEnum", "WfmLibUmask", "WfmLibRestoreUmask"};
    std::vector<std::string> calls;
    for (const std::string& call : record.calls) {
        if (kFrame.count(call.substr(0, call.find('('))) == 0) {
            calls.push_back(call);
        }
    }
    return calls;
}

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override { doubles::ResetHost(); }

    void TearDown() override {
        const doubles::HostRecord& record = doubles::Record();
        for (const auto& [handle, label] : record.live) {
            ADD_FAILURE() << "handle never released: " << label;
        }
        for (const std::string& bad : record.badReleases) {
            ADD_FAILURE() << bad;
        }
        EXPECT_EQ(record.enumsAlive, 0) << "WfmEnum built but not destroyed";
        doubles::ResetHost();
    }

    // The entry function of the method-table row for (version, method).
    static APIEntryFunction EntryFor(int version, const std::string& method) {
        for (const APITableEntry* row = GetAPITable(); row->api != nullptr;
             ++row) {
            if (row->version == version && method == row->method) {
                return row->entry;
            }
        }
        return nullptr;
    }

    // Serves `request_` as version `version` and returns the one outcome
    // the module handed to the response.
    std::pair<int, Json::Value> Serve(int version = 1) {
        const APIEntryFunction entry = EntryFor(version, request_.method);
        if (entry == nullptr) {
            ADD_FAILURE() << "no table row for " << request_.method;
            return {-1, Json::Value()};
        }
        response_.outcomes.clear();
        entry(&request_, &response_);
        EXPECT_EQ(response_.outcomes.size(), 1u)
            << "the response must be set exactly once per request";
        if (response_.outcomes.empty()) return {-1, Json::Value()};
        return response_.outcomes.back();
    }

    // The message of every log line, in order. Each line must be LOG_ERR and
    // start with "<sourceFile>:<line> ": the file named without a directory,
    // so that no build path reaches the log.
    static std::vector<std::string> LoggedMessages(
        const std::string& sourceFile = "ORVA.Quillbay.Snapshot.cpp") {
        std::vector<std::string> messages;
        for (const doubles::LogLine& line : doubles::Record().logs) {
            EXPECT_EQ(line.priority, LOG_ERR) << line.text;
            const std::string prefix = sourceFile + ":";
            size_t end = prefix.size();
            while (end < line.text.size() &&
                   std::isdigit(static_cast<unsigned char>(line.text[end]))) {
                ++end;
            }
            const bool wellFormed =
                line.text.compare(0, prefix.size(), prefix) == 0 &&
                end > prefix.size() && end < line.text.size() &&
                line.text[end] == ' ';
            EXPECT_TRUE(wellFormed)
                << "not \"" << prefix << "<line> <message>\": " << line.text;
            messages.push_back(wellFormed ? line.text.substr(end + 1)
                                          : line.text);
        }
        return messages;
    }

    doubles::HostScript& script() { return doubles::Script(); }
    const doubles::HostRecord& record() { return doubles::Record(); }

    doubles::FakeRequest request_;
    doubles::FakeResponse response_;
};
