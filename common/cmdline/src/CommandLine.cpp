#include "cmdline/CommandLine.h"

#include <getopt.h>

#include <cstring>

namespace uvcbridge::cmdline {

namespace {

// getopt_long's value for options[i], above every character it returns itself.
constexpr int kFirstOptionValue = 256;

std::vector<option> longOptions(const std::vector<Option>& options) {
    std::vector<option> table;
    for (size_t i = 0; i < options.size(); ++i) {
        const bool takesValue = options[i].kind == Option::Kind::Value;
        table.push_back({options[i].name, takesValue ? required_argument : no_argument, nullptr,
                         kFirstOptionValue + static_cast<int>(i)});
    }
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
}

// Whether `word` names `option` in full, alone or with "=VALUE".
bool spelledOut(const char* word, const Option& option) {
    if (strncmp(word, "--", 2) != 0) return false;
    const char* name = word + 2;
    const size_t length = strcspn(name, "=");
    return length == strlen(option.name) && strncmp(name, option.name, length) == 0;
}

// The option getopt_long matched to argv[word]; null when argv[word] is no option of the table
// in full (an abbreviation, or a short option).
const Option* matched(const std::vector<Option>& options, int value, const char* word) {
    const int index = value - kFirstOptionValue;
    if (index < 0 || index >= static_cast<int>(options.size())) return nullptr;
    const Option& option = options[static_cast<size_t>(index)];
    return spelledOut(word, option) ? &option : nullptr;
}

}  // namespace

Option valueOption(const char* name, Setter set) {
    return {name, Option::Kind::Value, std::move(set)};
}

Option flagOption(const char* name, std::function<void()> set) {
    return {name, Option::Kind::Flag, [set = std::move(set)](const std::string&, std::string*) {
                set();
                return true;
            }};
}

Option helpOption() {
    return {"help", Option::Kind::Help, nullptr};
}

ParseResult parse(int argc, const char* const argv[], const std::vector<Option>& options,
                  std::string* error, int* operands) {
    const std::vector<option> table = longOptions(options);
    // getopt_long does not change argv when it stops at the first operand ("+"); ':' reports a
    // missing value apart from an unknown option.
    char* const* args = const_cast<char* const*>(argv);
    opterr = 0;
    optind = 0;  // a fresh scan, also of a command line parsed before
    for (;;) {
        const int word = optind == 0 ? 1 : optind;
        const int value = getopt_long(argc, args, "+:", table.data(), nullptr);
        if (value == -1) break;
        const Option* option = matched(options, value == ':' ? optopt : value, argv[word]);
        if (option == nullptr) {
            *error = "unknown option '" + std::string(argv[word]) + "'";
            return ParseResult::Error;
        }
        const std::string name = std::string("--") + option->name;
        if (value == ':') {
            *error = "option '" + name + "' needs a value";
            return ParseResult::Error;
        }
        if (option->kind == Option::Kind::Help) return ParseResult::Help;
        const std::string text = optarg != nullptr ? optarg : "";
        error->clear();
        if (!option->set(text, error)) {
            if (error->empty()) *error = "invalid value '" + text + "' for option '" + name + "'";
            return ParseResult::Error;
        }
    }
    if (operands != nullptr) {
        *operands = optind;
    } else if (optind < argc) {
        const std::string word = argv[optind];
        *error = word.rfind('-', 0) == 0 ? "unknown option '" + word + "'"
                                         : "unexpected argument '" + word + "'";
        return ParseResult::Error;
    }
    return ParseResult::Run;
}

}  // namespace uvcbridge::cmdline
