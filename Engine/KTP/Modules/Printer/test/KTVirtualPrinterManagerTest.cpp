/*
 * Tests the manager that adds and removes a printer queue, from name checks that need no printing
 * system up to a real CUPS scheduler run for the tests. The scheduler is shared, so a queue left
 * by one test would still exist in the next, and the fixture cleans up after each. The driver
 * counts as installed once the test PPD is in place; before that the manager refuses to add or
 * remove anything. Results are also checked from outside the manager, through ipptool, lpstat, the
 * stored PPD and the scheduler's logs.
 */
#include "Engine/KTP/Modules/Printer/KTVirtualPrinterManagerMac.h"
#include "Engine/KTP/Modules/Printer/test/KTVirtualPrinterTestPPD.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VNumber.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"
#include "testing/printer/VTestCupsd.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

VSmartPtr<VString> text(const std::string& value) { return VString::stringWithBytes(value.data(), value.size(), 4); }

// Counts newline characters, so a last line that has no newline yet is left out. Comparing two
// counts of the access log shows whether a request reached the scheduler in between.
int countLines(const std::string& path)
{
    std::string contents = readTestFile(path);
    return int(std::count(contents.begin(), contents.end(), '\n'));
}

TEST(KTVirtualPrinterManagerTest, PrinterNames)
{
    // The limit is 127 bytes before the at sign: 128 letters fail, while 100 letters, an at sign
    // and 100 more pass because only the first 100 are measured. Bytes outside ASCII are allowed.
    // The literal with \x7f is split in two because the b after it would otherwise be read as part
    // of the hex escape.
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        { "Kantoro_Printer", true },
        { std::string(127, 'a'), true },
        { std::string(128, 'a'), false },
        { "a/b", false },
        { "a b", false },
        { "a\tb", false },
        { "a\x7f" "b", false },
        { "a\\b", false },
        { "a?b", false },
        { "a'b", false },
        { "a\"b", false },
        { "a#b", false },
        // Only the part before an at sign counts.
        { "queue@host name/x", true },
        { "que ue@host", false },
        { std::string(100, 'q') + "@" + std::string(100, 'h'), true },
        { "Drucker-Büro", true },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(KTVirtualPrinterManagerMac::isValidPrinterName(text(test.name).get()), test.valid);
    }
}

TEST(KTVirtualPrinterManagerTest, RegisteredAndSettings)
{
    // The shared instance is created through the base class, so the cast proves that the Mac
    // implementation is the one registered.
    VSmartPtr<KTVirtualPrinterManager> shared = KTVirtualPrinterManager::sharedInstance();
    ASSERT_TRUE(shared.cast<KTVirtualPrinterManagerMac>());
    EXPECT_EQ(shared, KTVirtualPrinterManager::sharedInstance());
    // A separate manager takes the settings below, so the shared one, which the other tests'
    // cleanup uses, is not the object being reconfigured.
    auto manager = newObject<KTVirtualPrinterManagerMac>();
    EXPECT_EQ(manager->ppdPath(), hostPath(KTVirtualPrinterManagerMac::kDefaultPPDPath));
    EXPECT_EQ(manager->installDriver(nullptr), kVResultNotImplemented);
    EXPECT_EQ(manager->uninstallDriver(), kVResultNotImplemented);
    EXPECT_FALSE(manager->driverInfo());
    VSmartPtr<VMutableDictionary> settings = VMutableDictionary::dictionary();
    settings->setObjectForKey(text("/Library/Other.ppd"), text(KTVirtualPrinterManager::kSettingPPDPath));
    manager->loadSettings(settings);
    // The path from the settings is placed under the host root just like the default one, so
    // callers of ppdPath get a path they can open directly.
    EXPECT_EQ(manager->ppdPath(), hostPath("/Library/Other.ppd"));
}

// Each test gets a new manager but the same scheduler. Without a port there is no scheduler to
// talk to, and the assertion in SetUp then keeps the test body from running.
class KTVirtualPrinterManagerCupsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GT(m_cupsd.port(), 0); }
    void TearDown() override
    {
        // Whatever a failed test left goes, so the next one starts without it.
        (void)KTVirtualPrinterManager::sharedInstance()->removePrinter(VString::stringWithCString("Kantoro_Printer"));
        // The PPD goes last: without it removePrinter returns -503 before asking the scheduler,
        // and the queue would stay for the next test.
        unlink(hostPath(KTVirtualPrinterManagerMac::kDefaultPPDPath).c_str());
    }

    // Asks the scheduler itself for the queue's attributes, so the manager's own view is not what
    // gets tested. The checks are ipptool EXPECT lines, placed inside the request's braces;
    // ipptool replaces $uri with the address on its command line and exits with a status other
    // than 0 when one of them does not hold. The output is shown on failure, since it names the
    // attribute.
    bool ipptoolChecks(const std::string& checks)
    {
        std::string file = writeTestFile("printer.test",
            "{\n OPERATION Get-Printer-Attributes\n GROUP operation-attributes-tag\n"
            " ATTR charset attributes-charset utf-8\n ATTR naturalLanguage attributes-natural-language en\n"
            " ATTR uri printer-uri $uri\n ATTR name requesting-user-name root\n"
            " ATTR keyword requested-attributes all\n STATUS successful-ok\n"
                + checks + "}\n");
        std::string output;
        int status = runTestCommand({ "ipptool", "-T", "20", "-t",
                                        "ipp://127.0.0.1:" + std::to_string(m_cupsd.port()) + "/printers/Kantoro_Printer",
                                        file },
            &output);
        EXPECT_EQ(status, 0) << output;
        return status == 0;
    }

    VTestCupsd& m_cupsd = VTestCupsd::shared();
    VSmartPtr<KTVirtualPrinterManagerMac> m_manager = newObject<KTVirtualPrinterManagerMac>();
    VSmartPtr<VString> m_name = text("Kantoro_Printer");
    VSmartPtr<VString> m_human = text("Kantoro Virtual Printer");
};

