#pragma once

#include <vector>

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VMutex.h"

// What a host hands to one session server and, through the channel
// parameters, to every channel module of the session: the authentication it
// demands, the intents it allows, the key for encryption and relays, the
// peer's user information, and the services the modules use (file shares,
// clipboard, input injection, video input, a shared display manager, the
// printer agent). Hosts set the fields before the server starts; afterwards
// they are read from the server's and the modules' threads. Only the display
// manager (under the object's lock) and the injector (made on first use, under
// the lock) change later.
class KTPServerParams : public VObject {
    V_OBJECT(KTPServerParams, VObject)
public:
    KTPServerParams();
    ~KTPServerParams() override;

    void setTargetMachineID(const VSmartPtr<VString>& text);
    VSmartPtr<VString> targetMachineID();
    // This computer's machine UID as the hub knows it (brokered sessions).
    void setOwnMachineID(const VSmartPtr<VString>& text);
    VSmartPtr<VString> ownMachineID();
    // The hub's cipher name of a brokered tunnel ("crypt"), carried along.
    void setCryptMethod(const VSmartPtr<VString>& text);
    VSmartPtr<VString> cryptMethod();
    void setKey(const VSmartPtr<VData>& key);
    VSmartPtr<VData> key();
    // The local TCP services that a peer may be relayed to (record 2); the
    // host fills it with the services it reports, empty refuses every relay.
    void setLocalServicePorts(const std::vector<uint16_t>& ports) { m_localServicePorts = ports; }
    const std::vector<uint16_t>& localServicePorts() const { return m_localServicePorts; }
    void setAuthRequired(bool flag) { m_authRequired = flag; }
    bool authRequired() const { return m_authRequired; }
    void setAuthRequiredForRemoteControl(bool flag) { m_authRequiredForRemoteControl = flag; }
    bool authRequiredForRemoteControl() const { return m_authRequiredForRemoteControl; }
    // VNumbers of the methods offered, in order; [0] by default.
    void setAuthMethods(const VSmartPtr<VArray>& methods);
    VSmartPtr<VArray> authMethods();
    // An object implementing the file-share provider interface.
    void setFileShareProvider(const VSmartPtr<VObject>& provider);
    VSmartPtr<VObject> fileShareProvider();
    void setImmediateMultichannel(bool flag) { m_immediateMultichannel = flag; }
    bool immediateMultichannel() const { return m_immediateMultichannel; }
    void setDirectMode(bool flag) { m_directMode = flag; }
    bool isDirectMode() const { return m_directMode; }
    void setUsesSharedDisplayManager(bool flag) { m_usesSharedDisplayManager = flag; }
    bool usesSharedDisplayManager() const { return m_usesSharedDisplayManager; }
    void setVideoIn(const VSmartPtr<VObject>& videoIn);
    VSmartPtr<VObject> videoIn();
    void setSystemEventInjection(const VSmartPtr<VObject>& injection);
    // The stored injector; when none is stored, the first implementation
    // registered under "VSystemEventInjection", stored and returned (empty
    // while none is registered).
    VSmartPtr<VObject> systemEventInjection();
    // The stored injector without making one.
    VSmartPtr<VObject> storedSystemEventInjection();
    void setClipboardProvider(const VSmartPtr<VObject>& provider);
    VSmartPtr<VObject> clipboardProvider();
    void setUserInfo(const VSmartPtr<VDictionary>& userInfo);
    VSmartPtr<VDictionary> userInfo();
    // The local user may be asked to let the viewer in, and the access code
    // the viewer must present (none: no code is valid).
    void setAskAllowed(bool flag) { m_askAllowed = flag; }
    bool askAllowed() const { return m_askAllowed; }
    void setAccessCode(const VSmartPtr<VString>& code);
    VSmartPtr<VString> accessCode();
    void setObserveMode(bool flag) { m_observeMode = flag; }
    bool observeMode() const { return m_observeMode; }
    void setRemoteControlAllowed(bool flag) { m_remoteControlAllowed = flag; }
    bool remoteControlAllowed() const { return m_remoteControlAllowed; }
    void setFileTransferAllowed(bool flag) { m_fileTransferAllowed = flag; }
    bool fileTransferAllowed() const { return m_fileTransferAllowed; }
    void setDisplayManager(const VSmartPtr<VObject>& manager);
    VSmartPtr<VObject> displayManager();
    // An object implementing the printer-manager interface of the agent.
    void setPrinterAgent(const VSmartPtr<VObject>& agent);
    VSmartPtr<VObject> printerAgent();
    // How long a connection may stay without its hello from the start, and
    // without a granted authentication from its hello, in seconds; 0 leaves
    // the phase unbounded. The bound holds also while the local user is
    // being asked.
    void setHelloTimeout(double seconds) { m_helloTimeout = seconds; }
    double helloTimeout() const { return m_helloTimeout; }
    void setAuthTimeout(double seconds) { m_authTimeout = seconds; }
    double authTimeout() const { return m_authTimeout; }
    void setDisableDD(bool flag) { m_disableDD = flag; }
    bool disableDD() const { return m_disableDD; }
    void setDisableOpenCL(bool flag) { m_disableOpenCL = flag; }
    bool disableOpenCL() const { return m_disableOpenCL; }
    void setDisableDemoforge(bool flag) { m_disableDemoforge = flag; }
    bool disableDemoforge() const { return m_disableDemoforge; }
    void setDisableHardwareH264(bool flag) { m_disableHardwareH264 = flag; }
    bool disableHardwareH264() const { return m_disableHardwareH264; }

private:
    VMutexInlineRec m_mutex;
    VSmartPtr<VString> m_targetMachineID;
    VSmartPtr<VString> m_ownMachineID;
    VSmartPtr<VString> m_cryptMethod;
    VSmartPtr<VData> m_key;
    bool m_authRequired = false;
    double m_helloTimeout = 0;
    double m_authTimeout = 0;
    std::vector<uint16_t> m_localServicePorts;
    bool m_authRequiredForRemoteControl = false;
    VSmartPtr<VArray> m_authMethods;
    VSmartPtr<VObject> m_fileShareProvider;
    bool m_immediateMultichannel = false;
    bool m_directMode = false;
    bool m_usesSharedDisplayManager = true;
    VSmartPtr<VObject> m_videoIn;
    VSmartPtr<VObject> m_systemEventInjection;
    VSmartPtr<VObject> m_clipboardProvider;
    VSmartPtr<VDictionary> m_userInfo;
    bool m_observeMode = false;
    bool m_askAllowed = false;
    VSmartPtr<VString> m_accessCode;
    bool m_remoteControlAllowed = true;
    bool m_fileTransferAllowed = true;
    VSmartPtr<VObject> m_displayManager;
    VSmartPtr<VObject> m_printerAgent;
    bool m_disableDD = false;
    bool m_disableOpenCL = false;
    bool m_disableDemoforge = false;
    bool m_disableHardwareH264 = false;
};
