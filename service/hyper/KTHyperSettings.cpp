/*
 * Fills the UDP and TCP port lists of new settings from one shared default range, so both begin
 * with the same 23 ports, ends included.
 */
#include "service/hyper/KTHyperSettings.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/net/VProxySettings.h"
#include "foundation/text/VString.h"

KTHyperSettings::KTHyperSettings()
    : udpPorts(defaultPorts())
    , tcpPorts(defaultPorts())
{
}

KTHyperSettings::~KTHyperSettings() = default;

std::vector<int64_t> KTHyperSettings::defaultPorts()
{
    std::vector<int64_t> ports;
    for (int64_t port = 9997; port <= 10019; ++port)
        ports.push_back(port);
    return ports;
}
