#pragma once

// The agent application's entry: keeps the arguments, makes the application
// delegate and runs the shared application on the main run loop until it
// terminates. Answers the process's exit status.
int KTAAppMain(int argc, char** argv);
