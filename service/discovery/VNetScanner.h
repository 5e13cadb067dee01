#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"

class VNetScanner;

// What every scanner of remote-access services offers: start, stop, refresh,
// and three signals with its current results (an array of
// VNetScannerServer). Where the signals are raised is the scanner's own
// business; each says so.
class VNetScanner : public VObject {
    V_OBJECT(VNetScanner, VObject)
public:
    ~VNetScanner() override;

    VCallback<VSmartPtr<VNetScanner>>& started() { return m_started; }
    VCallback<VSmartPtr<VNetScanner>, VSmartPtr<VArray>>& resultsChanged() { return m_resultsChanged; }
    VCallback<VSmartPtr<VNetScanner>>& finished() { return m_finished; }

    virtual bool isAvailable() = 0;
    virtual void start() = 0;
    virtual bool isScanning() = 0;
    virtual void stop() = 0;
    virtual void refresh() = 0;

protected:
    VNetScanner() = default;

    VCallback<VSmartPtr<VNetScanner>> m_started;
    VCallback<VSmartPtr<VNetScanner>, VSmartPtr<VArray>> m_resultsChanged;
    VCallback<VSmartPtr<VNetScanner>> m_finished;
};

// Runs several scanners side by side and merges their results into one host
// list: hosts that share an address (or, without one, a name) become one,
// each service of a kind and port once. A scanner of class
// "VNetScannerBonjour" names hosts and replaces their services when merged.
//
// The union listens on its sub-scanners' signals and raises its own from
// whatever thread they arrive on; its owner serialises them with its other
// calls. The sub-scanners are fixed at construction; the destructor removes
// the union's listeners from every one.
class VNetScannerUnion : public VNetScanner {
    V_OBJECT(VNetScannerUnion, VNetScanner)
public:
    explicit VNetScannerUnion(const VArray* scanners);
    ~VNetScannerUnion() override;

    bool isAvailable() override;
    void start() override;
    bool isScanning() override;
    void stop() override;
    void refresh() override;

    const VSmartPtr<VMutableArray>& results() const { return m_results; }
    int64_t runningCount() const { return m_runningCount; }

    static constexpr char kBonjourScannerClass[] = "VNetScannerBonjour";

private:
    void scannerStarted(VSmartPtr<VNetScanner> scanner);
    void scannerFinished(VSmartPtr<VNetScanner> scanner);
    void scannerResultsChanged(VSmartPtr<VNetScanner> scanner, VSmartPtr<VArray> results);
    void merge();
    static bool isBonjourScanner(const VObject* scanner);

    VSmartPtr<VArray> m_scanners;
    VSmartPtr<VMutableArray> m_partialResults;
    VSmartPtr<VMutableArray> m_results;
    int64_t m_runningCount = 0;
};
