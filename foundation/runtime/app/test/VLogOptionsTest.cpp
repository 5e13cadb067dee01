/*
 * Tests how log options on the command line change a logger's outputs. applyOption feeds one
 * argument to VCommandLine and captures what it prints, so a test can check the answer, the usage
 * text and the logger's state together. Tests that apply options do so on a logger of their own,
 * so installed outputs and muted modules do not carry over to another test. Log files go under
 * VHostSettings::root(), and flushFileOutputs has to run between logging a line and reading it
 * back with fileText.
 */
#include "foundation/runtime/app/VCommandLine.h"

#include "foundation/containers/VArray.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/system/VLogger.h"
#include "foundation/system/VLoggerOutput.h"
#include "foundation/text/VString.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

VSmartPtr<VString> str(const std::string& text) { return VString::stringWithUTF8String(text.c_str()); }

// The outcome of one option: whether applyLogOption claimed the argument, and the text it wrote to
// standard output. A claimed option can still have been refused, which shows as a usage or error
// text in console.
struct Applied {
    bool answered;
    std::string console;
};

Applied applyOption(const std::string& argument, VLogger* logger)
{
    // GoogleTest allows one capture of standard output at a time, so a test must not call this
    // helper inside a capture of its own.
    testing::internal::CaptureStdout();
    bool answered = VCommandLine::applyLogOption(str(argument).get(), logger);
    return { answered, testing::internal::GetCapturedStdout() };
}

