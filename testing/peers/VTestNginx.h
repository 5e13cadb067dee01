#pragma once

#include "testing/peers/VTestPeerProcess.h"

#include <memory>
#include <string>

// An nginx configuration whose pid, error log and temporary files all stay in
// folder, with http holding the rest of the http block (logs, types,
// servers). The server runs in the foreground, one process.
std::string nginxConfig(const std::string& folder, const std::string& http);

// Writes config to folder/nginx.conf and starts nginx on it; the process logs
// to folder/nginx.log.
std::unique_ptr<VTestPeerProcess> startNginx(const std::string& folder, const std::string& config);
