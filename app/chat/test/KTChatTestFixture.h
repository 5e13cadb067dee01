#pragma once

#include "agent/chat/test/KTChatTestSupport.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSUserNotification.h"
#include "host/AppKit/VHostTextMeasurer.h"
#include "host/AppKit/fake/VHostTextMeasurerFake.h"

#include <string>

// The chat window's tests: the chat model fixture, with the widget tree's
// fixed-advance text measurer so that heights are the same everywhere.
class KTChatWindowFixture : public KTChatFixture {
protected:
    void SetUp() override
    {
        KTChatFixture::SetUp();
        NSApplication::sharedApplication()->resetForTesting();
        NSUserNotificationCenter::defaultUserNotificationCenter()->resetForTesting();
        measurer = std::make_shared<VHostTextMeasurerFake>();
        VHostTextMeasurer::setForTesting(measurer);
    }

    void TearDown() override
    {
        VHostTextMeasurer::setForTesting(nullptr);
        KTChatFixture::TearDown();
    }

    std::shared_ptr<VHostTextMeasurer> measurer;
};
