#include <uvcbridge/Logging.h>

#include <android/log.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace uvcbridge::logging {

namespace {

// Recorded once by setUpLogging(), read-only afterwards.
struct Destination {
    std::string program;
    bool stdoutIsJournal = false;
    bool stderrIsJournal = false;
    int minimumPriority = ANDROID_LOG_INFO;
};

Destination& destination() {
    static Destination instance;
    return instance;
}

void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // nowhere left to report it
        done += static_cast<size_t>(written);
    }
}

void journalLogger(const struct __android_logger_data* data, const char* message) {
    writeAll(STDERR_FILENO, journalText(data->priority, data->tag, message));
}

}  // namespace

bool parseLogLevel(const std::string& name, int* androidPriority) {
    static const struct {
        const char* name;
        int priority;
    } kLevels[] = {
            {"debug", ANDROID_LOG_DEBUG},
            {"info", ANDROID_LOG_INFO},
            {"warn", ANDROID_LOG_WARN},
            {"error", ANDROID_LOG_ERROR},
    };
    for (const auto& level : kLevels) {
        if (name == level.name) {
            *androidPriority = level.priority;
            return true;
        }
    }
    return false;
}

int syslogPriority(int androidPriority) {
    switch (androidPriority) {
        case ANDROID_LOG_FATAL:
            return 2;  // crit
        case ANDROID_LOG_ERROR:
            return 3;  // err
        case ANDROID_LOG_WARN:
            return 4;  // warning
        case ANDROID_LOG_VERBOSE:
        case ANDROID_LOG_DEBUG:
            return 7;  // debug
        default:
            return 6;  // info
    }
}

bool isJournalStream(int fd, const char* journalStream) {
    if (journalStream == nullptr) return false;
    uintmax_t device = 0, inode = 0;
    char rest = 0;
    if (sscanf(journalStream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &rest) != 2) {
        return false;
    }
    struct stat st;
    return fstat(fd, &st) == 0 && static_cast<uintmax_t>(st.st_dev) == device &&
           static_cast<uintmax_t>(st.st_ino) == inode;
}

std::string journalText(int androidPriority, const char* tag, const char* message) {
    const std::string prefix = "<" + std::to_string(syslogPriority(androidPriority)) + ">" +
                               (tag != nullptr && *tag != '\0' ? std::string(tag) + ": " : "");
    std::string text;
    const char* line = message != nullptr ? message : "";
    do {
        const char* end = strchr(line, '\n');
        const size_t length = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
        text += prefix;
        text.append(line, length);
        text += '\n';
        line = end != nullptr ? end + 1 : nullptr;
    } while (line != nullptr && *line != '\0');
    return text;
}

void setUpLogging(const char* program, int minimumPriority) {
    Destination& out = destination();
    out.program = program != nullptr ? program : "";
    const char* journalStream = getenv("JOURNAL_STREAM");
    out.stdoutIsJournal = isJournalStream(STDOUT_FILENO, journalStream);
    out.stderrIsJournal = isJournalStream(STDERR_FILENO, journalStream);
    out.minimumPriority = minimumPriority;
    __android_log_set_minimum_priority(minimumPriority);
    __android_log_set_logger(out.stderrIsJournal ? journalLogger : __android_log_stderr_logger);
}

void printLine(FILE* stream, int androidPriority, const char* format, ...) {
    const Destination& out = destination();
    if (androidPriority < out.minimumPriority) return;

    va_list args;
    va_start(args, format);
    char fixed[512];
    std::string message;
    const int length = vsnprintf(fixed, sizeof(fixed), format, args);
    va_end(args);
    if (length < 0) return;
    if (static_cast<size_t>(length) < sizeof(fixed)) {
        message.assign(fixed, static_cast<size_t>(length));
    } else {
        message.resize(static_cast<size_t>(length) + 1);
        va_start(args, format);
        vsnprintf(message.data(), message.size(), format, args);
        va_end(args);
        message.resize(static_cast<size_t>(length));
    }

    const int fd = fileno(stream);
    const bool journal = (fd == STDOUT_FILENO && out.stdoutIsJournal) ||
                         (fd == STDERR_FILENO && out.stderrIsJournal);
    std::string text;
    if (journal) {
        text = journalText(androidPriority, nullptr, message.c_str());
    } else {
        text = out.program.empty() ? message : out.program + ": " + message;
        text += '\n';
    }
    // Whatever the program wrote through stdio goes first.
    fflush(stream);
    writeAll(fd, text);
}

}  // namespace uvcbridge::logging
