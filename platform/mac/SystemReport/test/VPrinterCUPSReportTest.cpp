/*
 * Starts a private cupsd on a free loopback port, with a configuration, two queues and a backend
 * written by the test, and compares the printers report with what lpstat says of the same server.
 * CUPS_SERVER steers both clients to that server and is put back before the results are checked.
 * lpstat's text is parsed into a map by queue name, and each queue is then looked up in the report
 * by the uid derived from its name.
 */
#include "platform/mac/SystemReport/VPrinterReportMac.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"
#include "platform/mac/SystemReport/VIORegistryEntry.h"
#include "platform/mac/SystemReport/test/VReportTestSupport.h"
#include "testing/main/VTestCommand.h"
#include "testing/peers/VTestPeerProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

// What one queue looks like to lpstat, with the status already put into the report's words: Idle,
// Processing or Stopped.
struct Queue {
    std::string description;
    std::string status;
    bool isDefault = false;
};

// lpstat's view of the server: queue, description, state, default.
std::map<std::string, Queue> lpstatQueues(const std::string& output)
{
    // The output is read line by line, with current holding the queue of the latest "printer"
    // line, because the indented detail lines that follow do not name it.
    std::map<std::string, Queue> queues;
    std::istringstream lines(output);
    std::string line;
    std::string current;
    while (std::getline(lines, line)) {
        if (line.compare(0, 8, "printer ") == 0) {
            std::istringstream words(line.substr(8));
            std::string state;
            // "printer Office is idle." gives Office and "is", and the next word, with its full
            // stop, decides between Idle and Processing. "printer Stopped_Queue disabled since"
            // gives Stopped. Other wording, such as "now printing", counts as Processing.
            words >> current >> state;
            if (state == "is") {
                words >> state;
                queues[current].status = state == "idle." ? "Idle" : "Processing";
            } else if (state == "disabled") {
                queues[current].status = "Stopped";
            } else {
                queues[current].status = "Processing";
            }
        } else if (line.find("Description: ") != std::string::npos && !current.empty()) {
            // 13 is the length of "Description: ", so the rest of the line is the text.
            queues[current].description = line.substr(line.find("Description: ") + 13);
        } else if (line.compare(0, 27, "system default destination:") == 0) {
            // The prefix is 27 characters long and a space follows, so the name starts at 28. The
            // index operator adds a queue not seen before, which the size check in the test would
            // reveal.
            queues[line.substr(28)].isDefault = true;
        }
    }
    return queues;
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    // The temporary stream closes the file here; chmod then sets the exact mode, whatever the
    // umask.
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

}

