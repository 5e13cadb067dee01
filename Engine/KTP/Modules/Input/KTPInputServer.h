#pragma once

#include "Engine/KTP/Server/KTPServerModule.h"

#include <cstdint>

class KTPChannelParams;
class KTPServerParams;
class MDataCoding;
class MSystemEventInjection;
class MSystemEventShortcuts;
class VBinaryEncoder;
class VMutableData;
struct VPoint;

// The "INPUT" channel module of the agent application. It answers the
// viewer's capabilities and turns every input message into a call on the
// session's injector, taken from the server parameters at start; points are
// display-relative and become global through the display manager shared with
// the video channel. In observe mode nothing is injected. handleMessage runs
// on the transport's reader thread with the module lock held; the lock is let
// go around each call into the injector. The messages of one read are one
// event batch of the injector.
class KTPInputServer : public KTPServerModule {
    V_OBJECT(KTPInputServer, KTPServerModule)
public:
    KTPInputServer();
    ~KTPInputServer() override;

    bool accept(int64_t channel, const uint8_t* parameters, uint64_t length) override;
    bool requiresAuth() override;
    VResult handleMessage(const uint8_t* bytes, uint64_t length) override;
    void onData(int64_t channel, const uint8_t* bytes, uint64_t length) override;
    void start(const VSmartPtr<KTPChannelParams>& params) override;
    void stop() override;

private:
    void send(MDataCoding* message);
    // The global point of a display-relative one, clamped to the desktop;
    // false for a non-finite point or one that cannot be converted.
    bool convert(double x, double y, VPoint* point);
    void dispatch(int32_t type, MDataCoding* message);

    int64_t m_channelID = -1;
    VSmartPtr<KTPServerParams> m_serverParams;
    VSmartPtr<VObject> m_injectorObject;
    MSystemEventInjection* m_injector = nullptr;
    MSystemEventShortcuts* m_shortcuts = nullptr;
    bool m_observe = false;
    uint32_t m_displayID = 0;
    VSmartPtr<VMutableData> m_output;
    VSmartPtr<VBinaryEncoder> m_encoder;
    bool m_started = false;
    // The viewer's buttons and the last global point, so that buttons left
    // pressed are released when the channel stops.
    uint8_t m_buttons = 0;
    double m_lastX = 0;
    double m_lastY = 0;
    double m_lastTime = 0;
};
