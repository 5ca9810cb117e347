// The journal's form of the log lines, and how a program tells that its output is the journal.

#include <android/log.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <uvcbridge/Logging.h>

namespace {

using ::uvcbridge::logging::isJournalStream;
using ::uvcbridge::logging::journalText;
using ::uvcbridge::logging::parseLogLevel;
using ::uvcbridge::logging::syslogPriority;

TEST(LoggingTest, AndroidPrioritiesMapToSyslogs) {
    // Syslog counts the other way round: the smaller the number, the more severe, so FATAL is 2
    // and DEBUG is 7. VERBOSE shares 7 because syslog has nothing below debug, and DEFAULT and
    // UNKNOWN count as info, 6.
    const std::pair<int, int> cases[] = {
            {ANDROID_LOG_FATAL, 2},   {ANDROID_LOG_ERROR, 3},   {ANDROID_LOG_WARN, 4},
            {ANDROID_LOG_INFO, 6},    {ANDROID_LOG_DEBUG, 7},   {ANDROID_LOG_VERBOSE, 7},
            {ANDROID_LOG_DEFAULT, 6}, {ANDROID_LOG_UNKNOWN, 6},
    };
    for (const auto& [android, syslog] : cases) {
        EXPECT_EQ(syslogPriority(android), syslog) << android;
    }
}

TEST(LoggingTest, JournalTextPrefixesEveryLineAndAddsNothingElse) {
    struct Case {
        int priority;
        const char* tag;
        const char* message;
        const char* text;
    };
    // The number in angle brackets is the syslog priority, which the journal takes from the start
    // of a line; without a prefix of its own, a second line would lose the message's priority. A
    // null message reads like an empty one and still gives one line, while a null or empty tag
    // drops the colon and space too.
    const Case cases[] = {
            {ANDROID_LOG_ERROR, "UVC-V4l2Ctrl", "VIDIOC_QBUF failed 19",
             "<3>UVC-V4l2Ctrl: VIDIOC_QBUF failed 19\n"},
            {ANDROID_LOG_WARN, "T", "two\nlines", "<4>T: two\n<4>T: lines\n"},
            // A message that ends its own line gets no empty line after it.
            {ANDROID_LOG_ERROR, "T", "UVCIOC_SEND_RESPONSE failed\n",
             "<3>T: UVCIOC_SEND_RESPONSE failed\n"},
            {ANDROID_LOG_INFO, "T", "", "<6>T: \n"},
            {ANDROID_LOG_DEBUG, "T", nullptr, "<7>T: \n"},
            {ANDROID_LOG_INFO, nullptr, "no tag", "<6>no tag\n"},
            {ANDROID_LOG_INFO, "", "empty tag", "<6>empty tag\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(journalText(c.priority, c.tag, c.message), c.text);
    }
}

TEST(LoggingTest, OnlyTheStreamJournalStreamNamesIsTheJournal) {
    // A pipe's end has a device and inode to compare, so the test needs no journal.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct stat st;
    ASSERT_EQ(fstat(fds[1], &st), 0);
    const std::string ours =
            std::to_string(static_cast<uintmax_t>(st.st_dev)) + ":" + std::to_string(st.st_ino);
    // The device agrees and only the inode differs, so comparing the device alone would not pass.
    const std::string another =
            std::to_string(static_cast<uintmax_t>(st.st_dev)) + ":" + std::to_string(st.st_ino + 1);

    EXPECT_TRUE(isJournalStream(fds[1], ours.c_str()));
    EXPECT_FALSE(isJournalStream(fds[1], another.c_str()));
    for (const char* malformed : {"", "12", "12:", ":34", "1:2:3", "1:2 ", "x:y"}) {
        EXPECT_FALSE(isJournalStream(fds[1], malformed)) << malformed;
    }
    EXPECT_FALSE(isJournalStream(fds[1], nullptr));
    // The string is well formed, but -1 is no open descriptor, so there is no stream to compare it
    // with.
    EXPECT_FALSE(isJournalStream(-1, ours.c_str()));
    close(fds[0]);
    close(fds[1]);
}

TEST(LoggingTest, LogLevelNames) {
    const std::pair<const char*, int> known[] = {{"debug", ANDROID_LOG_DEBUG},
                                                 {"info", ANDROID_LOG_INFO},
                                                 {"warn", ANDROID_LOG_WARN},
                                                 {"error", ANDROID_LOG_ERROR}};
    for (const auto& [name, priority] : known) {
        int parsed = -1;
        EXPECT_TRUE(parseLogLevel(name, &parsed)) << name;
        EXPECT_EQ(parsed, priority) << name;
    }
    // Names match exactly: another case, a longer word or a trailing space is refused, and so is
    // "verbose", although Android has that priority.
    for (const char* unknown : {"", "Debug", "verbose", "warning", "info "}) {
        // No level has the value -1, so finding it afterwards shows that a refused name leaves the
        // output alone.
        int parsed = -1;
        EXPECT_FALSE(parseLogLevel(unknown, &parsed)) << unknown;
        EXPECT_EQ(parsed, -1) << unknown;
    }
}

}  // namespace
