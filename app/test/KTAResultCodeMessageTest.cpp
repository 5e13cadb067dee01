/*
 * Checks the sentence that resultCodeMessage gives for a result code, first in English and then
 * through a translated strings table. The first test walks a table of codes and expected sentences
 * and counts how many of them differ, the second covers codes that get no text, a numbered
 * fallback or a link, and the third writes a strings file and points the main bundle at it. That
 * bundle path is shared by the whole process, so the fixture replaces it after each test and the
 * English tests don't depend on the order they run in.
 */
#include "app/KTAResultCodeMessage.h"

#include "host/CoreFoundation/VCFBundle.h"
#include "host/base/VHostSettings.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

// Copies the characters into a std::string, so the result outlives the smart pointer passed in. A
// null message, or one without UTF-8 text, becomes "(null)", which turns a missing sentence into a
// readable mismatch instead of building a std::string from a null pointer.
std::string text(const VSmartPtr<VString>& value)
{
    return value && value->UTF8String() ? std::string(value->UTF8String()) : std::string("(null)");
}

// Its one task is cleanup, which each test of the file needs because the code under test looks its
// sentences up in the main bundle.
class KTAResultCodeMessageTest : public ::testing::Test {
protected:
    // GoogleTest calls this after a failed assertion too, so the table written by the translation
    // test can't change the sentences another test expects.
    void TearDown() override { VCFBundle::setMainBundleResourcesPathForTesting(""); }
};

}

