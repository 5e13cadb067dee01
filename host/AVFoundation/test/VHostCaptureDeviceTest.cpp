/*
 * Checks the capture-device calls against both back-ends. The first test writes a settings file
 * for each case and compares status, answer, thread and prompt count. The second installs the fake
 * and follows a grant, a request after the decision and a refusal.
 */
#include "host/AVFoundation/VHostCaptureDevice.h"

#include "host/AVFoundation/fake/VHostAVFake.h"
#include "host/base/VHostPrivacySettings.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

void writeSettings(const std::string& contents)
{
    std::filesystem::create_directories(hostPath("/Library/Preferences"));
    // The temporary stream closes at the end of the statement, so the contents are in the file
    // before the caller goes on.
    std::ofstream(VHostPrivacySettings::settingsFilePath(), std::ios::binary | std::ios::trunc) << contents;
}

// What one request's handler was told, and on which thread.
struct Answer {
    std::mutex mutex;
    bool answered = false;
    bool granted = false;
    std::thread::id thread;

    // The handler keeps a pointer to this object, which must therefore outlive the handler's run.
    VHostAVCaptureDevice::AccessHandler handler()
    {
        return [this](bool value) {
            std::lock_guard<std::mutex> guard(mutex);
            answered = true;
            granted = value;
            thread = std::this_thread::get_id();
        };
    }
    bool done()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return answered;
    }
};

class VHostCaptureDeviceTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The back-end, the settings file and the prompt counts outlive a test, so each is put
        // back for the next one.
        VHostAVFake::uninstall();
        std::remove(VHostPrivacySettings::settingsFilePath().c_str());
        VHostPrivacySettings::resetPromptCountsForTesting();
    }
};

}

TEST_F(VHostCaptureDeviceTest, StatusAndAnswersFromTheHostSettings)
{
    // A missing file or one that names only another permission reads as authorized (3). The
    // undetermined case counts one prompt yet is not granted, because nothing here changes the
    // setting.
    struct Case {
        const char* contents;
        int32_t status;
        bool granted;
        uint64_t prompts;
    } cases[] = {
        { nullptr, 3, true, 0 },
        { "Microphone = denied\n", 2, false, 0 },
        { "Microphone = notDetermined\n", 0, false, 1 },
        { "Microphone = restricted\n", 1, false, 0 },
        { "Accessibility = denied\n", 3, true, 0 },
    };
    for (const Case& test : cases) {
        const char* name = test.contents ? test.contents : "no file";
        // Counts and file are cleared for each case, so no row sees what the one before it left.
        VHostPrivacySettings::resetPromptCountsForTesting();
        std::remove(VHostPrivacySettings::settingsFilePath().c_str());
        if (test.contents)
            writeSettings(test.contents);
        EXPECT_EQ(VHostAVCaptureDevice::authorizationStatusForAudio(), test.status) << name;
        Answer answer;
        VHostAVCaptureDevice::requestAccessForAudio(answer.handler());
        // The default back-end detaches its thread, so there is nothing to join and the test has
        // to poll.
        ASSERT_TRUE(waitUntil([&] { return answer.done(); })) << name;
        std::lock_guard<std::mutex> guard(answer.mutex);
        EXPECT_EQ(answer.granted, test.granted) << name;
        EXPECT_NE(answer.thread, std::this_thread::get_id()) << name;
        EXPECT_EQ(VHostPrivacySettings::promptCount(VHostPrivacySettings::kMicrophone), test.prompts) << name;
    }
}

TEST_F(VHostCaptureDeviceTest, FakeGrantsOnAThreadOfItsOwn)
{
    std::shared_ptr<VHostAVFake> fake = VHostAVFake::install();
    fake->setStatus(VHostAVCaptureDevice::kAuthorizationStatusNotDetermined);
    EXPECT_EQ(VHostAVCaptureDevice::authorizationStatusForAudio(), 0);
    // The status is authorized by the time the handler hears it.
    std::atomic<int32_t> statusSeen { -1 };
    Answer first;
    // Asking for the status inside the handler shows that the fake stores the decision first and
    // calls the handler without holding its mutex.
    VHostAVCaptureDevice::requestAccessForAudio([&](bool granted) {
        statusSeen = VHostAVCaptureDevice::authorizationStatusForAudio();
        first.handler()(granted);
    });
    // This joins the answering thread, so the fields of the answer can then be read without its
    // mutex.
    fake->waitForAnswers();
    ASSERT_TRUE(first.done());
    EXPECT_TRUE(first.granted);
    EXPECT_NE(first.thread, std::this_thread::get_id());
    EXPECT_EQ(statusSeen.load(), 3);

    // A decided status is answered as it stands, without a prompt.
    Answer second;
    VHostAVCaptureDevice::requestAccessForAudio(second.handler());
    fake->waitForAnswers();
    EXPECT_TRUE(second.granted);

    // The first grant left the status authorized. It must be undetermined again, or the refusal
    // set next would not be consulted.
    fake->setStatus(VHostAVCaptureDevice::kAuthorizationStatusNotDetermined);
    fake->setGrantOnRequest(false);
    Answer refused;
    VHostAVCaptureDevice::requestAccessForAudio(refused.handler());
    fake->waitForAnswers();
    EXPECT_FALSE(refused.granted);
    EXPECT_EQ(VHostAVCaptureDevice::authorizationStatusForAudio(), 2);
    // Three requests but two prompts: the second request found the status already decided.
    EXPECT_EQ(fake->requestCount(), 3);
    EXPECT_EQ(fake->promptCount(), 2);
}
