/*
 * Scripts a share, a resolved path and a snapshot description, serves one "desc" request against
 * them, checks the answer, then prints the recorded calls and logs.
 */
#include "module_fixture.h"

TEST_F(ModuleTest, Smoke) {
    request_.method = "desc";
    request_.params["path"] = "/photos/#snapshot/s1";
    script().pathInfo.shareName = "photos";
    script().pathInfo.realPath = "/v/photos/#snapshot/s1";
    script().descs["s1"] = {0, "hello"};
    auto outcome = Serve();
    EXPECT_EQ(outcome.first, 0);
    EXPECT_EQ(outcome.second["desc"].asString(), "hello");
    for (auto& c : record().calls) std::cout << c << "\n";
    for (auto& l : record().logs) std::cout << l.text << "\n";
}
