// The clipboard of the programs as scripts/run starts them: xclip is the
// application on the Xvfb display, the test viewer the other side.
#include "testing/viewer/test/KTEndToEndFixture.h"

#include <fcntl.h>
#include <future>
#include <spawn.h>
#include <sys/wait.h>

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

}
