#pragma once

// Input on a test's private X server (VTestXvfb) as the product posts it, and
// the window that sees what arrives. Header only: a suite that includes it
// links host_coregraphics, and names the recorder script beside this file as
// KT_INPUT_RECORDER_SCRIPT.
#include "host/CoreGraphics/VHostCGEvent.h"
#include "host/CoreGraphics/fake/VHostCGDisplayConfigFake.h"
#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWait.h"
#include "testing/main/VTestXvfb.h"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

// The real poster, which posts through XTest to the X server that DISPLAY
// names, at the root of the server's screen, for the life of the object;
// with kOneFakedDisplay, also the display list faked as one display over the
// whole 1920 x 1080 screen (the fake's own start), so that the product's
// points are the screen's. Make it once the X server runs.
class VTestXPoster {
public:
    enum Displays { kDisplaysUnchanged, kOneFakedDisplay };

    explicit VTestXPoster(Displays displays = kDisplaysUnchanged)
    {
        VHostCGEventPoster::setForTesting(VHostCGEventPoster::createDefault());
        VHostCGEventSetRootModeForTesting(0);
        if (displays == kOneFakedDisplay)
            m_displays = VHostCGDisplayConfigFake::install();
    }
    ~VTestXPoster()
    {
        if (m_displays)
            VHostCGDisplayConfigFake::uninstall();
        VHostCGEventPoster::setForTesting(nullptr);
        VHostCGEventSetRootModeForTesting(-1);
    }
    VTestXPoster(const VTestXPoster&) = delete;
    VTestXPoster& operator=(const VTestXPoster&) = delete;

    const std::shared_ptr<VHostCGDisplayConfigFake>& displays() const { return m_displays; }

private:
    std::shared_ptr<VHostCGDisplayConfigFake> m_displays;
};

// The lines of a file, none where it cannot be read.
inline std::vector<std::string> readTestLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

inline int countTestLines(const std::vector<std::string>& lines, const std::string& line)
{
    int found = 0;
    for (const std::string& entry : lines)
        found += entry == line;
    return found;
}

inline bool containsTestLine(const std::vector<std::string>& lines, const std::string& line)
{
    return countTestLines(lines, line) > 0;
}

// The recorder window of KT_INPUT_RECORDER_SCRIPT at a frame of the X server,
// with the keyboard's focus: it writes "ready" into the file once it is up,
// then a line for each event that reaches it ("motion X Y", "press B X Y",
// "key KEYSYM" ...). The constructor waits for the window; the destructor
// ends it and leaves the file to its owner.
class VTestInputRecorder {
public:
    VTestInputRecorder(const std::string& path, int x = 100, int y = 50, int width = 800, int height = 600)
        : m_path(path)
        , m_client(std::vector<std::string> { testPython(), KT_INPUT_RECORDER_SCRIPT, path, std::to_string(x),
              std::to_string(y), std::to_string(width), std::to_string(height) })
    {
        m_ready = waitUntil([&] { return has("ready"); }, 30);
    }

    // Whether the window came up in time.
    bool ready() const { return m_ready; }
    const std::string& path() const { return m_path; }
    std::vector<std::string> lines() const { return readTestLines(m_path); }
    int count(const std::string& line) const { return countTestLines(lines(), line); }
    bool has(const std::string& line) const { return containsTestLine(lines(), line); }

private:
    std::string m_path;
    VTestXClient m_client;
    bool m_ready = false;
};
