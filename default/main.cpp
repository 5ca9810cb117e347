#include "Daemon.h"

int main(int argc, char* argv[]) {
    return uvcbridged::runDaemon(argc, argv);
}
