/*
 * Combines the host lists of several scanners into one and passes their signals on as if they were
 * a single scanner. Each report goes through scannerResultsChanged, which stores the list in that
 * scanner's slot of m_partialResults and has merge rebuild m_results from the slots.
 * m_runningCount follows the started and finished signals, so that the union raises its own for
 * the first start and the last finish. Slot i of m_partialResults belongs to element i of
 * m_scanners, so the two arrays must keep the same length and order.
 */
#include "service/discovery/VNetScanner.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VNull.h"
#include "foundation/net/VSocketAddress.h"
#include "service/discovery/VNetScannerServer.h"
#include "service/discovery/VNetScannerService.h"

#include <cstring>

namespace {

constexpr char kUnionModule[] = "VNetScannerUnion";

// Compares every pair of addresses, so one common address is enough even if the hosts list them in
// a different order. A host without an address array shares none, which leaves merge to compare
// names.
bool shareAddress(VNetScannerServer* a, VNetScannerServer* b)
{
    VSmartPtr<VArray> first = a->addresses();
    VSmartPtr<VArray> second = b->addresses();
    if (!first || !second)
        return false;
    for (int64_t i = 0; i < first->count(); ++i) {
        for (int64_t j = 0; j < second->count(); ++j) {
            if (VObject::isEqualObjects(first->rawObjectAtIndex(i), second->rawObjectAtIndex(j)))
                return true;
        }
    }
    return false;
}

}

VNetScanner::~VNetScanner() = default;

VNetScannerUnion::VNetScannerUnion(const VArray* scanners)
    : m_scanners(scanners ? VArray::arrayWithArray(scanners) : VArray::array())
    , m_partialResults(VMutableArray::array())
    , m_results(VMutableArray::array())
{
    for (int64_t i = 0; i < m_scanners->count(); ++i) {
        VNetScanner* scanner = vCast<VNetScanner>(m_scanners->rawObjectAtIndex(i));
        if (scanner) {
            scanner->started().addMemberListener(this, &VNetScannerUnion::scannerStarted);
            scanner->finished().addMemberListener(this, &VNetScannerUnion::scannerFinished);
            scanner->resultsChanged().addMemberListener(this, &VNetScannerUnion::scannerResultsChanged);
        }
        // A slot is added even for an element that is not a scanner, so the indexes stay aligned.
        // merge passes over a VNull because it is not an array.
        VSmartPtr<VNull> placeholder = VNull::null();
        if (!placeholder)
            placeholder = newObject<VNull>();
        m_partialResults->addObject(placeholder.get());
    }
}

VNetScannerUnion::~VNetScannerUnion()
{
    for (int64_t i = 0; i < m_scanners->count(); ++i) {
        VNetScanner* scanner = vCast<VNetScanner>(m_scanners->rawObjectAtIndex(i));
        if (!scanner)
            continue;
        scanner->started().removeTarget(this);
        scanner->finished().removeTarget(this);
        scanner->resultsChanged().removeTarget(this);
    }
}

bool VNetScannerUnion::isBonjourScanner(const VObject* scanner)
{
    // Compares the class name itself, so the test needs no declaration of that class.
    return scanner && std::strcmp(scanner->className(), kBonjourScannerClass) == 0;
}

bool VNetScannerUnion::isAvailable()
{
    for (int64_t i = 0; i < m_scanners->count(); ++i) {
        VNetScanner* scanner = vCast<VNetScanner>(m_scanners->rawObjectAtIndex(i));
        if (scanner && scanner->isAvailable())
            return true;
    }
    return false;
}

void VNetScannerUnion::start()
{
    m_results->removeAllObjects();
    // Reset before the loop, because a scanner may raise started from within its start. The slots
    // of m_partialResults are kept, so a scanner's last list takes part in merging until it
    // reports a new one.
    m_runningCount = 0;
    for (int64_t i = 0; i < m_scanners->count(); ++i) {
        if (VNetScanner* scanner = vCast<VNetScanner>(m_scanners->rawObjectAtIndex(i)))
            scanner->start();
    }
}

bool VNetScannerUnion::isScanning() { return m_runningCount > 0; }

void VNetScannerUnion::stop()
{
    for (int64_t i = 0; i < m_scanners->count(); ++i) {
        if (VNetScanner* scanner = vCast<VNetScanner>(m_scanners->rawObjectAtIndex(i)))
            scanner->stop();
    }
    m_runningCount = 0;
}

void VNetScannerUnion::refresh()
{
    bool allBonjour = true;
    for (int64_t i = 0; i < m_scanners->count(); ++i) {
        VNetScanner* scanner = vCast<VNetScanner>(m_scanners->rawObjectAtIndex(i));
        if (!scanner)
            continue;
        // A Bonjour scanner is started again where the others are refreshed.
        if (isBonjourScanner(scanner)) {
            scanner->start();
        } else {
            allBonjour = false;
            scanner->refresh();
        }
    }
    // With no other kind of scanner the list is published at once from the stored slots; otherwise
    // the scanners' own reports trigger it. A union without scanners also comes here and publishes
    // an empty list.
    if (allBonjour) {
        merge();
        m_resultsChanged.invoke(VSmartPtr<VNetScanner>(this), VSmartPtr<VArray>(m_results.get()));
    }
}