std::string fileText(const std::string& path)
{
    // A file that cannot be opened gives an empty string, not an error.
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// File outputs write behind: their lines are in the files once flushed.
void flushFileOutputs(VLogger* logger)
{
    VSmartPtr<VArray> outputs = logger->outputs();
    for (int64_t i = 0; i < outputs->count(); ++i) {
        if (VLoggerOutputStream* output = vCast<VLoggerOutputStream>(outputs->rawObjectAtIndex(i)))
            (void)output->flush();
    }
}

// Finds file outputs by elimination: an output counts when it casts to VLoggerOutputStream but to
// none of the stderr, stdout and debug types.
int64_t fileOutputs(VLogger* logger)
{
    VSmartPtr<VArray> outputs = logger->outputs();
    int64_t count = 0;
    for (int64_t i = 0; i < outputs->count(); ++i) {
        VObject* output = outputs->rawObjectAtIndex(i);
        if (vCast<VLoggerOutputStream>(output) && !vCast<VLoggerOutputStdErr>(output)
            && !vCast<VLoggerOutputStdOut>(output) && !vCast<VLoggerOutputDebug>(output))
            ++count;
    }
    return count;
}

TEST(VLogOptionsTest, LevelWordsAreExact)
{
    const struct {
        const char* word;
        VResult result;
        int32_t level;
    } cases[] = {
        { "none", 0, 0 }, { "warn", 0, 1 }, { "info", 0, 2 }, { "debug", 0, 3 },
        { "Debug", -1, 99 }, { "INFO", -1, 99 }, { "", -1, 99 }, { "debug ", -1, 99 },
    };
    for (const auto& entry : cases) {
        // 99 is no level, so finding it unchanged proves that a refused word leaves the caller's
        // variable alone. "Debug" and "debug " are refused, so neither letter case nor a trailing
        // space is forgiven.
        int32_t level = 99;
        EXPECT_EQ(VCommandLine::parseLogLevel(str(entry.word).get(), &level), entry.result) << entry.word;
        EXPECT_EQ(level, entry.level) << entry.word;
    }
    int32_t level = 99;
    EXPECT_EQ(VCommandLine::parseLogLevel(nullptr, &level).m_code, -1);
    EXPECT_EQ(level, 99);
}

TEST(VLogOptionsTest, LogLevelInstallsAStandardErrorOutput)
{
    VSmartPtr<VLogger> logger = VLogger::create();
    VSmartPtr<VLoggerOutput> before = logger->stdErrOutput();

    Applied info = applyOption("--vloglevel=info", logger.get());
    EXPECT_TRUE(info.answered);
    EXPECT_EQ(info.console, "");
    VSmartPtr<VLoggerOutputStdErr> output = logger->stdErrOutput().cast<VLoggerOutputStdErr>();
    ASSERT_TRUE(output);
    EXPECT_EQ(output->m_level, 2);
    // A directly built output of the same level supplies the expected flags, so the test does not
    // depend on what the constructor's defaults are.
    VSmartPtr<VLoggerOutputStdErr> plain = newObject<VLoggerOutputStdErr>(2);
    EXPECT_EQ(output->m_time, plain->m_time);
    EXPECT_EQ(output->m_threadId, plain->m_threadId);
    EXPECT_EQ(output->m_module, plain->m_module);

    Applied debug = applyOption("--vloglevel=debug", logger.get());
    EXPECT_TRUE(debug.answered);
    output = logger->stdErrOutput().cast<VLoggerOutputStdErr>();
    EXPECT_EQ(output->m_level, 3);
    EXPECT_TRUE(output->m_time && output->m_threadId && output->m_module);

    // A word that is no level still installs a level-3 output.
    applyOption("--vloglevel=info", logger.get());
    Applied bad = applyOption("--vloglevel=loud", logger.get());
    EXPECT_TRUE(bad.answered);
    EXPECT_NE(bad.console.find("Usage: --vloglevel=[debug|info|warn|none]"), std::string::npos);
    EXPECT_EQ(logger->stdErrOutput()->m_level, 3);

    // No value: the usage line and nothing installed.
    VSmartPtr<VLoggerOutput> current = logger->stdErrOutput();
    Applied bare = applyOption("--vloglevel", logger.get());
    EXPECT_TRUE(bare.answered);
    EXPECT_NE(bare.console.find("Usage: --vloglevel=[debug|info|warn|none]"), std::string::npos);
    // The same pointer means that the old output was left in place, not replaced by an equal one.
    EXPECT_EQ(logger->stdErrOutput().get(), current.get());
    (void)before;
}

TEST(VLogOptionsTest, LogFileAppendsOrCreatesAndChecksItsValue)
{
    VSmartPtr<VLogger> logger = VLogger::create();
    // The file gets content before the option is applied, which lets the test tell appending from
    // truncating.
    std::string path = VHostSettings::root() + "/options.log";
    { std::ofstream(path) << "earlier\n"; }
    // The value is a level word, a comma and a path. warn is level 1, so the line logged at 1 is
    // written and the one at 2 is filtered out.
    Applied added = applyOption("--vlogfile=warn," + path, logger.get());
    EXPECT_TRUE(added.answered);
    EXPECT_EQ(added.console, "");
    EXPECT_EQ(fileOutputs(logger.get()), 1);
    logger->log(1, "Options", nullptr, "a warning");
    logger->log(2, "Options", nullptr, "an info line");
    flushFileOutputs(logger.get());
    std::string text = fileText(path);
    // Searching backwards from position 0 can match only at the start, so this checks that the old
    // line still comes first.
    EXPECT_EQ(text.rfind("earlier\n", 0), 0u);
    EXPECT_NE(text.find("a warning"), std::string::npos);
    EXPECT_EQ(text.find("an info line"), std::string::npos);

    std::string created = VHostSettings::root() + "/created.log";
    EXPECT_TRUE(applyOption("--vlogfile=debug," + created, logger.get()).answered);
    EXPECT_EQ(fileOutputs(logger.get()), 2);
    struct stat info {};
    ASSERT_EQ(stat(created.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    logger->log(3, "Options", nullptr, "a debug line");
    flushFileOutputs(logger.get());
    EXPECT_NE(fileText(created).find("[Options"), std::string::npos) << fileText(created);

    // A second "=" ends the value: the path stops before it.
    std::string cut = VHostSettings::root() + "/cut";
    EXPECT_TRUE(applyOption("--vlogfile=info," + cut + "=rest.log", logger.get()).answered);
    EXPECT_EQ(stat(cut.c_str(), &info), 0);
    EXPECT_EQ(fileOutputs(logger.get()), 3);

    // Four values refused before a file is opened: no path, a third comma part, an unknown level
    // word and no value at all. The absent "Failed to open" text separates them from the case
    // after the loop.
    for (const std::string& value : { std::string("--vlogfile=warn"), "--vlogfile=warn," + path + ",x",
             "--vlogfile=loud," + path, std::string("--vlogfile") }) {
        Applied refused = applyOption(value, logger.get());
        EXPECT_TRUE(refused.answered) << value;
        EXPECT_NE(refused.console.find("Usage: --vlogfile=[debug|info|warn|none],filename"), std::string::npos)
            << value;
        EXPECT_EQ(refused.console.find("Failed to open"), std::string::npos) << value;
    }
    // The missing directory makes the open itself fail, so the path is named and the usage line is
    // printed too.
    Applied unopenable = applyOption("--vlogfile=warn," + VHostSettings::root() + "/missing/dir.log", logger.get());
    EXPECT_NE(unopenable.console.find("Failed to open " + VHostSettings::root() + "/missing/dir.log"),
        std::string::npos)
        << unopenable.console;
    EXPECT_NE(unopenable.console.find("Usage: --vlogfile="), std::string::npos);
    // Still the three outputs added above; none of the five refused options left one behind.
    EXPECT_EQ(fileOutputs(logger.get()), 3);
}

TEST(VLogOptionsTest, StreamLevelsAndMutedModules)
{
    VSmartPtr<VLogger> logger = VLogger::create();
    Applied err = applyOption("--vlog:stderr=debug", logger.get());
    EXPECT_TRUE(err.answered);
    EXPECT_EQ(logger->stdErrOutput()->m_level, 3);
    VSmartPtr<VLoggerOutputStdErr> plain = newObject<VLoggerOutputStdErr>(3);
    EXPECT_EQ(logger->stdErrOutput()->m_threadId, plain->m_threadId);
    EXPECT_EQ(logger->stdErrOutput()->m_module, plain->m_module);
    VSmartPtr<VLoggerOutput> kept = logger->stdErrOutput();
    EXPECT_NE(applyOption("--vlog:stderr", logger.get()).console.find("loglevel expected"), std::string::npos);
    EXPECT_NE(applyOption("--vlog:stderr=x", logger.get()).console.find("bad argument to --vlog:stderr"),
        std::string::npos);
    EXPECT_EQ(logger->stdErrOutput().get(), kept.get());

    EXPECT_TRUE(applyOption("--vlog:stdout=warn", logger.get()).answered);
    ASSERT_TRUE(logger->stdOutOutput().cast<VLoggerOutputStdOut>());
    EXPECT_EQ(logger->stdOutOutput()->m_level, 1);
    EXPECT_NE(applyOption("--vlog:stdout=loud", logger.get()).console.find("bad argument to --vlog:stdout"),
        std::string::npos);
    EXPECT_EQ(logger->stdOutOutput()->m_level, 1);

    EXPECT_NE(applyOption("--vlog:mutemodule=", logger.get()).console.find("bad argument to --vlog:mutemodule"),
        std::string::npos);
    EXPECT_NE(applyOption("--vlog:mutemodule", logger.get()).console.find("bad argument to --vlog:mutemodule"),
        std::string::npos);
    EXPECT_TRUE(applyOption("--vlog:mutemodule=Noisy", logger.get()).answered);
    // Both lines are logged at level 1 and differ in their module, so it is the muting that keeps
    // the first out of the memory lines.
    logger->log(1, "Noisy", nullptr, "muted line");
    logger->log(1, "Quiet", nullptr, "kept line");
    std::string memory;
    VSmartPtr<VMutableArray> lines = logger->memoryLogLines();
    for (int64_t i = 0; i < lines->count(); ++i)
        memory += std::string(vCast<VString>(lines->rawObjectAtIndex(i))->UTF8String()) + "\n";
    EXPECT_EQ(memory.find("muted line"), std::string::npos);
    EXPECT_NE(memory.find("kept line"), std::string::npos);
}

TEST(VLogOptionsTest, OnlyWholeOptionNamesCount)
{
    VSmartPtr<VLogger> logger = VLogger::create();
    VSmartPtr<VLoggerOutput> before = logger->stdErrOutput();
    // Near misses: extra letters after a real name, a single dash, upper case, plain text and an
    // empty string. None of them may be claimed, print anything or replace the standard error
    // output.
    for (const char* argument : { "--vloglevelx=debug", "--vloglevels", "-vloglevel=debug", "--vlog:stderrr=info",
             "--VLOGLEVEL=debug", "plain", "" }) {
        Applied applied = applyOption(argument, logger.get());
        EXPECT_FALSE(applied.answered) << argument;
        EXPECT_EQ(applied.console, "") << argument;
    }
    EXPECT_EQ(logger->stdErrOutput().get(), before.get());
    EXPECT_FALSE(VCommandLine::applyLogOption(nullptr, logger.get()));
}

TEST(VLogOptionsTest, ApplyLogOptionsRunsInOrderUpToTheStopArgument)
{
    VSmartPtr<VLogger> logger = VLogger::create();
    VSmartPtr<VCommandLine> commandLine = newObject<VCommandLine>();
    std::string first = VHostSettings::root() + "/first.log";
    std::string second = VHostSettings::root() + "/second.log";
    std::string third = VHostSettings::root() + "/third.log";
    // The strings need names because the arguments array keeps pointers into them; temporaries
    // would be gone before setArguments reads it.
    std::string a1 = "--vlogfile=info," + first, a2 = "--vlogfile=info," + second, a4 = "--vlogfile=info," + third;
    const char* arguments[] = { "prog", "--vloglevel=debug", a1.c_str(), "--other", "--vlog:stderr=warn", a2.c_str(),
        "--", a4.c_str() };
    // Eight entries including the program path. The stop argument is the seventh, so a4 lies
    // behind it.
    ASSERT_EQ(commandLine->setArguments(8, arguments).m_code, 0);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(VCommandLine::applyLogOptions(commandLine.get(), logger.get(), str("--").get()));
    testing::internal::GetCapturedStdout();
    // The later standard-error option replaced the earlier one.
    EXPECT_EQ(logger->stdErrOutput()->m_level, 1);
    EXPECT_EQ(fileOutputs(logger.get()), 2);
    struct stat info {};
    // A failing stat shows that the option after "--" did not create its file.
    EXPECT_NE(stat(third.c_str(), &info), 0);

    VSmartPtr<VCommandLine> plain = newObject<VCommandLine>();
    const char* none[] = { "prog", "--other" };
    ASSERT_EQ(plain->setArguments(2, none).m_code, 0);
    EXPECT_FALSE(VCommandLine::applyLogOptions(plain.get(), logger.get()));
}

}
