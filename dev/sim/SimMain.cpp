// uvcbridge-sim: the main job. Runs the simulation daemon and the camera client as processes,
// opens the emulated webcam as a USB host would, streams, and checks every frame.

#include <cstdio>
#include <string>

#include "Scenarios.h"
#include "SimSettings.h"
#include "Simulation.h"

int main(int argc, char* argv[]) {
    uvcsim::SimSettings settings;
    std::string error;
    switch (uvcsim::parseSimSettings(argc, argv, &settings, &error)) {
        case uvcsim::ParseResult::Help:
            fputs(uvcsim::simUsage().c_str(), stdout);
            return 0;
        case uvcsim::ParseResult::Error:
            fprintf(stderr, "uvcbridge-sim: %s\nTry 'uvcbridge-sim --help' for the settings.\n",
                    error.c_str());
            return 2;
        case uvcsim::ParseResult::Run:
            break;
    }

    uvcsim::Simulation sim(settings);
    bool ok = sim.start(&error);
    if (ok) ok = settings.scenario.empty() ? runStream(sim, &error) : runScenario(sim, &error);
    fflush(stdout);
    if (!ok) {
        fprintf(stderr, "uvcbridge-sim: FAIL: %s\n%s", error.c_str(), sim.logTails().c_str());
        return 1;
    }
    printf("uvcbridge-sim: PASS\n");
    return 0;
}
