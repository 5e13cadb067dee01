// The agent application: the delegate does everything once the shared
// application's loop runs.

#include "app/KTAAppMain.h"

int main(int argc, char** argv) { return KTAAppMain(argc, argv); }
