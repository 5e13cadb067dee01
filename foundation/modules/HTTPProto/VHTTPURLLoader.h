#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/HTTPProto/VHTTPRequest.h"
#include "foundation/modules/HTTPProto/VHTTPResponse.h"
#include "foundation/text/VURL.h"

#include <cstdint>

class VError;
class VHTTPConnection;

// A whole response in memory: one connection from the factory for the
// request, every offered redirect followed (but never from https to http),
// the body gathered into one data object, and one completed signal with the
// result code (0, or the code of the failure), the response and the body
// (null after a failure). No status is judged: a 404 completes with 0. A
// body longer than the maximum (64 MiB unless set) ends the load with -4.
//
// It lives where its connection signals, the main thread for the generic
// connection, and takes no lock. completed is emitted at most once per
// load and never after cancel; releasing the last reference cancels. The
// body grows across loads of one loader: start it once.
class VHTTPURLLoader : public VObject {
    V_OBJECT(VHTTPURLLoader, VObject)
public:
    using CompletedSignal = VCallback<VHTTPURLLoader*, int32_t, VSmartPtr<VHTTPResponse>, VSmartPtr<VData>>;

    VHTTPURLLoader();
    ~VHTTPURLLoader() override;

    static VSmartPtr<VHTTPURLLoader> loaderWithRequest(const VSmartPtr<VHTTPRequest>& request);

    // Without a connection from the factory it completes with -1 at once.
    void start(double timeoutSeconds);
    void cancel();
    VSmartPtr<VURL> url() const;
    void setMaxBodyLength(uint64_t length) { m_maxBodyLength = length; }

    CompletedSignal& completed() { return m_completed; }

private:
    void dropConnection();
    void onResponse(VHTTPConnection* connection, VSmartPtr<VHTTPResponse> response);
    void onData(VHTTPConnection* connection, VSmartPtr<VData> data);
    void onFinished(VHTTPConnection* connection);
    void onFailed(VHTTPConnection* connection, VSmartPtr<VError> error);
    VSmartPtr<VHTTPRequest> redirectRequest(VHTTPConnection* connection, const VSmartPtr<VHTTPRequest>& proposed,
        const VSmartPtr<VHTTPResponse>& response);

    VSmartPtr<VHTTPConnection> m_connection;
    VSmartPtr<VMutableData> m_body;
    VSmartPtr<VHTTPRequest> m_request;
    VSmartPtr<VHTTPResponse> m_response;
    uint64_t m_maxBodyLength;
    CompletedSignal m_completed;
};
