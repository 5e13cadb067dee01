// Printing through the programs as scripts/run starts them: the viewer
// offers a printer, the product registers its virtual printer with a private
// CUPS scheduler, and a document printed there with lp comes to the viewer.
#include "Engine/KTP/Modules/Printer/KTVirtualPrinterManagerMac.h"
#include "Engine/KTP/Modules/Printer/test/KTVirtualPrinterTestPPD.h"
#include "testing/printer/VTestCupsd.h"
#include "testing/viewer/VTestViewerPrinter.h"
#include "testing/viewer/test/KTEndToEndFixture.h"

#include <random>

using namespace ktendtoend;
using ktptest::RemoteViewer;
using ktptest::ViewerPrinter;

namespace {

constexpr char kQueue[] = "Kantoro_Printer";

// A PDF of two pages with a line of text each; the first page also shows a
// grey image of random pixels, so that the document outgrows one chunk of
// the channel whatever the filters compress.
std::string makePDF(const std::string& first, const std::string& second)
{
    constexpr int kSide = 640;
    std::string pixels(size_t(kSide) * kSide, '\0');
    std::mt19937 random(73);
    for (char& pixel : pixels)
        pixel = char(random());
    std::string page1 = "q 400 0 0 400 97 300 cm /Im1 Do Q BT /F1 24 Tf 72 760 Td (" + first + ") Tj ET";
    std::string page2 = "BT /F1 24 Tf 72 760 Td (" + second + ") Tj ET";
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 5 0 R "
        "/Resources << /Font << /F1 7 0 R >> /XObject << /Im1 8 0 R >> >> >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 6 0 R /Resources << /Font << /F1 7 0 R >> >> >>",
        "<< /Length " + std::to_string(page1.size()) + " >>\nstream\n" + page1 + "\nendstream",
        "<< /Length " + std::to_string(page2.size()) + " >>\nstream\n" + page2 + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Type /XObject /Subtype /Image /Width " + std::to_string(kSide) + " /Height " + std::to_string(kSide)
            + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " + std::to_string(pixels.size())
            + " >>\nstream\n" + pixels + "\nendstream",
    };
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char entry[32];
        snprintf(entry, sizeof(entry), "%010zu 00000 n \n", offset);
        out += entry;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
        + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

std::string writeFile(const std::string& path, const std::string& contents)
{
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

// What poppler reads of a PDF file: its page count and its text.
std::string pages(const std::string& path)
{
    std::string info;
    if (runTestCommand({ "pdfinfo", path }, &info) != 0)
        return "(not a PDF)";
    std::smatch match;
    static const std::regex line("Pages:\\s+(\\d+)");
    return std::regex_search(info, match, line) ? std::string(match[1]) : "(no page count)";
}

// The pages drawn by poppler at a low resolution, as grey PGM images.
std::string rendered(const std::string& path)
{
    std::string pixels;
    if (runTestCommand({ "pdftoppm", "-r", "24", "-gray", path }, &pixels) != 0)
        return "(not a PDF)";
    return pixels;
}

std::string pageText(const std::string& path)
{
    std::string text;
    if (runTestCommand({ "pdftotext", "-layout", path, "-" }, &text) != 0)
        return "(not a PDF)";
    return text;
}

// Whether a socket listens at the path: a listening socket carries the
// accepting flag (0x10000) in the kernel's list of Unix sockets.
bool listensAt(const std::string& path)
{
    std::ifstream table("/proc/net/unix");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string number, references, protocol, flags, type, state, inode, name;
        if (fields >> number >> references >> protocol >> flags >> type >> state >> inode >> name && name == path
            && (std::stoul(flags, nullptr, 16) & 0x10000))
            return true;
    }
    return false;
}

class KTEndToEndPrinterTest : public KTEndToEndTest {
protected:
    void prepare() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the private CUPS scheduler runs its filters and backend as lp: needs root";
        // The backend (run as lp) reaches the virtual-printer socket under
        // the product's root, inside the test's root inside the binary's.
        std::string root = VHostSettings::root() + "/s/root";
        std::string binaryRoot = VHostSettings::root().substr(0, VHostSettings::root().rfind('/'));
        for (const std::string& folder : { binaryRoot, VHostSettings::root(), VHostSettings::root() + "/s", root }) {
            mkdir(folder.c_str(), 0755);
            ASSERT_EQ(chmod(folder.c_str(), 0755), 0) << folder;
        }
        m_cupsd.setBackendHostRoot(root);
        ASSERT_TRUE(m_cupsd.start());
        // The printer driver: its PPD at the driver's path under the root.
        std::string ppd = root + KTVirtualPrinterManagerMac::kDefaultPPDPath;
        ASSERT_EQ(runTestCommand({ "mkdir", "-p", ppd.substr(0, ppd.rfind('/')) }), 0);
        std::string compressed;
        ASSERT_EQ(runTestCommand({ "gzip", "-c", writeFile(VHostSettings::root() + "/driver.ppd", testPPDText()) },
                      &compressed),
            0);
        writeFile(ppd, compressed);
        // The service asks this scheduler, as root through its local
        // certificate.
        m_environment.push_back("CUPS_SERVER=" + m_cupsd.server());
        m_environment.push_back("CUPS_STATEDIR=" + m_cupsd.root() + "/run");
    }

