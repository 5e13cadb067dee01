#pragma once

// The system's double-click interval in seconds (0.5 here); tests set it.
double VHostNSEventDoubleClickInterval();
// A negative value restores the default.
void VHostNSEventSetDoubleClickIntervalForTesting(double seconds);
