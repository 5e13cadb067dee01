// PoCL and the LLVM inside it keep their compiler state until the process
// ends; the leak checker of the test build is told not to count it.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions()
{
    return "leak:libpocl.so\nleak:libLLVM\nleak:libOpenCL.so\n";
}
