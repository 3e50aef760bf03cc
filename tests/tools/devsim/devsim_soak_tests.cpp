// devsim soak as CI runs it: a few short seeds pass, and the options are checked.
#include <gtest/gtest.h>

#include "devsim_process.h"

namespace devsim_test {
namespace {

TEST(DevsimSoakTest, ShortSeedsPassAndSayWhatRan) {
    const Result r = devsim_test::Run({"soak", "--seeds", "3", "--first", "40", "--days", "0.01", "--verbose"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("seed 40: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 seeds passed (40 to 42)"), std::string::npos) << r.out;
}

// A seed under a pct schedule is one run: its trace hash is the same in another process,
// and the check that runs each seed twice finds the two runs the same.
TEST(DevsimSoakTest, ASeedUnderAScheduleRunsTheSameEveryTime) {
    const std::vector<std::string> args = {"soak", "--seeds", "3", "--first", "7", "--days", "0.01",
                                           "--schedule", "pct", "--verbose"};
    const Result first = devsim_test::Run(args);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("trace "), std::string::npos) << first.out;
    auto hashes = [](const std::string& out) {
        std::string lines;
        for (size_t at = out.find("trace "); at != std::string::npos; at = out.find("trace ", at + 1))
            lines += out.substr(at, out.find('\n', at) - at) + "\n";
        return lines;
    };
    const Result second = devsim_test::Run(args);
    EXPECT_EQ(hashes(second.out), hashes(first.out));
    std::vector<std::string> checked = args;
    checked.push_back("--check-determinism");
    const Result check = devsim_test::Run(checked);
    EXPECT_EQ(check.status, 0) << check.err;
}

TEST(DevsimSoakTest, WrongOptionsAreNamed) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"soak", "--seeds", "0"}, "--seeds needs a whole number above 0"},
        {{"soak", "--seeds", "x"}, "--seeds needs a whole number"},
        {{"soak", "--days", "-1"}, "--days needs a number of days above 0"},
        {{"soak", "--fast"}, "unknown option \"--fast\""},
        {{"soak", "--schedule", "round-robin"}, "--schedule: unknown schedule \"round-robin\""},
        {{"soak", "--schedule", "free", "--check-determinism"}, "--check-determinism needs a schedule that takes turns"},
        {{"soak", "--schedule", "replay:/dev/null"}, "/dev/null: not a schedule record"},
    };
    for (const Case& c : cases) {
        const Result r = devsim_test::Run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace devsim_test
