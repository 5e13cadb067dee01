#pragma once

#include "testing/peers/VTestPeerProcess.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// An HTTPS server of Python's http.server over ssl that takes POST requests
// to any path, answers 200 with the body "thanks", and keeps each request in
// its folder: the request line and header fields, the raw body, and the
// fields of a multipart form as Python's email parser splits them.
class VTestFormServer {
public:
    // Serves on 127.0.0.1 with the certificate chain and key, on the given
    // port or, with 0, a free one.
    VTestFormServer(const std::string& folder, const std::string& chainPath, const std::string& keyPath,
        int fixedPort = 0);
    ~VTestFormServer();

    bool started() const { return m_port > 0; }
    int port() const { return m_port; }

    struct Request {
        std::string requestLine;
        std::map<std::string, std::string> headers;
        std::string body;
        // Field names in the order the form holds them, and their values.
        std::vector<std::string> fieldOrder;
        std::map<std::string, std::string> fields;
        std::map<std::string, std::string> fieldContentTypes;
    };
    // The requests received so far, in order.
    std::vector<Request> requests() const;
    std::string log() const;

private:
    std::string m_folder;
    int m_port = 0;
    std::unique_ptr<VTestPeerProcess> m_process;
};
