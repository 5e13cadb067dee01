#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <sys/types.h>

#include <cstdint>
#include <mutex>

class VData;
class VFileHandle;
class VInputStream;
class VNumber;
class VOutputStream;
class VThread;

// Starts the separate pasteboard helper executable and talks to it over two
// pipes: a message to the helper is a command byte (0x12 promises, 0x34 a
// pasteboard content), a 4-byte payload length in host byte order and the
// payload; the helper answers single bytes, and 0xAB calls the listeners
// with the number 100400.
//
// Threads: openConnection and sendToHelper run on the caller's thread; the
// reader thread "KTPBHelperController" is the only reader of the helper and
// calls the listeners on itself. The helper's process id is guarded by a
// small mutex so that the reader (which reaps a helper that ends by itself)
// and a second openConnection or the destructor (which end it) never signal
// a process id that was already reaped. The destructor ends the helper, then
// cancels and joins the reader before it frees the listeners.
class KTPBHelperController : public VObject {
    V_OBJECT(KTPBHelperController, VObject)
public:
    static constexpr uint8_t kCommandPromises = 0x12;
    static constexpr uint8_t kCommandPasteboard = 0x34;
    static constexpr uint8_t kHelperNotification = 0xAB;
    static constexpr int32_t kNotificationNumber = 100400;
    // Where the helper executable lives, under the host root.
    static constexpr char kHelperPath[] = "/Library/Application Support/Kantoro/PBHelper";

    KTPBHelperController();
    ~KTPBHelperController() override;

    // The process-wide controller of the class registry; nothing registers
    // one, so it is empty.
    static VSmartPtr<KTPBHelperController> sharedInstance();

    // Ends a running helper, then starts a new one and its reader thread.
    [[nodiscard]] VResult openConnection();
    // One message: 0, or the result of the first write that failed; -1 for a
    // payload that the 32-bit length cannot describe or without a helper.
    [[nodiscard]] VResult sendToHelper(const VSmartPtr<VData>& payload, bool promises);
    [[nodiscard]] VResult sendToHelper(const void* bytes, uint64_t length, bool promises);

    // The descriptor the controller reads from and the one it writes to; -1
    // without a helper.
    int32_t readDescriptor() const { return m_readDescriptor; }
    int32_t writeDescriptor() const { return m_writeDescriptor; }

    bool isRunning();
    pid_t processID();

    VCallback<VSmartPtr<VNumber>>& listeners() { return m_listeners; }

    // Adds FD_CLOEXEC to the descriptor's flags.
    [[nodiscard]] static VResult setCloseOnExec(int32_t descriptor);

private:
    void readerThread();
    void notifyListeners();
    // Signals the helper (when it was not reaped yet) and joins its reader,
    // which reaps it.
    void endHelper();
    void closeStreams();

    std::mutex m_processLock;
    bool m_running = false;
    bool m_reaped = true;
    pid_t m_processID = -1;
    int32_t m_readDescriptor = -1;
    int32_t m_writeDescriptor = -1;
    VSmartPtr<VFileHandle> m_inputHandle;
    VSmartPtr<VInputStream> m_input;
    VSmartPtr<VOutputStream> m_output;
    VSmartPtr<VThread> m_reader;
    VCallback<VSmartPtr<VNumber>> m_listeners;
};
