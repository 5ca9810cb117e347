#include "camera/CameraConfig.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace uvcbridge::camera {

namespace {

const char kBlanks[] = " \t\r";

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// A value quoted whole loses its quotes.
std::string unquoted(const std::string& value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

}  // namespace

bool readCameraConfig(const std::string& path, CameraConfig* config, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot read it: " + strerror(errno);
        return false;
    }
    *config = CameraConfig();
    config->path = path;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#' || text[0] == ';') continue;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        const size_t equals = text.find('=');
        if (equals == std::string::npos) {
            *error = where + "'" + text + "' is no NAME=value line";
            return false;
        }
        const std::string name = trimmed(text.substr(0, equals));
        const std::string value = unquoted(trimmed(text.substr(equals + 1)));
        if (name == "CAMERA_SOURCE") {
            config->source = value;
            config->sourceLine = number;
        } else if (name == "CAMERA_OPTIONS") {
            config->options = words(value);
            config->optionsLine = number;
        } else {
            *error = where + "unknown setting '" + name +
                     "' (camera.conf sets CAMERA_SOURCE and CAMERA_OPTIONS)";
            return false;
        }
    }
    if (config->sourceLine == 0) {
        *error = path +
                 " sets no CAMERA_SOURCE (pattern, y4m:FILE, v4l2:DEVICE, jpeg:PATH or "
                 "gst:PIPELINE; see "
                 "uvcbridge-camera --help)";
        return false;
    }
    return true;
}

}  // namespace uvcbridge::camera
