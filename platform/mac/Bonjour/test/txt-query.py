#!/usr/bin/python3
# Asks the service-discovery daemon on lo for the TXT record of one service
# instance by a legacy unicast query (from a port other than 5353, which the
# responder answers by unicast) and prints each record's rdata in hex.
#
#   txt-query.py "INSTANCE._zira._tcp.local."
import sys

import dns.message
import dns.query
import dns.rdatatype

query = dns.message.make_query(sys.argv[1], dns.rdatatype.TXT)
answer = dns.query.udp(query, "127.0.0.1", port=5353, timeout=5)
for rrset in answer.answer:
    if rrset.rdtype != dns.rdatatype.TXT:
        continue
    for rdata in rrset:
        print(rdata.to_wire().hex())