void VNetScannerUnion::scannerStarted(VSmartPtr<VNetScanner>)
{
    // With three scanners the count goes 0, 1, 2, 3 and only the first step raises the signal;
    // scannerFinished mirrors this on the step from 1 to 0.
    if (m_runningCount++ == 0)
        m_started.invoke(VSmartPtr<VNetScanner>(this));
}

void VNetScannerUnion::scannerFinished(VSmartPtr<VNetScanner>)
{
    if (--m_runningCount == 0)
        m_finished.invoke(VSmartPtr<VNetScanner>(this));
}

void VNetScannerUnion::scannerResultsChanged(VSmartPtr<VNetScanner> scanner, VSmartPtr<VArray> results)
{
    int64_t index = -1;
    for (int64_t i = 0; i < m_scanners->count(); ++i) {
        // The sender is found by identity, since its position selects the slot to replace.
        if (m_scanners->rawObjectAtIndex(i) == static_cast<VObject*>(scanner.get())) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        logMessage(kUnionModule, this, 3, "Scanner %N not found!!!", scanner.get());
        return;
    }
    // Null results empty the slot: merge then skips it, and the scanner's earlier hosts disappear
    // from the list.
    VSmartPtr<VObject> entry = results ? VSmartPtr<VObject>(results.get()) : VSmartPtr<VObject>(VNull::null());
    if (!entry)
        entry = newObject<VNull>();
    m_partialResults->replaceObjectAtIndex(index, entry.get());
    merge();
    m_resultsChanged.invoke(VSmartPtr<VNetScanner>(this), VSmartPtr<VArray>(m_results.get()));
}

void VNetScannerUnion::merge()
{
    VSmartPtr<VMutableArray> merged = VMutableArray::array();
    for (int64_t index = 0; index < m_partialResults->count(); ++index) {
        VArray* hosts = vCast<VArray>(m_partialResults->rawObjectAtIndex(index));
        if (!hosts)
            continue;
        bool bonjour = isBonjourScanner(m_scanners->rawObjectAtIndex(index));
        for (int64_t h = 0; h < hosts->count(); ++h) {
            VNetScannerServer* host = vCast<VNetScannerServer>(hosts->rawObjectAtIndex(h));
            if (!host)
                continue;
            VSmartPtr<VString> hostName = host->name();
            VNetScannerServer* match = nullptr;
            for (int64_t m = 0; m < merged->count() && !match; ++m) {
                // merged holds only the servers added below, so this cast does not give null.
                VNetScannerServer* candidate = vCast<VNetScannerServer>(merged->rawObjectAtIndex(m));
                if (shareAddress(candidate, host))
                    match = candidate;
            }
            // Names are tried only after no entry matched by address, so a shared address wins
            // over an equal name that stands earlier in the list.
            for (int64_t m = 0; m < merged->count() && !match && hostName; ++m) {
                VNetScannerServer* candidate = vCast<VNetScannerServer>(merged->rawObjectAtIndex(m));
                VSmartPtr<VString> candidateName = candidate->name();
                if (candidateName && candidateName->isEqual(hostName.get()))
                    match = candidate;
            }
            VSmartPtr<VMutableArray> services = VMutableArray::arrayWithArray(host->services().get());
            if (match) {
                // The first name found is kept, except that a host from a Bonjour scanner
                // overrides it. The attachment below has no such exception: the first one stays.
                if (!match->name() || bonjour)
                    match->setName(hostName);
                if (!match->attachment())
                    match->setAttachment(host->attachment());
                for (int64_t s = 0; s < services->count(); ++s) {
                    VSmartPtr<VNetScannerService> service(vCast<VNetScannerService>(services->rawObjectAtIndex(s)));
                    match->addOrMergeService(service, bonjour);
                }
                continue;
            }
            // A host without services makes no entry of its own, but above it could still give its
            // name or attachment to an entry that already exists. Its effect therefore depends on
            // its scanner coming after the one that found the services.
            if (services->count() == 0)
                continue;
            VSmartPtr<VArray> addresses = host->addresses();
            // The entry is a new object because later matches change its name, attachment and
            // services, and the sub-scanner's own host must not take on those changes. A host with
            // neither address nor name cannot be matched or reached, so it is left out.
            VSmartPtr<VNetScannerServer> fresh;
            if (addresses && addresses->count() > 0) {
                fresh = newObject<VNetScannerServer>(addresses.get());
                fresh->setName(hostName);
            } else if (hostName) {
                fresh = newObject<VNetScannerServer>(hostName);
            } else {
                continue;
            }
            fresh->addServices(services.get());
            fresh->setAttachment(host->attachment());
            merged->addObject(fresh.get());
        }
    }
    // Replacing the array leaves a list already handed to listeners as it was during this merge.
    m_results = merged;
}
