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
        // the product's root.
        std::string root = VHostSettings::root() + "/state/root";
        chmod(VHostSettings::root().c_str(), 0755);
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
        return "run:\n" + m_run->output() + "\ndaemon log:\n" + daemonLog() + "\nagent log:\n"
            + readFile(m_home + "/Library/Logs/com.velmor.ktagentmac/agentRC.log") + "\nscheduler log:\n"
            + readFile(m_cupsd.root() + "/log/error_log").substr(0, 20000);
    }

    bool queueExists() { return runTestCommand({ "lpstat", "-h", m_cupsd.server(), "-v", kQueue }) == 0; }

    VTestCupsd m_cupsd;
};

TEST_F(KTEndToEndPrinterTest, ADocumentPrintedWithLpReachesTheViewer)
{
    RemoteViewer viewer;
    ASSERT_EQ(viewFrame(viewer, m_code), "");
    ViewerPrinter printer(viewer);
    ASSERT_TRUE(printer.open({ { 40, "Office Laser" } })) << viewer.failure() << "\n" << diagnostics();

    // The product registers its queue and listens for the driver.
    std::string socket = m_root + "/tmp/sktvp";
    ASSERT_TRUE(waitUntil([&] { return queueExists() && listensAt(socket); }, 60, [] { usleep(50000); }))
        << diagnostics();

    std::string original = makePDF("Hello from the Mac", "The second page");
    std::string path = writeFile(VHostSettings::root() + "/report.pdf", original);
    std::string output;
    ASSERT_EQ(runTestCommand({ "lp", "-h", m_cupsd.server(), "-d", kQueue, "-t", "Quarterly report", path }, &output), 0)
        << output;
    std::smatch match;
    static const std::regex requested("request id is Kantoro_Printer-(\\d+)");
    ASSERT_TRUE(std::regex_search(output, match, requested)) << output;
    std::string number = match[1];

    ViewerPrinter::Job job;
    ASSERT_TRUE(printer.receiveJob(&job, 90)) << viewer.failure() << "\n" << diagnostics();
    EXPECT_EQ(job.format, "pdf");
    EXPECT_EQ(job.name, "Quarterly report");
    std::string received(job.document.begin(), job.document.end());
    std::string receivedPath = writeFile(VHostSettings::root() + "/received.pdf", received);

    // Byte for byte what the scheduler's filters handed the driver, which
    // came in more than one chunk.
    std::string handed = readFile(m_cupsd.backendCopyFolder() + "/" + number + ".pdf");
    ASSERT_FALSE(handed.empty()) << diagnostics();
    EXPECT_GT(received.size(), size_t(262144));
    EXPECT_EQ(received.size(), handed.size());
    EXPECT_TRUE(received == handed);
    // The filters may rewrite the file; its pages and their text stay.
    EXPECT_EQ(received.rfind("%PDF-", 0), 0u);
    EXPECT_EQ(pages(receivedPath), "2");
    EXPECT_EQ(pageText(receivedPath), pageText(path));
    EXPECT_NE(pageText(receivedPath).find("The second page"), std::string::npos);
    std::string drawn = rendered(receivedPath);
    EXPECT_GT(drawn.size(), size_t(1000));
    EXPECT_TRUE(drawn == rendered(path));
}

}
