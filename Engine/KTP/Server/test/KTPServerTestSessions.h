#pragma once

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"

// The sessions a host offers a viewer to select from: the console, a new
// session, and one session by its number. A caller may add entries of its
// own to what it gets back.
inline VSmartPtr<VMutableArray> testSessionList()
{
    VSmartPtr<VMutableArray> sessions = VMutableArray::array();
    auto add = [&](const char* identifier, bool console) {
        VSmartPtr<VMutableDictionary> session = VMutableDictionary::dictionary();
        session->setObjectForKey(VString::stringWithUTF8String(identifier), VSmartPtr<VString>(VSTR("sessionID")));
        session->setObjectForKey(VNumber::numberWithBool(console), VSmartPtr<VString>(VSTR("isConsole")));
        sessions->addObject(session.get());
    };
    add("__console__", true);
    add("__newSession__", false);
    add("504", false);
    return sessions;
}
