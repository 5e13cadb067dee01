/*
 * Keeps the program's arguments and turns the log options among them into changes to a logger.
 * applyLogOptions walks the stored arguments in order and hands each to applyLogOption, which
 * splits it at "=" and picks a helper by the exact option name. The helpers check the value, then
 * set an output, add a file or mute a module. Usage and error text goes straight to the console,
 * so it does not depend on the logger being configured.
 */
#include "foundation/runtime/app/VCommandLine.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/system/VLogger.h"
#include "foundation/system/VLoggerOutput.h"
#include "foundation/text/VString.h"

#include <cstring>

namespace {

struct LevelWord {
    const char* word;
    int32_t level;
};

const LevelWord kLevelWords[] = {
    { "none", kVLogLevelNone },
    { "warn", kVLogLevelWarn },
    { "info", kVLogLevelInfo },
    { "debug", kVLogLevelDebug },
};

void printLine(const char* text)
{
    consolePrintString(VString::stringWithUTF8String(text).get());
}

// Null when there is no array or the index is past its end, so callers can test the piece alone.
// The index must not be negative.
const VString* pieceAt(const VMutableArray* pieces, int64_t index)
{
    return pieces && index < pieces->count() ? vCast<VString>(pieces->rawObjectAtIndex(index)) : nullptr;
}

// "--vloglevel": a standard-error output at the level, 3 when the word is no
// level; at 3 it shows the time, the thread and the module.
void applyLogLevel(const VString* value, VLogger* logger)
{
    if (!value) {
        printLine("Usage: --vloglevel=[debug|info|warn|none]");
        return;
    }
    // parseLogLevel leaves the level alone on failure, so this starting value is the fallback:
    // "--vloglevel=loud" still installs a debug output with all three details, and then prints the
    // usage line.
    int32_t level = kVLogLevelDebug;
    bool good = VCommandLine::parseLogLevel(value, &level) == kVResultOK;
    VSmartPtr<VLoggerOutputStdErr> output = newObject<VLoggerOutputStdErr>(level);
    if (level == kVLogLevelDebug) {
        output->m_time = true;
        output->m_threadId = true;
        output->m_module = true;
    }
    logger->setStdErrOutput(output);
    if (!good)
        printLine("Usage: --vloglevel=[debug|info|warn|none]");
}

void applyLogFile(const VString* value, VLogger* logger)
{
    static const char kUsage[] = "Usage: --vlogfile=[debug|info|warn|none],filename";
    VSmartPtr<VMutableArray> pieces = value ? value->componentsSeparatedByString(VSTR(",")) : nullptr;
    int32_t level = 0;
    // Exactly two pieces are needed: "info,run.log" passes, while "info" alone or a path holding a
    // comma prints the usage and adds nothing. Unlike --vloglevel, a bad level has no fallback
    // here.
    if (!pieces || pieces->count() != 2 || VCommandLine::parseLogLevel(pieceAt(pieces.get(), 0), &level) < 0) {
        printLine(kUsage);
        return;
    }
    VSmartPtr<VString> path(const_cast<VString*>(pieceAt(pieces.get(), 1)));
    VSmartPtr<VLoggerOutputStream> output = VLoggerOutputStream::outputWithFile(level, path);
    if (output && level == kVLogLevelDebug) {
        output->m_threadId = true;
        output->m_module = true;
    }
    // A file that gave no output and a logger that refused the output are reported alike.
    if (!output || logger->addOutput(output) < 0) {
        consolePrintString(VSTR("Failed to open %N"), path.get());
        printLine(kUsage);
    }
}

void applyStreamLevel(const VString* value, VLogger* logger, bool standardError)
{
    if (!value) {
        printLine("loglevel expected");
        return;
    }
    int32_t level = 0;
    // A bad level returns before the logger is touched, so the output set earlier stays in place.
    if (VCommandLine::parseLogLevel(value, &level) < 0) {
        printLine(standardError ? "bad argument to --vlog:stderr" : "bad argument to --vlog:stdout");
        return;
    }
    if (standardError)
        logger->setStdErrOutput(newObject<VLoggerOutputStdErr>(level));
    else
        logger->setStdOutOutput(newObject<VLoggerOutputStdOut>(level));
}

void applyMuteModule(const VString* value, VLogger* logger)
{
    if (!value || value->length() == 0) {
        printLine("bad argument to --vlog:mutemodule");
        return;
    }
    logger->muteModule(VSmartPtr<VString>(const_cast<VString*>(value)));
}

}

