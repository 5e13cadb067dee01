/*
 * Runs outside programs for the graphics tests and moves files and raw pictures to and from disk.
 * runChecks puts the python script in front of its arguments and hands them to run, which spawns
 * the program and gathers its output through a pipe. readPicture and writePicture sit on readFile
 * and writeFile. Failures come back as a status of -1, empty bytes or an invalid Picture, so
 * callers have to check.
 */
#include "VGraphicsTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace VGraphicsTest {

Outcome run(const std::vector<std::string>& arguments)
{
    Outcome result;
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The actions run in the child in this order: the pipe must be copied onto output and error
    // before its own ends are closed.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    std::vector<char*> argv;
    // The pointers refer to the caller's strings, which have to live until the spawn returns.
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the read loop would never see the end of the output.
    close(pipeEnds[1]);
    if (spawned == 0) {
        char buffer[4096];
        ssize_t got;
        // The output is drained before waiting; a child with a full pipe would otherwise block and
        // never exit.
        while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0)
            result.output.append(buffer, size_t(got));
    }
    close(pipeEnds[0]);
    if (spawned != 0)
        return result;
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal gives -1, the same as one that never started.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

Outcome runChecks(const std::vector<std::string>& arguments)
{
    std::vector<std::string> command { "/usr/bin/python3", KT_GRAPHICS_CHECKS };
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run(command);
}

std::string temporaryFolder(const std::string& name)
{
    const char* root = getenv("KT_HOST_ROOT");
    std::string base = std::string(root && *root ? root : "/tmp") + "/graphics-tests";
    // Results are ignored because the folder may exist already; it is then reused with its old
    // files still in it.
    mkdir(base.c_str(), 0700);
    std::string folder = base + "/" + name;
    mkdir(folder.c_str(), 0700);
    return folder;
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* file = fopen(path.c_str(), "rb");
    // A file that cannot be opened and an empty file give the same empty result.
    if (!file)
        return bytes;
    uint8_t buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    fclose(file);
    return bytes;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        return;
    if (!bytes.empty())
        fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

Picture readPicture(const std::string& path)
{
    Picture picture;
    std::vector<uint8_t> bytes = readFile(path);
    if (bytes.size() < 8)
        return picture;
    uint32_t width, height;
    // Sizes are two 32-bit numbers in the machine's byte order. The pixel length is not compared
    // with them here; Picture::valid does that.
    memcpy(&width, bytes.data(), 4);
    memcpy(&height, bytes.data() + 4, 4);
    picture.width = width;
    picture.height = height;
    picture.rgba.assign(bytes.begin() + 8, bytes.end());
    return picture;
}

void writePicture(const std::string& path, const Picture& picture)
{
    std::vector<uint8_t> bytes(8);
    uint32_t width = uint32_t(picture.width), height = uint32_t(picture.height);
    memcpy(bytes.data(), &width, 4);
    memcpy(bytes.data() + 4, &height, 4);
    bytes.insert(bytes.end(), picture.rgba.begin(), picture.rgba.end());
    writeFile(path, bytes);
}

}

namespace {

// Fonts come from a fontconfig configuration of the tests' own over the
// Debian faces, so that names, faces and metrics are fixed. Set before any
// test runs.
[[maybe_unused]] const bool gTestFonts = setenv("FONTCONFIG_FILE", KT_TEST_FONTS_CONF, 1) == 0;

}