// The printers area on libcups against lpstat, both talking to a private
// cupsd (its configuration and a raw backend written here) with an idle
// default queue and a stopped one.
TEST(PrinterCUPSReportTest, AgreesWithLpstat)
{
    std::string root = hostPath("/tmp/cups");
    mkdir(hostPath("/tmp").c_str(), 0700);
    // mkdir applies its mode only to a new directory and 0700 would shut out other users, so the
    // mode is widened separately.
    chmod(hostPath("/tmp").c_str(), 0755);
    // The empty name creates the root itself, and each parent stands before its children, as mkdir
    // makes one level at a time.
    for (const char* folder : {"", "/conf", "/state", "/cache", "/spool", "/log", "/tmp", "/bin", "/bin/backend"})
        mkdir((root + folder).c_str(), 0755);
    int port = freeLoopbackPort();
    writeFile(root + "/conf/cupsd.conf", "Listen 127.0.0.1:" + std::to_string(port)
            + "\nLogLevel warn\nBrowsing Off\nDefaultAuthType None\nWebInterface No\n"
              "<Location />\nOrder allow,deny\nAllow all\n</Location>\n");
    // Keeps the server's state, spool, logs and backends below the test's root; the data directory
    // is the one taken from the system.
    writeFile(root + "/conf/cups-files.conf", "ServerRoot " + root + "/conf\nStateDir " + root + "/state\nCacheDir "
            + root + "/cache\nRequestRoot " + root + "/spool\nTempDir " + root + "/tmp\nServerBin " + root
            + "/bin\nDataDir /usr/share/cups\nErrorLog " + root + "/log/error_log\nAccessLog " + root
            + "/log/access_log\nPageLog " + root + "/log/page_log\n");
    // One idle default queue and one stopped queue. The scheme of the device URI, ktraw, is the
    // name of the backend program that cupsd looks for.
    writeFile(root + "/conf/printers.conf",
        "<DefaultPrinter Office>\nInfo Office LaserJet\nDeviceURI ktraw:/dev/null\nState Idle\nType 4\nAccepting Yes\n"
        "</DefaultPrinter>\n<Printer Stopped_Queue>\nInfo Broken Queue\nDeviceURI ktraw:/dev/null\nState Stopped\n"
        "StateMessage Paused\nType 4\nAccepting Yes\n</Printer>\n",
        0600);
    // CUPS runs a backend without arguments to list its devices, hence the line printed in that
    // case; with arguments it swallows the job. The file must be executable.
    writeFile(root + "/bin/backend/ktraw",
        "#!/bin/sh\nif [ $# -eq 0 ]; then echo 'direct ktraw \"Unknown\" \"Test raw\"'; exit 0; fi\ncat > /dev/null\n", 0755);

    VTestPeerProcess cupsd({"/usr/sbin/cupsd", "-f", "-c", root + "/conf/cupsd.conf", "-s", root + "/conf/cups-files.conf"},
        root + "/log/cupsd.log");
    ASSERT_TRUE(cupsd.started());
    // The port must answer before a client is started; on a timeout the server's log explains why.
    ASSERT_TRUE(cupsd.waitForPort(port, 30.0)) << cupsd.log();

    std::string server = "127.0.0.1:" + std::to_string(port);
    const char* previous = getenv("CUPS_SERVER");
    // The text is copied because setenv may invalidate the pointer that getenv returned.
    std::string saved = previous ? previous : "";
    setenv("CUPS_SERVER", server.c_str(), 1);
    std::string output;
    // The status is kept and checked after the environment is restored, so a failure cannot leave
    // CUPS_SERVER changed for later tests.
    int status = runTestCommand({"lpstat", "-l", "-p", "-d"}, &output);
    // libcups keeps its server per thread: a fresh thread reads the setting.
    VSmartPtr<VObject> report;
    std::thread reader([&] { report = VPrinterReportMac().report(); });
    reader.join();
    if (previous)
        setenv("CUPS_SERVER", saved.c_str(), 1);
    else
        unsetenv("CUPS_SERVER");
    ASSERT_EQ(status, 0) << output;

    std::map<std::string, Queue> queues = lpstatQueues(output);
    ASSERT_EQ(queues.size(), 2u) << output;
    VSmartPtr<VArray> printers = report.cast<VArray>();
    ASSERT_TRUE(printers);
    ASSERT_EQ(printers->count(), 2);
    for (const auto& [name, queue] : queues) {
        // The report's order is not assumed: each queue is found by the uid computed from its
        // name.
        std::string uid = reportUIDForString(VString::stringWithUTF8String(name.c_str()).get())->UTF8String();
        const VDictionary* found = nullptr;
        for (int64_t i = 0; i < printers->count(); ++i) {
            const VDictionary* printer = vCast<VDictionary>(printers->rawObjectAtIndex(i));
            VSmartPtr<VString> printerUID = printer->objectForKeyAsString(VSTR("uid"));
            if (printerUID && uid == printerUID->UTF8String())
                found = printer;
        }
        ASSERT_TRUE(found) << name;
        // The queue's Info text, which lpstat shows as the description, is what the report gives
        // as the model.
        EXPECT_EQ(textOf(found->rawObjectForKey(VSTR("kVSystemReportPrinterModel"))), queue.description) << name;
        EXPECT_EQ(textOf(found->rawObjectForKey(VSTR("kVSystemReportPrinterStatus"))), queue.status) << name;
        EXPECT_EQ(found->objectForKeyAsNumber(VSTR("kVSystemReportPrinterIsDefault"))->boolValue(), queue.isDefault) << name;
        EXPECT_TRUE(found->objectForKeyAsNumber(VSTR("kVSystemReportPrinterIsLocal"))->boolValue()) << name;
    }
    // Ties the parsed lpstat output to the configuration written above, so that agreement between
    // the two views is not the sole evidence.
    EXPECT_TRUE(queues["Office"].isDefault);
    EXPECT_EQ(queues["Stopped_Queue"].status, "Stopped");
}
