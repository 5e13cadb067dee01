#include "Engine/KTP/Modules/Input/KTPInputServer.h"

#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/Modules/Input/KTPInputMessages.h"
#include "Engine/KTP/Modules/Video/KTDisplayConfig.h"
#include "Engine/KTP/Modules/Video/KTDisplayManager.h"
#include "Engine/KTP/Server/KTPChannelParams.h"
#include "Engine/KTP/Server/KTPServerParams.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VGeometry.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/net/MMultichannelDest.h"
#include "foundation/text/VString.h"
#include "platform/mac/EventInjection/VSystemEventInjection.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr const char* kLogModule = "KTPInputServer";
constexpr uint64_t kOutputCapacity = 4096;

// Lets go of the module lock for a call into the injector.
class VUnlocker {
public:
    explicit VUnlocker(VMutexInlineRec& lock) : m_lock(lock) { m_lock.unlock(); }
    ~VUnlocker() { m_lock.lock(); }

private:
    VMutexInlineRec& m_lock;
};

bool finite(std::initializer_list<double> values)
{
    return std::all_of(values.begin(), values.end(), [](double value) { return std::isfinite(value); });
}

}

KTPInputServer::KTPInputServer()
    : m_output(VMutableData::dataWithCapacity(kOutputCapacity))
    , m_encoder(newObject<VBinaryEncoder>(m_output))
{
}

KTPInputServer::~KTPInputServer()
{
    logMessage(kLogModule, this, 3, "~KTPInputServer");
    if (m_injector)
        m_injector->releaseModifiers();
}

bool KTPInputServer::accept(int64_t channel, const uint8_t* parameters, uint64_t length)
{
    VMutexLocker locker(m_lock);
    if (length <= 4 || !parameters || std::memcmp(parameters, "INPUT", 5) != 0)
        return false;
    m_channelID = channel;
    setChannel(channel);
    return true;
}

bool KTPInputServer::requiresAuth()
{
    return true;
}

void KTPInputServer::start(const VSmartPtr<KTPChannelParams>& params)
{
    VMutexLocker locker(m_lock);
    m_started = true;
    if (!params)
        return;
    VSmartPtr<MMultichannelDest> dest = params->transportDest() ? params->transportDest()->multichannelDest() : nullptr;
    setChannelStream(dest ? dest->streamForChannel(uint64_t(params->channel())) : nullptr);
    m_serverParams = params->serverParams();
    if (!m_serverParams)
        return;
    m_injectorObject = m_serverParams->systemEventInjection();
    m_injector = m_injectorObject ? vCast<MSystemEventInjection>(m_injectorObject.get()) : nullptr;
    m_shortcuts = m_injectorObject ? vCast<MSystemEventShortcuts>(m_injectorObject.get()) : nullptr;
    m_observe = m_serverParams->observeMode();
}

void KTPInputServer::stop()
{
    VMutexLocker locker(m_lock);
    m_started = false;
    // Buttons the viewer left pressed would otherwise stay down.
    if (m_buttons && m_injector && !m_observe) {
        VSmartPtr<VObject> holder = m_injectorObject;
        m_buttons = 0;
        VUnlocker unlocked(m_lock);
        (void)m_injector->postMouseEvent(0, false, m_lastX, m_lastY, 0, 0, m_lastTime);
    }
    if (VSmartPtr<VOutputStream> stream = channelStream())
        stream->close();
    setChannelStream(nullptr);
}

void KTPInputServer::send(MDataCoding* message)
{
    m_encoder->reset();
    if (message->encode(m_encoder.get()) != kVResultOK)
        return;
    sendMessage(m_encoder->bytes(), m_encoder->length());
}

bool KTPInputServer::convert(double x, double y, VPoint* point)
{
    if (!finite({ x, y }))
        return false;
    if (!m_serverParams || !m_serverParams->usesSharedDisplayManager()) {
        *point = VPoint { x, y };
        return true;
    }
    VSmartPtr<VObject> object = m_serverParams->displayManager();
    auto* manager = object ? vCast<KTDisplayManager>(object.get()) : nullptr;
    // The video channel has not made the shared manager yet: there is no
    // display to map onto, so the event is dropped.
    VSmartPtr<KTDisplayConfig> config = manager ? manager->config() : nullptr;
    if (!config || config->localToGlobal(m_displayID, x, y, point) != kVResultOK)
        return false;
    VIntRect desktop = config->logicalBounds();
    if (desktop.width > 0 && desktop.height > 0) {
        point->x = std::clamp(point->x, double(desktop.x), double(desktop.x + desktop.width - 1));
        point->y = std::clamp(point->y, double(desktop.y), double(desktop.y + desktop.height - 1));
    }
    return true;
}

void KTPInputServer::onData(int64_t channel, const uint8_t* bytes, uint64_t length)
{
    VSmartPtr<VObject> holder;
    MSystemEventInjection* injector = nullptr;
    {
        VMutexLocker locker(m_lock);
        holder = m_injectorObject;
        injector = m_observe ? nullptr : m_injector;
    }
    if (injector)
        injector->beginEventBatch();
    KTPServerModule::onData(channel, bytes, length);
    if (injector)
        injector->endEventBatch();
}

VResult KTPInputServer::handleMessage(const uint8_t* bytes, uint64_t length)
{
    VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
    V_RETURN_IF_FAILED(decoder->setData(bytes, length));
    uint8_t type = 0;
    V_RETURN_IF_FAILED(decoder->readUInt8(&type, 0, 0));
    VSmartPtr<KTPInputMessage> message = type == kKTPInputServerCaps ? nullptr : KTPInputMessageForType(type);
    if (!message) {
        logMessage(kLogModule, this, 3, "unknown input message %d!", int(type));
        return kVResultOK;
    }
    V_RETURN_IF_FAILED(message->decode(decoder.get()));
    dispatch(type, message.get());
    return kVResultOK;
}

