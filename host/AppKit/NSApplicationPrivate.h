#pragma once

#include <string>

// The file name of the running executable; empty when it cannot be found.
std::string VHostExecutableName();