// Every code with a sentence of its own, as the user reads it in English.
TEST_F(KTAResultCodeMessageTest, EveryRowInEnglish)
{
    // The code is an int32_t and the text a plain literal. EXPECT_EQ compares it with a
    // std::string further down, so the characters are compared and not the pointers. A new code
    // with a sentence needs a row here and new totals at the end of the test.
    struct Row {
        int32_t code;
        const char* text;
    } rows[] = {
        { -12003, "SSL invalid self signed certificate." },
        { -12002, "SSL invalid certificate common name." },
        { -12001, "SSL invalid certificate chain." },
        { -12000, "SSL/TLS negotiation failed." },
        { -10144, "Recording is empty." },
        { -10143, "Recorded session file is corrupted." },
        { -10142,
            "There are currently no logon servers available to check user authentication.\nIf computer is in "
            "domain, check domain controller availability." },
        { -10138, "Session limit reached. There is an existing session on a remote computer." },
        { -10135, "Your session was disconnected by the user." },
        { -10132, "Failed to create new session" },
        { -10131, "No suitable user session is found." },
        { -10129, "You've entered wrong authentication data too many times. Try again later." },
        { -10127, "Incompatible version." },
        { -10124, "Your file transfer request was declined" },
        { -10122, "Only trusted users are allowed to log in." },
        { -10121, "Console session is locked." },
        { -10119, "No user is logged on the computer you're connecting to." },
        { -10117, "KantoroAgent on the remote computer is outdated. Please update Agent to the latest version." },
        { -10110, "Video encoder failed" },
        { -10109, "The user behind the computer failed to respond in a timely manner" },
        { -10102, "You have to be in the trusted user list to access given computer." },
        { -10100,
            "The connection to given remote service cannot be established. Make sure you have VNC or RDP enabled "
            "on this computer." },
        { -10055,
            "Cannot connect to Kantoro Cloud servers. Your network configuration prohibits outbound connections." },
        { -10054, "Cannot connect to Kantoro Cloud server. Please check your internet connection." },
        { -10053, "Please update Kantoro in order to connect to newer KantoroAgent on the remote computer." },
        { -10052,
            "You're using an outdated KantoroAgent on the remote computer. Please update KantoroAgent to the "
            "latest version." },
        { -10014, "Connection token has expired. Please try again." },
        { -10010, "Wrong Computer ID or access code." },
        { -10008, "Wrong access code." },
        { -10005, "Wrong GS session." },
        { -10004, "Kantoro Cloud server error. Please try again later." },
        { -10003, "Kantoro Cloud servers are under maintenance. Please try later." },
        { -10002, "The computer is turned off or not connected to the internet" },
        { -10001, "Kantoro Cloud Computer ID is incorrect." },
        { -3210, "Credentials are right, but password must be changed. Please contact your system administrator." },
        { -3209, "Your password is expired" },
        { -3208, "Account restriction" },
        { -3207, "The account is locked" },
        { -3206, "The account is disabled" },
        { -3204, "Fatal error during RDP connection" },
        { -3203, "Unknown Microsoft Remote Desktop component error" },
        { -3202,
            "The server you're connecting to requires NLA authentication. If you are running on Windows XP, you "
            "may need to explicitly enable it" },
        { -3200, "Cannot initialize Microsoft Remote Desktop Control." },
        { -3102, "RAIL: file not found" },
        { -3100, "RAIL: application is not in allowed list" },
        { -3036, "RD Gateway internal error" },
        { -3035, "RD Gateway cannot connect to the target server. Check the server hostname and port." },
        { -3034, "RD Gateway RPC Error." },
        { -3033, "NAP access denied. Ensure that the RD Gateway Connection Authorization Policy is correct." },
        { -3032, "RAP access denied. Ensure that the RD Gateway Resource Authorization Policy is correct." },
        { -3031, "RD Gateway authentication failed." },
        { -3030, "Cannot connect to RD Gateway server." },
        { -3014,
            "No authority could be contacted for authentication. The domain name of the authenticating party could "
            "be wrong, the domain could be unreachable, or there might have been a trust relationship failure." },
        { -3013, "TLS connection error" },
        { -3012, "Credentials are right, but password must be changed. Please contact your system administrator." },
        { -3011, "Licensing failed" },
        { -3010, "Logged off by user" },
        { -3009,
            "The disconnection was initiated by an administrative tool on the server running in the user's session" },
        { -3008,
            "The server does not accept saved user credentials and requires that the user enter their credentials "
            "for each connection" },
        { -3007, "The user cannot connect to the server due to insufficient access privileges" },
        { -3006, "The server denied the connection" },
        { -3005, "Disconnected by other connection" },
        { -3004, "The active session limit timer on the server has elapsed" },
        { -3003, "The idle session limit timer on the server has elapsed" },
        { -3002,
            "The disconnection was due to a forced logoff initiated by an administrative tool on the server in "
            "another session" },
        { -3001, "The disconnection was initiated by an administrative tool on the server in another session" },
        { -2115, "SSH private key is not set" },
        { -2114, "SSH key exchange failed" },
        { -2113, "SSH channel request denied" },
        { -2112, "SSH server cannot establish the connection to the destination host" },
        { -2111, "SSH private key file cannot be found or decrypted" },
        { -2110, "SSH server does not support selected authentication" },
        { -2109, "SSH password for selected user is expired" },
        { -2108, "SSH authentication failed" },
        { -2107, "SSH public key unverified" },
        { -2106, "SSH negotiation failed" },
        { -2105, "SSH failed" },
        { -2072, "Your session was ended due inactivity. You can configure idle timeout in settings." },
        { -2071,
            "Your session was ended due to a 15-minute duration limit. You can start a new session if necessary." },
        { -2062, "Authentication failed. Please check common credentials validity." },
        { -2061, "The specified common credential cannot be used to authenticate." },
        { -2057, "Unsupported AMT authentication type" },
        { -2056, "Client busy" },
        { -2055, "Audit log full or locked" },
        { -2054, "Connecting to itself is prohibited" },
        { -2053, "Your screen sharing request was declined" },
        { -2052, "Wrong security type" },
        { -2051, "Too many connections" },
        { -2050, "Authentication failed" },
        { -2009, "No supported connection types." },
        { -2007, "VNC server returned invalid data. Please try to disable server scaling if the problem persists." },
        { -2006, "Connection closed by remote user" },
        { -2002, "Remote Desktop application is open on the host you are trying to connect to" },
        { -2001, "Protocol version is not supported" },
        { -2000,
            "Invalid VNC protocol version message. Please check that you have VNC server running and the port is "
            "correct." },
        { -1503, "You cannot control your own screen" },
        { -1502, "Connection error" },
        { -1501, "Connection timed out" },
        { -1500, "Hostname cannot be resolved" },
        { -1002, "Decoder internal error" },
        { -1001, "Invalid VNC server data received" },
        { -1000, "Unsupported color depth" },
        { -702, "Proxy: invalid authentication type" },
        { -701, "Proxy: invalid username or password" },
        { -700, "Proxy: invalid response" },
        { -605, "No internet connection" },
        { -601, "Kantoro Cloud server error. Please try later." },
        { -503, "File or directory already exists" },
        { -130, "Decoder internal error" },
        { -112, "Network is unreachable" },
        { -111, "Network is down" },
        { -109, "Connection interrupted" },
        { -108, "Connection interrupted" },
        { -107, "Host is down" },
        { -106, "Connection reset by peer" },
        { -105, "Host is unreachable" },
        { -104, "Connection refused" },
        { -103, "Connection is interrupted" },
        { -8, "No permission" },
        { -2, "Network timeout" },
        { -1, "Unknown error" },
    };
    // Collects the expected sentences without repeats, so that a row changed by mistake into the
    // text of another shows up in the count.
    std::set<std::string> distinct;
    // EXPECT_EQ doesn't stop the loop, so one run reports every row that differs. The code is
    // streamed into the message because the two sentences alone don't tell which row failed.
    for (const Row& row : rows) {
        EXPECT_EQ(text(resultCodeMessage(row.code)), row.text) << row.code;
        // The sentence from the table goes in, not the one returned, so the count below judges the
        // table even when a comparison has failed.
        distinct.insert(row.text);
    }
    // With -3201, -10133 and -2003 (no text): 124 codes, 120 distinct texts.
    std::string update = text(resultCodeMessage(-3201));
    EXPECT_EQ(update.rfind("You need to update Microsoft Remote Desktop Control to the latest version. See https://", 0), 0u)
        << update;
    // The ending " for details." is 13 characters long with its leading space, so the substring
    // starts at size minus 13. Change the number together with the text.
    EXPECT_EQ(update.substr(update.size() - 13), " for details.");
    // This sentence has a link as well, so it isn't a row of the table. Here it is just counted;
    // its wording is checked in the next test.
    std::string capture = text(resultCodeMessage(-10133));
    distinct.insert(update);
    distinct.insert(capture);
    // The table has 121 rows, and the three codes left out of it make 124.
    EXPECT_EQ(std::size(rows) + 3, 124u);
    // Three sentences appear twice among the rows: "Connection interrupted", "Decoder internal
    // error" and the one about a password that must be changed. That leaves 121 - 3 = 118 texts,
    // and the two with links make 120. The code -2003 adds nothing because it has no text.
    EXPECT_EQ(distinct.size(), 120u);
}