    std::string diagnostics()
    {
        // The scheduler logs every request: its last part tells.
        std::string scheduler = readFile(m_cupsd.root() + "/log/error_log");
        if (scheduler.size() > 30000)
            scheduler = scheduler.substr(scheduler.size() - 30000);
        return "run:\n" + m_run->output() + "\ndaemon log:\n" + daemonLog() + "\nagent log:\n"
            + readFile(m_home + "/Library/Logs/com.velmor.ktagentmac/agentRC.log") + "\nscheduler log:\n" + scheduler;
    }

    bool queueExists()
    {
        std::string output;
        return runTestCommand({ "lpstat", "-h", m_cupsd.server(), "-v", kQueue }, &output) == 0;
    }

    // Prints the file with lp under the title; answers the scheduler's job
    // number, or an empty text.
    std::string print(const std::string& path, const std::string& title)
    {
        std::string output;
        int status = runTestCommand({ "lp", "-h", m_cupsd.server(), "-d", kQueue, "-t", title, path }, &output);
        std::smatch match;
        static const std::regex requested("request id is Kantoro_Printer-(\\d+)");
        EXPECT_EQ(status, 0) << output;
        if (status != 0 || !std::regex_search(output, match, requested))
            return "";
        return match[1];
    }

    // What the scheduler's filters handed the driver for the job.
    std::string handed(const std::string& job) { return readFile(m_cupsd.backendCopyFolder() + "/" + job + ".pdf"); }

    VTestCupsd m_cupsd;
};

TEST_F(KTEndToEndPrinterTest, ADocumentPrintedWithLpReachesTheViewer)
{
    // The service serves the printer channel itself: this viewer opens no
    // video, so no agent application takes part.
    RemoteViewer viewer;
    ASSERT_TRUE(viewer.connect("127.0.0.1", m_port) && viewer.authenticate(m_code)
        && ViewerPrinter::startSession(viewer)) << viewer.failure();
    ViewerPrinter printer(viewer);
    ASSERT_TRUE(printer.open({ { 40, "Office Laser" } })) << viewer.failure() << "\n" << diagnostics();

    // The product registers its queue and listens for the driver.
    std::string socket = m_root + "/tmp/sktvp";
    ASSERT_TRUE(waitUntil([&] { return queueExists() && listensAt(socket); }, 60, [] { usleep(50000); }))
        << diagnostics();

    std::string original = makePDF("Hello from the Mac", "The second page");
    std::string path = writeFile(VHostSettings::root() + "/report.pdf", original);
    std::string number = print(path, "Quarterly report");
    ASSERT_FALSE(number.empty());

    ViewerPrinter::Job job;
    ASSERT_TRUE(printer.receiveJob(&job, 90)) << viewer.failure() << "\n" << diagnostics();
    EXPECT_EQ(job.format, "pdf");
    EXPECT_EQ(job.name, "Quarterly report");
    std::string received(job.document.begin(), job.document.end());
    std::string receivedPath = writeFile(VHostSettings::root() + "/received.pdf", received);

    // Byte for byte what the scheduler's filters handed the driver, which
    // came in more than one chunk.
    std::string driven = handed(number);
    ASSERT_FALSE(driven.empty()) << diagnostics();
    EXPECT_GT(received.size(), size_t(262144));
    EXPECT_EQ(received.size(), driven.size());
    EXPECT_TRUE(received == driven);
    // The filters may rewrite the file; its pages and their text stay.
    EXPECT_EQ(received.rfind("%PDF-", 0), 0u);
    EXPECT_EQ(pages(receivedPath), "2");
    EXPECT_EQ(pageText(receivedPath), pageText(path));
    EXPECT_NE(pageText(receivedPath).find("The second page"), std::string::npos);
    std::string drawn = rendered(receivedPath);
    EXPECT_GT(drawn.size(), size_t(1000));
    EXPECT_TRUE(drawn == rendered(path));

    // The viewer's command line as a person runs it, a second viewer: each
    // gets the next document.
    std::string written = VHostSettings::root() + "/printed.pdf";
    VTestChildProcess command({ KT_BUILD_DIR "/testing/viewer/ktviewer", "127.0.0.1:" + std::to_string(m_port), m_code,
                                  "--timeout", "90", "--print-pdf", written },
        {}, VHostSettings::root() + "/ktviewer.log");
    ASSERT_TRUE(waitUntil([&] {
        std::string log = daemonLog();
        size_t starts = 0;
        for (size_t at = log.find("starting VP server."); at != std::string::npos;
             at = log.find("starting VP server.", at + 1))
            ++starts;
        return command.output().find("viewer: printer offered") != std::string::npos && starts >= 2;
    }, 120, [] { usleep(50000); })) << command.output() << "\n" << diagnostics();
    std::string notePath = writeFile(VHostSettings::root() + "/note.pdf", makePDF("A short note", "Its end"));
    std::string second = print(notePath, "Note");
    ASSERT_FALSE(second.empty());
    int status = -1;
    ASSERT_TRUE(command.waitForExit(120, &status)) << command.output() << "\n" << diagnostics();
    EXPECT_EQ(status, 0) << command.output();
    EXPECT_NE(command.output().find("viewer: printed \"Note\" (pdf, "), std::string::npos) << command.output();
    std::string note = handed(second);
    ASSERT_FALSE(note.empty()) << diagnostics();
    EXPECT_TRUE(readFile(written) == note);
    ASSERT_TRUE(printer.receiveJob(&job, 90)) << viewer.failure() << "\n" << diagnostics();
    EXPECT_EQ(job.name, "Note");
    EXPECT_TRUE(std::string(job.document.begin(), job.document.end()) == note);
    EXPECT_EQ(pages(written), "2");
    EXPECT_EQ(pageText(written), pageText(notePath));
}

}
