#pragma once

// The command line of every program here, on getopt_long: long options only, "--name VALUE" or
// "--name=VALUE", taken in order. A name must be spelled out in full: getopt_long's abbreviations
// are refused, so that a new option never changes what an existing command line means.

#include <functional>
#include <string>
#include <vector>

namespace uvcbridge::cmdline {

enum class ParseResult { Run, Help, Error };

// Stores an option's value (a flag gets an empty text). False refuses it; the setter may say why
// in `error`, otherwise the refusal reads "invalid value 'VALUE' for option '--NAME'".
using Setter = std::function<bool(const std::string& value, std::string* error)>;

struct Option {
    enum class Kind {
        Value,  // takes a value
        Flag,   // takes none
        Help,   // "--help": parsing ends with ParseResult::Help
    };

    const char* name;  // without the leading "--"
    Kind kind;
    Setter set;  // not for Help
};

Option valueOption(const char* name, Setter set);
Option flagOption(const char* name, std::function<void()> set);
Option helpOption();

// Parses argv[1] to argv[argc - 1] and stops at the first error, with `error` saying what was
// wrong. Without `operands`, a word that is no option is an error; with it, parsing ends at the
// first such word (or after "--") and *operands is its index, argc when there is none.
// Not thread-safe (getopt_long's state is the process's); programs call it from main().
ParseResult parse(int argc, const char* const argv[], const std::vector<Option>& options,
                  std::string* error, int* operands = nullptr);

}  // namespace uvcbridge::cmdline
