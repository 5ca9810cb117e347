#pragma once

// The configfs tree of the simulated gadget's UVC function: one format with the three frame sizes
// at one frame interval.

#include <cstdint>
#include <string>

#include "SimSettings.h"

namespace uvcsim {

// Writes the function under `functionDir` (created with its parents). False with `error` set.
bool writeFunctionTree(const std::string& functionDir, StreamFormat format, uint32_t interval,
                       std::string* error);

}  // namespace uvcsim
