// The clipboard of the programs as scripts/run starts them: xclip is the
// application on the Xvfb display, the test viewer the other side.
#include "testing/viewer/test/KTEndToEndFixture.h"

#include <fcntl.h>
#include <future>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

using namespace ktendtoend;
using ktptest::RemoteViewer;

namespace {

// Puts the file's contents on the display's clipboard as UTF-8 text. xclip
// stays behind to serve the selection, so it holds none of the test's pipes.
int copyOnDisplay(const std::string& display, const std::string& file)
{
    std::vector<std::string> arguments = { "xclip", "-display", display, "-selection", "clipboard", "-i", file };
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, "xclip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string pasteOnDisplay(const std::string& display)
{
    std::string output;
    if (runTestCommand({ "xclip", "-display", display, "-o", "-selection", "clipboard", "-t", "UTF8_STRING" }, &output)
        != 0)
        return "(nothing to paste)";
    return output;
}

// Lines of text long enough to need several writes on every side.
std::string longText(size_t lines)
{
    std::string text;
    for (size_t line = 0; line < lines; ++line)
        text += "line " + std::to_string(line) + ": a row of text, \xc3\xa9t\xc3\xa9 \xe2\x9c\x93\n";
    return text;
}

TEST_F(KTEndToEndTest, TextCopiedOnTheDisplayReachesTheViewerAndTheViewersTextPastesThere)
{
    RemoteViewer viewer;
    ASSERT_EQ(viewFrame(viewer, m_code), "");
    ASSERT_TRUE(viewer.openClipboard()) << viewer.failure();

    const std::string cases[] = { "copied on the display \xe2\x80\x94 caf\xc3\xa9", longText(3000) };
    int index = 0;
    for (const std::string& copied : cases) {
        std::string file = VHostSettings::root() + "/copied" + std::to_string(++index) + ".txt";
        std::ofstream(file, std::ios::binary) << copied;
        ASSERT_EQ(copyOnDisplay(m_display, file), 0);
        std::string received;
        ASSERT_TRUE(viewer.receiveClipboardText(&received)) << viewer.failure();
        EXPECT_EQ(received.size(), copied.size());
        EXPECT_TRUE(received == copied) << index;
    }

    const std::string offers[] = { "the viewer's text \xe2\x9c\x93", longText(2000) + "end" };
    index = 0;
    for (const std::string& offered : offers) {
        ++index;
        ASSERT_TRUE(viewer.offerClipboardText(offered)) << viewer.failure();
        // The promise is on the display's clipboard a moment later.
        ASSERT_TRUE(waitUntil([&] {
            std::string targets;
            return runTestCommand({ "xclip", "-display", m_display, "-o", "-selection", "clipboard", "-t", "TARGETS" },
                       &targets)
                == 0
                && targets.find("UTF8_STRING") != std::string::npos;
        }, 60, [] { usleep(20000); })) << index;
        auto pasted = std::async(std::launch::async, [&] { return pasteOnDisplay(m_display); });
        EXPECT_TRUE(viewer.answerClipboardRequest()) << viewer.failure();
        std::string text = pasted.get();
        EXPECT_EQ(text.size(), offered.size()) << index;
        EXPECT_TRUE(text == offered) << index << ": " << text.substr(0, 200);
    }
}

// A pixel of a PNG file, as python's imaging library reads it (red, green,
// blue), or nothing.
std::vector<int> pixelOf(const std::string& png, int x, int y)
{
    std::string output;
    runTestCommand({ testPython(), "-c",
                       "import sys\nfrom PIL import Image\n"
                       "print(*Image.open(sys.argv[1]).convert('RGB').getpixel((int(sys.argv[2]), int(sys.argv[3]))))",
                       png, std::to_string(x), std::to_string(y) },
        &output);
    std::istringstream text(output);
    std::vector<int> values;
    for (int value = 0; text >> value;)
        values.push_back(value);
    return values;
}

bool near(const std::vector<int>& pixel, const std::vector<int>& expected)
{
    if (pixel.size() != expected.size())
        return false;
    for (size_t index = 0; index < pixel.size(); ++index) {
        if (std::abs(pixel[index] - expected[index]) > 24)
            return false;
    }
    return true;
}

std::string printed(const std::vector<int>& pixel)
{
    std::string text;
    for (int value : pixel)
        text += std::to_string(value) + " ";
    return text;
}

// What a newcomer sees: the run command prints a few lines and its access
// code, and nothing more while viewers come and go; the test viewer's
// program saves the screen as the actions before left it, and a clipboard
// that brings nothing times out as such.
TEST_F(KTEndToEndTest, TheRunCommandIsQuietAndTheViewerProgramSavesTheScreenAfterItsActions)
{
    std::string output = m_run->output();
    size_t codeLine = output.find("run: access code ");
    ASSERT_NE(codeLine, std::string::npos) << output;
    EXPECT_LE(std::count(output.begin(), output.begin() + long(codeLine), '\n'), 20) << output;
    size_t commandLine = output.find("run: connect the test viewer: ", codeLine);
    ASSERT_NE(commandLine, std::string::npos) << output;
    size_t printedEnd = output.find('\n', commandLine);
    ASSERT_NE(printedEnd, std::string::npos);
    std::istringstream lines(output.substr(0, printedEnd));
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind("run: ", 0), 0u) << line;

    {
        RemoteViewer viewer;
        ASSERT_EQ(viewFrame(viewer, m_code), "");
        ASSERT_TRUE(viewer.openClipboard()) << viewer.failure();
        std::string text;
        EXPECT_FALSE(viewer.receiveClipboardText(&text, 2));
        EXPECT_EQ(viewer.failure(), "no clipboard text in time");
    }

    // A window that turns red when clicked; the viewer clicks it, waits for
    // the host's next copy (which the test makes once the window is red) and
    // saves the screen.
    std::string root = VHostSettings::root();
    VTestChildProcess window({ testPython(), KT_SOURCE_DIR "/testing/viewer/test/click_window.py", "600", "400", "200",
                                 "100", "000080", "ff0000" },
        { "DISPLAY=" + m_display }, root + "/window.log");
    ASSERT_TRUE(waitUntil([&] { return window.output().find("ready") != std::string::npos || window.exited(); }, 60,
        [] { usleep(20000); })) << window.output();
    std::string first = root + "/first.png";
    std::string later = root + "/later.png";
    VTestChildProcess program({ KT_BUILD_DIR "/testing/viewer/ktviewer", "127.0.0.1:" + std::to_string(m_port), m_code,
                                  "--png", first, "--click", "700,450", "--copy-from-host", "--png", later },
        {}, root + "/ktviewer.log");
    ASSERT_TRUE(waitUntil([&] { return window.output().find("clicked") != std::string::npos || program.exited(); },
        120, [] { usleep(20000); })) << program.output();
    // The viewer may open its clipboard after a copy: the text is copied
    // again until the viewer has it.
    std::string note = writeTestFile("note.txt", "the window is red");
    ASSERT_TRUE(waitUntil([&] { return copyOnDisplay(m_display, note) != 0 || program.exited(); }, 120,
        [] { usleep(200000); })) << program.output();
    int status = -1;
    ASSERT_TRUE(program.waitForExit(120, &status)) << program.output();
    EXPECT_EQ(status, 0) << program.output();
    EXPECT_NE(program.output().find("viewer: clipboard the window is red"), std::string::npos) << program.output();
    std::vector<int> before = pixelOf(first, 700, 450);
    std::vector<int> after = pixelOf(later, 700, 450);
    EXPECT_TRUE(near(before, { 0, 0, 128 })) << printed(before);
    EXPECT_TRUE(near(after, { 255, 0, 0 })) << printed(after);
    window.signal(SIGTERM);

    // Nothing more was printed while the viewers came and went, and a stop
    // says only that.
    m_run->signal(SIGTERM);
    ASSERT_TRUE(m_run->waitForExit(60, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(m_run->output().substr(printedEnd + 1), "run: stopped; the state folder " + m_state + " stays\n");
}

}