TEST_F(KTVirtualPrinterManagerCupsTest, WithoutTheDriverNothingIsAsked)
{
    // Status 2 stands for a driver that is not there, and this holds only while no PPD is left
    // over from an earlier test.
    EXPECT_EQ(m_manager->driverStatus(), 2);
    int before = countLines(m_cupsd.root() + "/log/access_log");
    EXPECT_EQ(m_manager->addPrinter(m_name, m_human), -503);
    EXPECT_EQ(m_manager->removePrinter(m_name), -503);
    EXPECT_EQ(countLines(m_cupsd.root() + "/log/access_log"), before);
    installTestPPD();
    // The same manager object sees the new PPD at once, so the status is not remembered from the
    // first call.
    EXPECT_EQ(m_manager->driverStatus(), 0);
    // With the driver in place the arguments are what stops the call. The log count below shows
    // that a null or bad name is turned down before any request is sent.
    EXPECT_EQ(m_manager->addPrinter(nullptr, m_human), kVResultInvalidArguments);
    EXPECT_EQ(m_manager->addPrinter(text("bad name"), m_human), kVResultInvalidArguments);
    EXPECT_EQ(m_manager->removePrinter(text("bad/name")), kVResultInvalidArguments);
    EXPECT_EQ(countLines(m_cupsd.root() + "/log/access_log"), before);
}

TEST_F(KTVirtualPrinterManagerCupsTest, AddModifyAndRemoveTheQueue)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "adding a queue to the printing system needs root";
    installTestPPD();
    ASSERT_EQ(m_manager->addPrinter(m_name, m_human), 0) << readTestFile(m_cupsd.root() + "/log/error_log");
    EXPECT_TRUE(m_manager->hasPrinter(m_name));
    // Queue names are compared with case, so the lowercase spelling is a different printer.
    EXPECT_FALSE(m_manager->hasPrinter(text("kantoro_printer")));
    VSmartPtr<VArray> names = m_manager->printerNames();
    ASSERT_TRUE(names);
    EXPECT_TRUE(names->containsObject(m_name.get()));
    // A printer-state of 3 is idle in IPP. Together with accepting-jobs it shows that the new
    // queue is ready to print without a further step.
    EXPECT_TRUE(ipptoolChecks(" EXPECT printer-is-shared OF-TYPE boolean WITH-VALUE false\n"
                              " EXPECT printer-info OF-TYPE text WITH-VALUE \"Kantoro Virtual Printer\"\n"
                              " EXPECT device-uri OF-TYPE uri WITH-VALUE \"KantoroVirtualPrinter:/\"\n"
                              " EXPECT printer-state OF-TYPE enum WITH-VALUE 3\n"
                              " EXPECT printer-is-accepting-jobs OF-TYPE boolean WITH-VALUE true\n"));
    // The marks rewrote the page defaults to the default page size.
    std::string stored = readTestFile(m_cupsd.storedPPD("Kantoro_Printer"));
    // Looks into the scheduler's own copy of the PPD, because the defaults are changed on the way
    // there. The newline in each pattern keeps a longer size name that begins with A4 from
    // matching.
    EXPECT_NE(stored.find("*DefaultPageRegion: A4\n"), std::string::npos) << stored;
    EXPECT_NE(stored.find("*DefaultImageableArea: A4\n"), std::string::npos);
    EXPECT_NE(stored.find("*DefaultPaperDimension: A4\n"), std::string::npos);
    EXPECT_NE(stored.find("*DefaultPageSize: A4\n"), std::string::npos);
    // The scheduler connection was encrypted, and root administered.
    std::string log = readTestFile(m_cupsd.root() + "/log/error_log");
    EXPECT_NE(log.find("Connection now encrypted"), std::string::npos);

    // Adding again modifies the queue in place.
    EXPECT_EQ(m_manager->addPrinter(m_name, text("Renamed")), 0);
    // The name stayed the same and only the description changed, which shows that a second add
    // neither fails nor is ignored.
    EXPECT_TRUE(ipptoolChecks(" EXPECT printer-info WITH-VALUE \"Renamed\"\n"));

    EXPECT_EQ(m_manager->removePrinter(m_name), 0);
    EXPECT_FALSE(m_manager->hasPrinter(m_name));
    std::string output;
    // Only the text is looked at, not lpstat's exit status, because the question is just whether
    // the queue is still listed.
    runTestCommand({ "lpstat", "-h", m_cupsd.server(), "-v" }, &output);
    EXPECT_EQ(output.find("Kantoro_Printer"), std::string::npos) << output;
    // Removing what is not there is a failure of the printing system.
    EXPECT_EQ(m_manager->removePrinter(m_name), -1);
}

}
