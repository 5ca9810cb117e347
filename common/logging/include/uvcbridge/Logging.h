#pragma once

// How the programs' lines leave the process. Under systemd their output is a stream to the
// journal, named by $JOURNAL_STREAM ("DEVICE:INODE"); each line then starts with its syslog
// priority ("<3>"), under which the journal files it, and leaves out what the journal records
// itself (time, process, thread, program). Anywhere else lines keep their usual form: liblog's
// stderr format, and "PROGRAM: text" for a program's own messages.
//
// setUpLogging() runs once on the main thread before any other thread starts; what it records is
// read-only afterwards. Every line is one write(), so lines of concurrent threads never mix.

#include <cstdio>
#include <string>

namespace uvcbridge::logging {

// The names --log-level takes, for --help.
constexpr const char kLogLevelNames[] = "debug, info, warn or error";

// The Android priority of a --log-level name; false for any other name.
bool parseLogLevel(const std::string& name, int* androidPriority);

// The syslog priority (0 emergency .. 7 debug) of an Android log priority.
int syslogPriority(int androidPriority);

// True when fd is the stream that journalStream ("DEVICE:INODE", decimal) names.
bool isJournalStream(int fd, const char* journalStream);

// The journal's form of one log message: "<N>TAG: line\n" for each of its lines.
std::string journalText(int androidPriority, const char* tag, const char* message);

// Sets liblog's minimum priority and its logger: the journal's form when stderr is the journal,
// liblog's stderr format otherwise. program names the program's own lines (printLine).
void setUpLogging(const char* program, int minimumPriority);

// One line of the program's own on stream (stdout or stderr), when priority reaches the minimum:
// "PROGRAM: text", or "<N>text" to the journal.
void printLine(FILE* stream, int androidPriority, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

}  // namespace uvcbridge::logging