void KTPInputServer::dispatch(int32_t type, MDataCoding* message)
{
    switch (type) {
    case kKTPInputClientCaps: {
        VSmartPtr<VArray> names;
        if (m_shortcuts) {
            VSmartPtr<VObject> holder = m_injectorObject;
            VUnlocker unlocked(m_lock);
            names = m_shortcuts->shortcutNames();
        }
        auto caps = newObject<KTPInputMessageServerCaps>(true, names, std::vector<int64_t> { 2, 3, 4, 5, 14, 7, 9, 12, 13 });
        send(caps.get());
        return;
    }
    case kKTPInputSetDisplay:
        m_displayID = static_cast<KTPInputMessageSetDisplay*>(message)->displayID;
        return;
    default:
        break;
    }
    if (m_observe) {
        if (type == kKTPInputMouse) {
            auto error = newObject<KTPInputMessageError>(-8, VString::stringWithUTF8String("Observe mode"));
            send(error.get());
        }
        return;
    }
    if (!m_injector)
        return;
    VSmartPtr<VObject> holder = m_injectorObject;
    MSystemEventInjection* injector = m_injector;
    VPoint point;
    switch (type) {
    case kKTPInputMouse: {
        auto* mouse = static_cast<KTPInputMessageMouse*>(message);
        if (!finite({ mouse->time, mouse->deltaX, mouse->deltaY }) || !convert(mouse->x, mouse->y, &point)) {
            logMessage(kLogModule, this, 3, "failed to convert mouse");
            return;
        }
        m_buttons = uint8_t(mouse->buttons & 0xFF);
        m_lastX = point.x;
        m_lastY = point.y;
        m_lastTime = mouse->time;
        VUnlocker unlocked(m_lock);
        (void)injector->postMouseEvent(uint8_t(mouse->buttons & 0xFF), mouse->pause, point.x, point.y,
            mouse->deltaX, mouse->deltaY, mouse->time);
        return;
    }
    case kKTPInputWheel: {
        auto* wheel = static_cast<KTPInputMessageWheel*>(message);
        if (!finite({ wheel->horizontal, wheel->vertical }) || !convert(wheel->x, wheel->y, &point)) {
            logMessage(kLogModule, this, 3, "failed to convert mouse");
            return;
        }
        VUnlocker unlocked(m_lock);
        (void)injector->postScrollWheelEvent(wheel->flag, point.x, point.y, wheel->horizontal, wheel->vertical);
        return;
    }
    case kKTPInputKeyboard: {
        auto* keyboard = static_cast<KTPInputMessageKeyboard*>(message);
        VUnlocker unlocked(m_lock);
        (void)injector->postKeyEvent(0, uint32_t(keyboard->keysym), keyboard->pressed);
        return;
    }
    case kKTPInputUnicode: {
        VSmartPtr<VString> text = static_cast<KTPInputMessageUnicode*>(message)->text;
        VUnlocker unlocked(m_lock);
        (void)injector->postText(text.get());
        return;
    }
    case kKTPInputShortcut: {
        if (!m_shortcuts)
            return;
        VSmartPtr<VString> name = static_cast<KTPInputMessageShortcut*>(message)->name;
        MSystemEventShortcuts* shortcuts = m_shortcuts;
        VUnlocker unlocked(m_lock);
        (void)shortcuts->performShortcut(name.get());
        return;
    }
    case kKTPInputTabletPoint: {
        auto* tablet = static_cast<KTPInputMessageTabletPoint*>(message);
        if (!finite({ tablet->time, tablet->tiltX, tablet->tiltY, tablet->pressure, tablet->rotation })
            || !convert(tablet->x, tablet->y, &point)) {
            logMessage(kLogModule, this, 3, "failed to convert tablet point");
            return;
        }
        VSystemTabletPoint record { tablet->time, point.x, point.y, tablet->deviceID, tablet->presence,
            tablet->unused16, tablet->unusedFlag, tablet->buttons, tablet->tiltX, tablet->tiltY, tablet->pressure,
            tablet->tangentialPressure, tablet->rotation, tablet->absoluteX, tablet->absoluteY, tablet->absoluteZ,
            tablet->vendor1, tablet->vendor2, tablet->vendor3 };
        VUnlocker unlocked(m_lock);
        (void)injector->postTabletPoint(record);
        return;
    }
    case kKTPInputTabletProximity: {
        auto* tablet = static_cast<KTPInputMessageTabletProximity*>(message);
        if (!finite({ tablet->time, tablet->unused3, tablet->unused4 }) || !convert(tablet->x, tablet->y, &point)) {
            logMessage(kLogModule, this, 3, "failed to convert tablet proximity");
            return;
        }
        VSystemTabletProximity record { tablet->time, tablet->entering, tablet->deviceID, tablet->presence,
            tablet->pointerKind, point.x, point.y, tablet->unused1, tablet->unused2, tablet->unused3,
            tablet->unused4, tablet->vendorID, tablet->tabletID, tablet->pointerID, tablet->systemTabletID,
            tablet->vendorPointerType, tablet->vendorPointerSerialNumber, tablet->vendorUniqueID };
        VUnlocker unlocked(m_lock);
        (void)injector->postTabletProximity(record);
        return;
    }
    default:
        return;
    }
}

V_REGISTER_IMPLEMENTATION(KTPInputServer, KTPServerModule, 1)
