#pragma once

// The operating system's unified log, as far as the logger needs it: one call
// that hands it one line of UTF-8 text through the default log object with the
// default type. Any thread.
//
// A test replaces the system log with a sink of its own (fake/VOSLogCapture.h
// does so for the length of its life); while a sink is installed no line
// reaches the system.
class VOSLog {
public:
    static void write(const char* utf8Line);

    using Sink = void (*)(void* context, const char* utf8Line);
    // Installs sink (null restores the system log). The caller keeps context
    // alive while the sink is installed.
    static void setSink(Sink sink, void* context);
};
