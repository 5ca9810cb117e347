#pragma once

// camera.conf, the settings uvcbridge-camera.service runs the camera client with: NAME=value
// lines as systemd reads an environment file ("#" or ";" starts a comment line, a value may be
// quoted whole). CAMERA_SOURCE names the frame source (--source), CAMERA_OPTIONS further options,
// split at white space.

#include <string>
#include <vector>

namespace uvcbridge::camera {

struct CameraConfig {
    std::string path;
    std::string source;
    int sourceLine = 0;
    std::vector<std::string> options;
    int optionsLine = 0;
};

// False, with "PATH:LINE: reason" (or "PATH: reason") in error, for a file it cannot read, a line
// that is no setting, an unknown setting, or no CAMERA_SOURCE.
bool readCameraConfig(const std::string& path, CameraConfig* config, std::string* error);

}  // namespace uvcbridge::camera
