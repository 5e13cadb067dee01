/*
 * Base fixture for the editor tests: it prepares a connected agent that records calls, and a
 * parent window for the sheets. A test stores settings with the set helpers, opens its editor,
 * works the controls and reads what was sent through sent() or sentProps(). The recorded calls are
 * shared by both sides, so the helpers clear their own traces and only the editor's calls remain.
 * Agent updates reach the editors through the main thread's queue, which settle() runs.
 */
#pragma once

#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "host/AppKit/NSWindow.h"
#include "host/Foundation/VHostMainThread.h"
#include "testing/agent/VTestRecordingAgent.h"
#include "testing/main/VTestMainThread.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// A recording agent with default settings, connected, and a window on
// screen that the editors open on as sheets.
class KTAEditorTest : public testing::Test {
protected:
    void SetUp() override
    {
        defaults = newObject<KTAgentDefaultsAgent>();
        agent = newObject<VTestRecordingAgent>();
        agent->setSettings(newObject<KTAgentSettings>(defaults));
        agent->setState(kKTAgentStateConnected, true);
        // Preparing the agent may itself be recorded, so the list is emptied before a test starts
        // to count.
        agent->clearCalls();
        parent = NSWindow::create(NSMakeRect(0, 0, 600, 400));
        parent->makeKeyAndOrderFront();
    }
    void TearDown() override { parent.reset(); }

    static std::string utf8(const VString* text) { return text && text->UTF8String() ? text->UTF8String() : ""; }
    static VSmartPtr<VString> str(const std::string& text) { return VString::stringWithUTF8String(text.c_str()); }
    static VSmartPtr<VArray> strings(const std::vector<std::string>& values)
    {
        VSmartPtr<VMutableArray> array = VMutableArray::array();
        for (const std::string& value : values)
            array->addObject(str(value));
        return array;
    }
    // Null or an object that is not an array gives an empty list, and an entry that is not a
    // string gives an empty text, so a wrong type shows up as a failed comparison and not as a
    // crash.
    static std::vector<std::string> texts(const VObject* value)
    {
        std::vector<std::string> list;
        auto* array = dynamic_cast<const VArray*>(value);
        for (int64_t index = 0; array && index < array->count(); ++index)
            list.push_back(utf8(dynamic_cast<VString*>(array->objectAtIndex(index).get())));
        return list;
    }

    void set(const VSmartPtr<VString>& key, const VSmartPtr<VObject>& value)
    {
        VSmartPtr<KTAgentSettings> settings = agent->settings();
        settings->setValueForKey(value, key);
        // The changed settings are handed back through the same call the editors use, so that call
        // is cleared again; without this sent() would count it.
        agent->setSettings(settings);
        agent->clearCalls();
    }
    void setBool(const VSmartPtr<VString>& key, bool on) { set(key, VNumber::numberWithBool(on)); }
    void setInt(const VSmartPtr<VString>& key, int32_t value) { set(key, VNumber::numberWithInt(value)); }

    // The props of every settings copy sent, in order.
    std::vector<VSmartPtr<VDictionary>> sentProps()
    {
        std::vector<VSmartPtr<VDictionary>> list;
        for (const VTestRecordingAgent::Call& call : agent->callsNamed("setSettings"))
            list.push_back(VSmartPtr<VDictionary>(const_cast<VDictionary*>(static_cast<KTAgentSettings*>(call.first.get())->props())));
        return list;
    }
    // The one copy sent.
    VSmartPtr<VDictionary> sent()
    {
        std::vector<VSmartPtr<VDictionary>> list = sentProps();
        EXPECT_EQ(list.size(), 1u);
        return list.size() == 1 ? list[0] : nullptr;
    }

    // A state update, heard through the main thread's queue before a task
    // queued after it.
    void update(KTAgentState state)
    {
        agent->setState(state, true);
        agent->fireStateUpdated();
        settle();
    }
    static void settle()
    {
        bool reached = false;
        VHostMainThread::perform([&reached] { reached = true; });
        // A failed assertion here leaves only settle(); the calling test carries on with its
        // failure recorded.
        ASSERT_TRUE(pumpMainThreadUntil([&] { return reached; }, 10));
    }

    VSmartPtr<MKTAgentDefaults> defaults;
    VSmartPtr<VTestRecordingAgent> agent;
    std::shared_ptr<NSWindow> parent;
    std::vector<int> codes;
};
