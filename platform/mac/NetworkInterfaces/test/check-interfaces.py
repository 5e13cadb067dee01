# Prints the namespace's interfaces as iproute2 reports them, one line each:
# name, ether (or -), IPv4 addresses, IPv6 addresses; then the default
# gateway (or -).
import json
import subprocess
import sys

ns = sys.argv[1]


def ip(*args):
    return json.loads(subprocess.check_output(["ip", "-n", ns, "-j"] + list(args)))


for link in ip("addr"):
    v4 = [a["local"] for a in link.get("addr_info", []) if a["family"] == "inet"]
    v6 = [a["local"] for a in link.get("addr_info", []) if a["family"] == "inet6"]
    ether = link.get("address", "-") if link.get("link_type") == "ether" else "-"
    print("%s %s %s %s" % (link["ifname"], ether, ",".join(v4) or "-", ",".join(v6) or "-"))
gateways = [r["gateway"] for r in ip("route") + ip("-6", "route") if r.get("dst") == "default" and "gateway" in r]
print("gateway " + (gateways[0] if gateways else "-"))
