// devsim soak as CI runs it: a few short seeds pass, and the options are checked.
#include <gtest/gtest.h>

#include "devsim_process.h"

namespace devsim_test {
namespace {

TEST(DevsimSoakTest, ShortSeedsPassAndSayWhatRan) {
    // Three seeds from 40 are 40, 41 and 42, the range the summary names. 0.01 days is 864 s, a
    // little over 14 minutes of device time for each.
    const Result r = devsim_test::Run({"soak", "--seeds", "3", "--first", "40", "--days", "0.01", "--verbose"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("seed 40: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 seeds passed (40 to 42)"), std::string::npos) << r.out;
}

// Zero, a word and a negative number are refused by name, and "-1" is read as the value of --days,
// not as another option. Status 2 is the one serve also gives for a wrong command line.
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
    };
    for (const Case& c : cases) {
        const Result r = devsim_test::Run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace devsim_test