// Covers what a plain table lookup wouldn't show: a code with no message, codes without a sentence
// of their own, codes that share one, and a sentence that ends in a link.
TEST_F(KTAResultCodeMessageTest, TheRulesOfTheirOwn)
{
    // The pointer itself is compared, because text() would turn null into "(null)" and hide the
    // difference between no message and a message with that wording. Callers have to expect null
    // for this code.
    EXPECT_EQ(resultCodeMessage(-2003), nullptr);
    // A code without a sentence gets "Unknown error" and its number, so -4 reads "Unknown error
    // -4", while -1 has the bare sentence as its own. Zero and positive codes take the same path.
    // The two ends of the int32_t range check that the number is printed whole and with its sign;
    // the lowest is written as a subtraction because 2147483648 doesn't fit an int.
    struct Case {
        int32_t code;
        const char* text;
    } cases[] = {
        { -1, "Unknown error" },
        { -4, "Unknown error -4" },
        { 0, "Unknown error 0" },
        { 1, "Unknown error 1" },
        { 2147483647, "Unknown error 2147483647" },
        { -2147483647 - 1, "Unknown error -2147483648" },
        { -2004, "Unknown error -2004" },
        { -109, "Connection interrupted" },
        { -108, "Connection interrupted" },
        { -1002, "Decoder internal error" },
        { -130, "Decoder internal error" },
    };
    // The value -2004 lies right beside codes that are handled specially, so it shows that a gap
    // between them falls through to the numbered text and doesn't borrow a neighbour's.
    for (const Case& test : cases)
        EXPECT_EQ(text(resultCodeMessage(test.code)), test.text) << test.code;
    // Compares the two results with each other, so the codes must go on sharing one sentence even
    // if its wording is changed.
    EXPECT_EQ(text(resultCodeMessage(-3210)), text(resultCodeMessage(-3012)));
    std::string capture = text(resultCodeMessage(-10133));
    // The line break before "See" belongs to the sentence, and the link follows on the second
    // line.
    const std::string head = "Display capture failed to start on the remote Mac. Please check if KantoroAgent has the "
                             "sufficient permission.\nSee https://";
    EXPECT_EQ(capture.rfind(head, 0), 0u) << capture;
    // The page and its anchor are fixed here, while the host between head and tail is left open.
    const std::string tail = "/catalina-permissions/#screen-recording";
    // Has to be fatal: with a shorter text the unsigned subtraction in the next line would wrap
    // round to a huge position, and substr would throw.
    ASSERT_GT(capture.size(), tail.size());
    EXPECT_EQ(capture.substr(capture.size() - tail.size()), tail);
}

