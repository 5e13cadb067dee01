/*
 * Writes an nginx configuration confined to one folder and starts nginx on it, as a process that
 * ends with the returned object.
 */
#include "testing/peers/VTestNginx.h"

#include "testing/peers/VTestCertificates.h"

std::string nginxConfig(const std::string& folder, const std::string& http)
{
    // nginx creates body, proxy and the other last-level folders itself, but not the parent they
    // share.
    makeTestFolders(folder + "/temp");
    return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + folder + "/nginx.pid;\nerror_log " + folder
        + "/error.log;\nevents { worker_connections 256; }\nhttp {\n"
        + "  client_body_temp_path " + folder + "/temp/body;\n  proxy_temp_path " + folder + "/temp/proxy;\n"
        + "  fastcgi_temp_path " + folder + "/temp/fastcgi;\n  uwsgi_temp_path " + folder + "/temp/uwsgi;\n"
        + "  scgi_temp_path " + folder + "/temp/scgi;\n" + http + "}\n";
}

// The -e option matters because nginx opens an error log before it has read the configuration.
std::unique_ptr<VTestPeerProcess> startNginx(const std::string& folder, const std::string& config)
{
    writeTestFile(folder + "/nginx.conf", config);
    return std::make_unique<VTestPeerProcess>(
        std::vector<std::string> { "nginx", "-e", folder + "/error.log", "-c", folder + "/nginx.conf" },
        folder + "/nginx.log");
}
