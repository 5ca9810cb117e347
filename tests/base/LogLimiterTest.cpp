// The limit on repeated log lines, on a clock the test moves.

#include <base/LogLimiter.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using uvcbridge::LogLimiter;
using Verdict = LogLimiter::Verdict;
using std::chrono::milliseconds;

// What each line of a burst becomes, one letter each: w written, c written with a count, h held.
std::string verdicts(LogLimiter& limiter, std::chrono::steady_clock::time_point at, int lines,
                     std::vector<size_t>* counts) {
    std::string result;
    for (int i = 0; i < lines; ++i) {
        size_t repeated = 0;
        switch (limiter.take(at, &repeated)) {
            case Verdict::Write:
                result += 'w';
                break;
            case Verdict::WriteWithCount:
                result += 'c';
                counts->push_back(repeated);
                break;
            case Verdict::Hold:
                result += 'h';
                break;
        }
    }
    return result;
}

TEST(LogLimiterTest, FirstFiveThenOneCountedLineASecondWhileTheRepeatsGoOn) {
    LogLimiter limiter;
    const auto start = std::chrono::steady_clock::now();
    std::vector<size_t> counts;
    EXPECT_EQ(verdicts(limiter, start, 8, &counts), "wwwwwhhh");
    EXPECT_EQ(verdicts(limiter, start + milliseconds(999), 2, &counts), "hh");
    // The first line of the next second stands for the five held back and itself.
    EXPECT_EQ(verdicts(limiter, start + milliseconds(1000), 4, &counts), "chhh");
    EXPECT_EQ(verdicts(limiter, start + milliseconds(2500), 1, &counts), "c");
    EXPECT_EQ(counts, (std::vector<size_t>{6, 4}));
}

TEST(LogLimiterTest, AQuietSecondBringsTheFirstFiveBack) {
    LogLimiter limiter;
    const auto start = std::chrono::steady_clock::now();
    std::vector<size_t> counts;
    EXPECT_EQ(verdicts(limiter, start, 5, &counts), "wwwww");
    EXPECT_EQ(verdicts(limiter, start + milliseconds(1000), 6, &counts), "wwwwwh");
    EXPECT_EQ(verdicts(limiter, start + milliseconds(2000), 1, &counts), "c");
    EXPECT_EQ(verdicts(limiter, start + milliseconds(3000), 5, &counts), "wwwww");
    EXPECT_EQ(counts, (std::vector<size_t>{2}));
}

}  // namespace
