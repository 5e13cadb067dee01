/*
 * Holds the object-valued settings of a session behind one mutex, so that the host, the server and
 * the modules can exchange them across threads. A macro writes the setter and getter pairs, each
 * of which swaps or copies one smart pointer under the lock. The injector alone has a getter
 * written by hand, since it makes its object when none is stored.
 */
#include "Engine/KTP/Server/KTPServerParams.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VNumber.h"

KTPServerParams::KTPServerParams()
    : m_authMethods(VArray::arrayWithSmartPtr(VNumber::numberWithInt(0)))
{
}

KTPServerParams::~KTPServerParams() = default;

// The return value is copied before the locker lets go, so a caller keeps its object even when
// another thread replaces the field right after. The lock covers the pointer only: the object
// behind it is shared with whoever else holds it, not copied.
#define KTP_PARAMS_LOCKED_FIELD(Type, setter, getter, member)                                          \
    void KTPServerParams::setter(const VSmartPtr<Type>& value)                                        \
    {                                                                                                 \
        VMutexLocker locker(m_mutex);                                                                 \
        member = value;                                                                               \
    }                                                                                                 \
    VSmartPtr<Type> KTPServerParams::getter()                                                         \
    {                                                                                                 \
        VMutexLocker locker(m_mutex);                                                                 \
        return member;                                                                                \
    }

// Each line needs a matching declaration and member in the header. The injector's plain getter
// goes by another name, storedSystemEventInjection, which leaves systemEventInjection free for the
// version below.
KTP_PARAMS_LOCKED_FIELD(VString, setTargetMachineID, targetMachineID, m_targetMachineID)
KTP_PARAMS_LOCKED_FIELD(VString, setOwnMachineID, ownMachineID, m_ownMachineID)
KTP_PARAMS_LOCKED_FIELD(VString, setCryptMethod, cryptMethod, m_cryptMethod)
KTP_PARAMS_LOCKED_FIELD(VData, setKey, key, m_key)
KTP_PARAMS_LOCKED_FIELD(VArray, setAuthMethods, authMethods, m_authMethods)
KTP_PARAMS_LOCKED_FIELD(VObject, setFileShareProvider, fileShareProvider, m_fileShareProvider)
KTP_PARAMS_LOCKED_FIELD(VObject, setVideoIn, videoIn, m_videoIn)
KTP_PARAMS_LOCKED_FIELD(VObject, setClipboardProvider, clipboardProvider, m_clipboardProvider)
KTP_PARAMS_LOCKED_FIELD(VDictionary, setUserInfo, userInfo, m_userInfo)
KTP_PARAMS_LOCKED_FIELD(VObject, setDisplayManager, displayManager, m_displayManager)
KTP_PARAMS_LOCKED_FIELD(VObject, setPrinterAgent, printerAgent, m_printerAgent)
KTP_PARAMS_LOCKED_FIELD(VString, setAccessCode, accessCode, m_accessCode)
KTP_PARAMS_LOCKED_FIELD(VObject, setSystemEventInjection, storedSystemEventInjection, m_systemEventInjection)

#undef KTP_PARAMS_LOCKED_FIELD

VSmartPtr<VObject> KTPServerParams::systemEventInjection()
{
    // Held over both the test and the creation, so two threads that ask at the same moment get one
    // and the same injector.
    VMutexLocker locker(m_mutex);
    if (!m_systemEventInjection)
        m_systemEventInjection = VClassFactory::sharedFactory()->createImplementation(false, "VSystemEventInjection", 0);
    // May be empty when nothing was created; the field then stays null and the next call tries
    // again.
    return m_systemEventInjection;
}