VCommandLine::VCommandLine() : m_arguments(VMutableArray::array()) { }

VCommandLine::~VCommandLine() = default;

VSmartPtr<VCommandLine> VCommandLine::sharedInstance()
{
    return VClassFactory::singleton<VCommandLine>();
}

VResult VCommandLine::setArguments(int32_t count, const char* const* arguments)
{
    // The array is emptied and refilled in place, so whoever holds the result of arguments() sees
    // the new contents. With a count of 0 or less the program path keeps its former value.
    m_arguments->removeAllObjects();
    if (count <= 0 || !arguments)
        return kVResultOK;
    m_programPath = VString::stringWithUTF8String(arguments[0] ? arguments[0] : "");
    for (int32_t i = 1; i < count; ++i) {
        // A null entry becomes an empty string, which keeps the later arguments at their
        // positions. For a count of 3, entries 1 and 2 land at indexes 0 and 1.
        VSmartPtr<VString> argument = VString::stringWithUTF8String(arguments[i] ? arguments[i] : "");
        if (argument)
            m_arguments->addObject(argument);
    }
    return kVResultOK;
}

VSmartPtr<VString> VCommandLine::programPath() const
{
    return m_programPath;
}

VSmartPtr<VMutableArray> VCommandLine::arguments() const
{
    return m_arguments;
}

VResult VCommandLine::parseLogLevel(const VString* word, int32_t* level)
{
    const char* text = word ? word->UTF8String() : nullptr;
    if (!text)
        return kVResultFail;
    for (const LevelWord& entry : kLevelWords) {
        if (strcmp(text, entry.word) == 0) {
            if (level)
                *level = entry.level;
            return kVResultOK;
        }
    }
    return kVResultFail;
}

bool VCommandLine::applyLogOption(const VString* argument, VLogger* logger)
{
    if (!argument || !logger)
        return false;
    VSmartPtr<VMutableArray> pieces = argument->componentsSeparatedByString(VSTR("="));
    const VString* name = pieceAt(pieces.get(), 0);
    // Without "=" there is one piece and the value stays null, so a bare "--vloglevel" still
    // counts as an option and prints its usage.
    const VString* value = pieces && pieces->count() >= 2 ? pieceAt(pieces.get(), 1) : nullptr;
    const char* text = name ? name->UTF8String() : nullptr;
    if (!text)
        return false;
    if (strcmp(text, "--vloglevel") == 0)
        applyLogLevel(value, logger);
    else if (strcmp(text, "--vlogfile") == 0)
        applyLogFile(value, logger);
    else if (strcmp(text, "--vlog:stderr") == 0)
        applyStreamLevel(value, logger, true);
    else if (strcmp(text, "--vlog:stdout") == 0)
        applyStreamLevel(value, logger, false);
    else if (strcmp(text, "--vlog:mutemodule") == 0)
        applyMuteModule(value, logger);
    else
        return false;
    return true;
}

bool VCommandLine::applyLogOptions(const VCommandLine* commandLine, VLogger* logger, const VString* stopArgument)
{
    VSmartPtr<VMutableArray> arguments = commandLine ? commandLine->arguments() : nullptr;
    bool any = false;
    for (int64_t i = 0; arguments && i < arguments->count(); ++i) {
        const VString* argument = vCast<VString>(arguments->rawObjectAtIndex(i));
        // Tested before the argument is applied, so the stop argument and everything after it
        // never reach the logger.
        if (stopArgument && argument && argument->isEqual(stopArgument))
            break;
        // Options take effect one by one, so when --vlog:stderr is given twice with good levels,
        // the later one is set last.
        if (applyLogOption(argument, logger))
            any = true;
    }
    return any;
}

// Registers the class with the class factory, which sharedInstance asks for the singleton.
V_REGISTER_CLASS(VCommandLine)
