/*
 * Tests the shared VApp lookup, the termination flag and how VCommandLine takes in its arguments.
 * The first test goes through the class registry, so it depends on VCocoaApp being linked in and
 * registered. The others make their changes on fresh objects, which leaves the shared instances as
 * they were. The texts helper turns an array of VString into standard strings so that contents can
 * be compared in one expectation.
 */
#include "foundation/runtime/app/VApp.h"
#include "foundation/runtime/app/VCommandLine.h"
#include "foundation/runtime/app/cocoa/VCocoaApp.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// A null array gives an empty vector. The elements have to be VString, since the cast result is
// used directly.
std::vector<std::string> texts(const VMutableArray* array)
{
    std::vector<std::string> result;
    for (int64_t i = 0; array && i < array->count(); ++i)
        result.push_back(vCast<VString>(array->rawObjectAtIndex(i))->UTF8String());
    return result;
}

TEST(VAppTest, RegistryAnswersOneCocoaApplication)
{
    EXPECT_GE(VClassFactory::count<VApp>(), 1);
    VSmartPtr<VApp> app = VApp::sharedInstance();
    ASSERT_TRUE(app);
    EXPECT_EQ(VApp::sharedInstance().get(), app.get());
    EXPECT_EQ(VApp::sharedInstance(VClassFactory::sharedFactory().get()).get(), app.get());
    // A null factory answers null; there is no fallback to the shared one.
    EXPECT_EQ(VApp::sharedInstance(nullptr).get(), nullptr);
    EXPECT_TRUE(vCast<VCocoaApp>(app.get()));
    EXPECT_EQ(app->start(nullptr).m_code, 0);
    app->stop();
}

TEST(VAppTest, TerminationRequestOnlyEverGoesOn)
{
    VSmartPtr<VApp> app = newObject<VCocoaApp>();
    EXPECT_FALSE(app->isTerminationRequested());
    std::vector<std::thread> threads;
    // Four threads race on the same request, and the flag must come out set whichever runs last.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { app->requestTermination(); });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(app->isTerminationRequested());
    app->requestTermination();
    EXPECT_TRUE(app->isTerminationRequested());
}

TEST(VCommandLineTest, ArgumentsAreReplacedAndACountOfZeroKeepsThePath)
{
    EXPECT_TRUE(VCommandLine::sharedInstance());
    EXPECT_EQ(VCommandLine::sharedInstance().get(), VCommandLine::sharedInstance().get());
    VSmartPtr<VCommandLine> commandLine = newObject<VCommandLine>();
    EXPECT_FALSE(commandLine->programPath());
    EXPECT_EQ(commandLine->arguments()->count(), 0);

    const char* first[] = { "prog", "--a", "b" };
    EXPECT_EQ(commandLine->setArguments(3, first).m_code, 0);
    EXPECT_STREQ(commandLine->programPath()->UTF8String(), "prog");
    EXPECT_EQ(texts(commandLine->arguments().get()), (std::vector<std::string> { "--a", "b" }));
    // Holding this array across the next calls shows that setArguments refills the same object.
    VSmartPtr<VMutableArray> live = commandLine->arguments();

    const char* second[] = { "other", "caf\xc3\xa9" };
    EXPECT_EQ(commandLine->setArguments(2, second).m_code, 0);
    EXPECT_STREQ(commandLine->programPath()->UTF8String(), "other");
    EXPECT_EQ(texts(live.get()), (std::vector<std::string> { "caf\xc3\xa9" }));

    EXPECT_EQ(commandLine->setArguments(0, second).m_code, 0);
    EXPECT_EQ(live->count(), 0);
    EXPECT_STREQ(commandLine->programPath()->UTF8String(), "other");
    // A negative count with a null vector is accepted like zero and leaves the path alone.
    EXPECT_EQ(commandLine->setArguments(-1, nullptr).m_code, 0);
    EXPECT_STREQ(commandLine->programPath()->UTF8String(), "other");
}

}
