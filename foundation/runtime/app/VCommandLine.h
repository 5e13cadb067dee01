#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VLogger;
class VMutableArray;
class VString;

// The process-wide store of the program's arguments: the program path and
// the remaining arguments in order. The service's entry point sets them once
// on the main thread before anything reads them, so the store has no lock.
//
// The log options reconfigure a logger from arguments of the forms
// "--vloglevel=LEVEL", "--vlogfile=LEVEL,PATH", "--vlog:stderr=LEVEL",
// "--vlog:stdout=LEVEL" and "--vlog:mutemodule=MODULE", LEVEL being "none",
// "warn", "info" or "debug". What they print goes to the console, never
// through the logger.
class VCommandLine : public VObject {
    V_OBJECT(VCommandLine, VObject)
public:
    VCommandLine();
    ~VCommandLine() override;

    // The registry's singleton of the class "VCommandLine".
    static VSmartPtr<VCommandLine> sharedInstance();

    // Replaces the arguments: the first C string (UTF-8) becomes the program
    // path, the others the arguments. A count of 0 or less only empties the
    // arguments. 0.
    VResult setArguments(int32_t count, const char* const* arguments);
    // Null until arguments are set.
    VSmartPtr<VString> programPath() const;
    // The live array, not a copy.
    VSmartPtr<VMutableArray> arguments() const;

    // 0 with the level of "none", "warn", "info" or "debug" (exactly); -1
    // otherwise, and the level is left alone.
    static VResult parseLogLevel(const VString* word, int32_t* level);
    // Whether the argument is one of the log options, good value or not;
    // any other argument changes nothing.
    static bool applyLogOption(const VString* argument, VLogger* logger);
    // Applies each argument in order, up to (not including) the first one
    // equal to stopArgument when one is given; whether any was an option.
    static bool applyLogOptions(const VCommandLine* commandLine, VLogger* logger, const VString* stopArgument = nullptr);

private:
    VSmartPtr<VString> m_programPath;
    VSmartPtr<VMutableArray> m_arguments;
};