// The keys of the strings file are the English sentences themselves. German values are filed under
// en.lproj, so a translated result can't be mistaken for the built-in English one.
TEST_F(KTAResultCodeMessageTest, TranslatedWhereTheBundleHasIt)
{
    std::string resources = VHostSettings::root() + "/CodesBundle/Resources";
    // An ofstream creates a file but no directories, so the folder has to be there first. The call
    // is also content with a folder left by an earlier run.
    std::filesystem::create_directories(resources + "/en.lproj");
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete before the bundle is pointed at it. The doubled backslash writes a
    // backslash and an n into the file, the escape for the line break that the English key
    // contains. That key stops at "See": the space and the link aren't part of what is translated.
    std::ofstream(resources + "/en.lproj/Localizable.strings")
        << "\"Connection refused\" = \"Verbindung abgelehnt\";\n\"Unknown error\" = \"Unbekannter Fehler\";\n"
           "\"Display capture failed to start on the remote Mac. Please check if KantoroAgent has the sufficient "
           "permission.\\nSee\" = \"Bildschirmaufnahme fehlgeschlagen.\\nSiehe\";\n";
    // Comes after the file is written, so a lookup can't meet a folder without its table.
    VCFBundle::setMainBundleResourcesPathForTesting(resources);
    EXPECT_EQ(text(resultCodeMessage(-104)), "Verbindung abgelehnt");
    // The words are translated first and the number is added afterwards, which is why one entry
    // for "Unknown error" serves each unlisted code. With -4 it gives "Unbekannter Fehler -4".
    EXPECT_EQ(text(resultCodeMessage(-4)), "Unbekannter Fehler -4");
    // The same entry serves -1, this time without a number.
    EXPECT_EQ(text(resultCodeMessage(-1)), "Unbekannter Fehler");
    // The translated part ends in "Siehe", and the link is joined to it with a space, as in
    // English.
    EXPECT_EQ(text(resultCodeMessage(-10133)).rfind("Bildschirmaufnahme fehlgeschlagen.\nSiehe https://", 0), 0u);
    // Without a translation the English text stands.
    EXPECT_EQ(text(resultCodeMessage(-105)), "Host is unreachable");
}
