#pragma once

// Runs of the simulation: the plain stream, and the scenarios that check the daemon is left
// clean after a stream ends badly.

#include <string>

#include "Simulation.h"

namespace uvcsim {

// One stream at the chosen settings with the summary and the picture. False with `error` set.
bool runStream(Simulation& sim, std::string* error);

// A first stream, then `settings().scenario` in the middle of a second, then a third stream that
// must work; afterwards the daemon must hold what it held after the first.
bool runScenario(Simulation& sim, std::string* error);

}  // namespace uvcsim
