/*
 * Answers property_get() from a text file of key=value lines, opened and scanned anew at each
 * lookup, so an edit to the file shows at the next one. The path set with property_set_file()
 * wins, then a non-empty environment variable named by PROPERTY_FILE_ENV, then
 * PROPERTY_FILE_DEFAULT. A file that cannot be opened reads as one without lines, so the caller's
 * default applies.
 */
#include <cutils/properties.h>

#include <base/Mutex.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace {

// The file chosen with property_set_file(); empty when none was chosen.
uvcbridge::Mutex gFileLock;
std::string gChosenFile GUARDED_BY(gFileLock);

std::string propertyFile() {
    {
        uvcbridge::MutexLocker guard(gFileLock);
        if (!gChosenFile.empty()) return gChosenFile;
    }
    const char* fromEnvironment = getenv(PROPERTY_FILE_ENV);
    if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') return fromEnvironment;
    return PROPERTY_FILE_DEFAULT;
}

std::string trim(const std::string& text) {
    const char* kSpace = " \t\r\n";
    size_t first = text.find_first_not_of(kSpace);
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// The value of the last line for key, or nothing when no line names it.
std::optional<std::string> lookUp(const std::string& path, const std::string& key) {
    std::ifstream file(path);
    std::optional<std::string> found;
    std::string line;
    while (std::getline(file, line)) {
        std::string content = trim(line);
        if (content.empty() || content[0] == '#') continue;
        // The first '=' splits the line, so a value may contain more of them: "a = b=c" gives key
        // "a" and value "b=c".
        size_t separator = content.find('=');
        if (separator == std::string::npos) continue;
        if (trim(content.substr(0, separator)) == key) found = trim(content.substr(separator + 1));
    }
    return found;
}

// Cuts the text to leave room for the terminator and returns the length after the cut; value must
// have room for PROPERTY_VALUE_MAX bytes.
int copyValue(char* value, const char* text, size_t length) {
    length = std::min<size_t>(length, PROPERTY_VALUE_MAX - 1);
    memcpy(value, text, length);
    value[length] = '\0';
    return static_cast<int>(length);
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    if (key != nullptr) {
        std::optional<std::string> found = lookUp(propertyFile(), key);
        // A key that is present with an empty value counts as unset.
        if (found && !found->empty()) return copyValue(value, found->data(), found->size());
    }
    if (default_value == nullptr) default_value = "";
    return copyValue(value, default_value, strlen(default_value));
}

extern "C" void property_set_file(const char* path) {
    uvcbridge::MutexLocker guard(gFileLock);
    gChosenFile = path != nullptr ? path : "";
}
