/*
 * Replaces the host's sound system with a fake for the length of one test and checks at the end
 * that nothing was left held. SetUp adds only the speaker; a test adds loopback devices itself and
 * reads the result of switching through defaultOutput. The splitter and the switcher are
 * singletons that outlive a test, so TearDown has to bring them back to idle before the fake goes.
 */
#pragma once

#include "Engine/KTP/Modules/Sound/KTPAudioInSplitter.h"
#include "Engine/KTP/Modules/Sound/KTPSoundSwitcher.h"
#include "foundation/text/VString.h"
#include "host/CoreAudio/fake/VHostAudioFake.h"
#include "host/Foundation/VHostMainThread.h"
#include "media/core/VAudioDevice.h"
#include "testing/main/VTestWait.h"

#include <gtest/gtest.h>

#include <string>

// The simulated sound system: the built-in speaker as the default output and
// a loopback device with input and output at 48,000 samples per second.
class KTPSoundFakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VHostAudioFake::install();
        VHostAudioFake::Device speaker;
        speaker.uid = "BuiltInSpeakerDevice";
        speaker.name = "Built-in Output";
        speaker.inputChannels = 0;
        speaker.outputChannels = 2;
        m_speaker = VHostAudioFake::addDevice(speaker);
        VHostAudioFake::setDefaultOutput(m_speaker);
    }

    // inputChannels decides whether the device can record at all: with 0 it also gets no formats.
    // Otherwise it offers 16 and 32 bits at the given rate and formatChannels.
    VHostAudioObjectID addLoopback(const std::string& uid, uint32_t inputChannels = 2, double rate = 48000,
        uint32_t formatChannels = 2)
    {
        VHostAudioFake::Device loopback;
        loopback.uid = uid;
        loopback.name = uid;
        loopback.inputChannels = inputChannels;
        loopback.outputChannels = 2;
        loopback.nominalRate = rate;
        if (inputChannels)
            loopback.formats = { { rate, formatChannels, 16 }, { rate, formatChannels, 32 } };
        VHostAudioObjectID id = VHostAudioFake::addDevice(loopback);
        VHostAudioFake::setSignal(id, VHostAudioFake::Sine, 1000, 0.5);
        return id;
    }

    void TearDown() override
    {
        // A test must have released its inputs by now; one still held would show here as a
        // consumer and a user.
        EXPECT_EQ(KTPAudioInSplitter::sharedInstance()->consumerCount(), 0);
        EXPECT_EQ(KTPSoundSwitcher::sharedInstance()->users(), 0);
        KTPAudioInSplitter::sharedInstance()->releaseIdleInput();
        // Captures stop on another thread, so this has to wait before the fake is removed.
        EXPECT_TRUE(waitUntil([] { return VHostAudioFake::runningCaptures() == 0; }));
        VHostAudioFake::waitForNotifications();
        pumpMainThread();
        VHostAudioFake::uninstall();
    }

    static void pumpMainThread()
    {
        // Runs only tasks that are already due, and at most 100 rounds, so tasks that keep posting
        // new ones can't hang the test.
        for (int i = 0; i < 100 && VHostMainThread::pendingCount() && VHostMainThread::secondsUntilNextTask() <= 0; ++i)
            VHostMainThread::runPending();
    }

    static std::string defaultOutput()
    {
        // Asks the system afresh on each call; an empty string means there is no default device or
        // it has no UID.
        VSmartPtr<VAudioDevices> devices = VAudioDevices::create();
        VSmartPtr<VAudioDevice> device = devices ? devices->defaultOutputDevice() : nullptr;
        VSmartPtr<VString> uid = device ? device->uid() : nullptr;
        return uid ? uid->UTF8String() : std::string();
    }

    VHostAudioObjectID m_speaker = 0;
};
