/*
 * Turns agent settings into a settings file and such a file back into settings, with a schema
 * array deciding which keys take part, in what order and under what names. Export looks up each
 * schema entry's value, puts it into its text form and hands values, names and comments to the INI
 * writer; the bytes then reach the disk through a temporary file. Import runs the other way: a
 * size-limited read, the INI parse, a conversion per key, then a check of the merged result before
 * the caller's settings change. The conversion helpers of the two directions share the same name
 * tables. Failed parses, conversions and checks leave their message in the manager's last error,
 * which the next parse clears.
 */
#include "agent/KTASettingsManager.h"

#include "agent/KTAgentBuildConstants.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "foundation/runtime/crypto/VSHA.h"
#include "foundation/runtime/ini/VPropertyListINIReader.h"
#include "foundation/text/VURL.h"
#include "foundation/threads/VResultPosix.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kModule = "SettingsMgr";

// One row of a table that pairs the word used in a settings file with the number held in the
// settings.
struct NamedValue {
    const char* name;
    int32_t value;
};

// Read in both directions: export turns 1 into "custom", import turns "custom" into 1. The words
// must stay in lower case, because import lower-cases its text before comparing.
const NamedValue kAccessCodeModes[] = { { "auto", 0 }, { "custom", 1 }, { "disabled", 2 } };
const NamedValue kExpirationTimes[]
    = { { "1 hour", 3600 }, { "6 hours", 21600 }, { "1 day", 86400 }, { "1 week", 604800 }, { "never", -1 } };

// Looks up the word for a stored number, with the table's size deduced from the array. Null comes
// back both for a value that is not a number and for a number the table lacks, so 21600 gives "6
// hours" and 7200 gives null.
template <size_t N> VSmartPtr<VString> nameOfValue(const NamedValue (&table)[N], const VObject* value)
{
    const VNumber* number = vCast<VNumber>(value);
    if (!number)
        return nullptr;
    for (const NamedValue& entry : table) {
        // Compared as doubles, so that a stored fraction such as 3600.5 matches no entry instead
        // of being cut to 3600.
        if (number->doubleValue() == double(entry.value))
            return VString::stringWithUTF8String(entry.name);
    }
    return nullptr;
}

// The reverse of nameOfValue. The caller passes text that is already in lower case, and the output
// keeps its old value when no entry matches.
template <size_t N> bool valueOfName(const NamedValue (&table)[N], const VString* lower, int32_t* value)
{
    for (const NamedValue& entry : table) {
        if (lower->compareCString(entry.name) == 0) {
            *value = entry.value;
            return true;
        }
    }
    return false;
}

// A null text counts as "not equal", which lets callers pass a missing schema type or an unset
// setting without testing it first.
bool is(const VString* text, const char* literal)
{
    return text && text->compareCString(literal) == 0;
}

// The id must not be null, since the comparison is a call on it; callers skip schema entries
// without an id before they get here.
bool isKey(const VString* id, const VString* key)
{
    return id->isEqual(key);
}

// The array's elements joined by ","; null when one of them is not of the
// wanted kind.
VSmartPtr<VString> joined(const VObject* value, bool numbers)
{
    const VArray* array = vCast<VArray>(value);
    if (!array)
        return nullptr;
    // An empty array leaves this text empty, which differs from the null returned for a wrong kind
    // of value. The ports 5000 and 5001 give "5000,5001".
    VSmartPtr<VMutableString> text = VMutableString::string();
    for (int64_t index = 0; index < array->count(); ++index) {
        VObject* element = array->rawObjectAtIndex(index);
        if (index)
            text->appendCharacter(',');
        if (numbers) {
            const VNumber* number = vCast<VNumber>(element);
            if (!number)
                return nullptr;
            text->appendInt64(number->longLongValue());
        } else {
            const VString* string = vCast<VString>(element);
            if (!string)
                return nullptr;
            text->appendString(string->copyAsString());
        }
    }
    return text;
}

// Undoes what convertValue does for the keys whose stored form is not their file form. A value of
// the wrong kind, or a number outside the name tables, becomes null. A new key with its own
// conversion on import usually needs its counterpart here, or an exported file will not read back.
VSmartPtr<VObject> exportForm(const VString* id, const VSmartPtr<VObject>& value)
{
    if (isKey(id, kKTAgentKey_listen_udp_ports) || isKey(id, kKTAgentKey_listen_tcp_ports))
        return joined(value.get(), true);
    if (isKey(id, kKTAgentKey_additional_candidates) || isKey(id, kKTAgentKey_direct_whitelist_addrs)
        || isKey(id, kKTAgentKey_direct_blacklist_addrs))
        return joined(value.get(), false);
    if (isKey(id, kKTAgentAccessCode))
        return vCast<VString>(value.get()) ? value : nullptr;
    if (isKey(id, kKTAgentAccessCodeMode))
        return nameOfValue(kAccessCodeModes, value.get());
    if (isKey(id, kKTAgentAccessCodeExpirationTimeout))
        return nameOfValue(kExpirationTimes, value.get());
    // The remaining keys go to the INI writer with the value they have in the settings.
    return value;
}

// Joins the lines with a newline between them and none after the last. Empty strings in the list
// become blank lines: "a", "", "b" gives "a", a blank line and "b".
VSmartPtr<VString> commentOfLines(std::initializer_list<std::string> lines)
{
    std::string text;
    // A flag rather than a test for empty text, since an empty first line would otherwise lose its
    // newline.
    bool first = true;
    for (const std::string& line : lines) {
        if (!first)
            text += "\n";
        text += line;
        first = false;
    }
    return VString::stringWithUTF8String(text.c_str());
}

// Writes the bytes to a new file of mode 0600 beside the path and renames it
// over the path, so that the target is replaced, never written through a
// link, and never readable by others even for a moment.
VResult writePrivateFile(const VSmartPtr<VString>& path, const VData* data)
{
    if (!path || path->length() == 0 || !data)
        return kVResultInvalidArguments;
    std::string target = path->fileSystemRepresentation();
    // Kept in the target's own directory, because rename works only within one file system.
    // mkostemp overwrites the six X characters in this buffer, so afterwards it holds the real
    // name that rename and unlink need.
    std::string temporary = target + ".XXXXXX";
    // O_CLOEXEC keeps the descriptor out of any program started while the file is being written.
    int descriptor = mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0) {
        VResult failure = VResultPosix::lastError();
        logMessage(kModule, nullptr, 1, "cannot create a file beside %s (%d).", target.c_str(), int32_t(failure));
        return failure;
    }
    const uint8_t* bytes = data->bytes();
    uint64_t left = data->length();
    VResult result = 0;
    // write may take fewer bytes than asked, so the loop moves on by what was accepted. Of 100
    // bytes with 60 taken, the next round offers the last 40. An interrupted call is repeated
    // without counting as a failure.
    while (left > 0) {
        ssize_t written = write(descriptor, bytes, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            result = VResultPosix::lastError();
            break;
        }
        bytes += written;
        left -= uint64_t(written);
    }
    // Set on the descriptor rather than by path, so the mode applies to the file just written, and
    // it is in place before the file gets its final name.
    if (result.isSuccess() && fchmod(descriptor, 0600) != 0)
        result = VResultPosix::lastError();
    // The descriptor is closed on every path that reaches this point. A failure here counts as
    // well, since some file systems report a write error only on close, but it does not replace an
    // earlier error.
    if (close(descriptor) != 0 && result.isSuccess())
        result = VResultPosix::lastError();
    // The old file stays complete until this step, as a failure before it skips the rename. On
    // success the new file takes its place in one move.
    if (result.isSuccess() && rename(temporary.c_str(), target.c_str()) != 0)
        result = VResultPosix::lastError();
    // Removes the temporary file, which may hold part of the access code or the proxy password in
    // plain text.
    if (result.isFailure()) {
        unlink(temporary.c_str());
        logMessage(kModule, nullptr, 1, "writing %s failed (%d).", target.c_str(), int32_t(result));
    }
    return result;
}

// The whole file when it is a regular file of at most the given size; null
// otherwise. Opened without blocking, so that a named pipe in its place
// cannot hold the caller up.
VSmartPtr<VData> readBoundedFile(const VSmartPtr<VString>& path, uint64_t maximum)
{
    if (!path || path->length() == 0)
        return nullptr;
    int descriptor = open(path->fileSystemRepresentation(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return nullptr;
    struct stat info {};
    // Checks the open descriptor, not the path, so the file that was examined is the one that gets
    // read even if the path is replaced in between. A size equal to the maximum is accepted.
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) || uint64_t(info.st_size) > maximum) {
        logMessage(kModule, nullptr, 1, "%N is no settings file of at most %d bytes.", path.get(), int32_t(maximum));
        close(descriptor);
        return nullptr;
    }
    std::string contents;
    char buffer[16384];
    for (;;) {
        ssize_t got = read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            close(descriptor);
            return nullptr;
        }
        if (got == 0)
            break;
        contents.append(buffer, size_t(got));
        // The size is tested again because the file may grow after fstat. At most one buffer of
        // 16384 bytes is collected beyond the limit before the read is given up.
        if (contents.size() > maximum) {
            close(descriptor);
            return nullptr;
        }
    }
    close(descriptor);
    return VData::dataWithBytes(contents.data(), contents.size());
}

}

// Fills the comment table, keyed by settings id. exportSettings later files each comment under the
// name the key has in the exported file, so the keys here must be ids and not export names.
KTASettingsManager::KTASettingsManager()
    : m_comments(VMutableDictionary::dictionary())
{
    // Put together at run time because the example code is a build constant. The 14 spaces line it
    // up with the other example lines of this comment.
    std::string code = std::string(14, ' ') + "access_code_value=" + kKTAgentExampleAccessCode;
    m_comments->setObjectForKey(commentOfLines({ "Access Code", " Possible type values are:",
                                    "    auto:     <access_code_expiration_time> key must be present and have one of "
                                    "the possible values [1 hour, 6 hours, 1 day, 1 week, never]",
                                    "              example:", "", "              access_code_type=auto",
                                    "              access_code_expiration_time=6 hours", "",
                                    "    custom:   <access_code_value> key must be present and have at least "
                                    "four-symbol value",
                                    "              example:", "", "              access_code_type=custom", code, "",
                                    "    disabled: user has to log in using system login, no additional keys are "
                                    "required." }),
        kKTAgentAccessCodeMode);
    // Twelve spaces here, to match the indentation of the proxy example lines.
    std::string password = std::string(12, ' ') + "proxy_password=" + kKTAgentExampleProxyPassword;
    m_comments->setObjectForKey(commentOfLines({ "Network Settings", " Possible mode values are:",
                                    "    none:   default (no proxy on Windows/Linux or system proxy on Mac OS X)",
                                    "    custom: SOCKS5 proxy", "            <proxy_host> and <proxy_port> keys must be present",
                                    "            <proxy_username> and <proxy_password> keys are optional",
                                    "            example:", "", "            proxy_mode=custom",
                                    "            proxy_host=127.0.0.1", "            proxy_port=45678",
                                    "            proxy_username=user", password }),
        kKTAgentKey_proxy_mode);
    // Lets the comments that need no build constant stand in one table; its pointers are used only
    // while the constructor runs.
    struct Plain {
        VString* key;
        const char* comment;
    };
    const Plain plain[] = {
        { kKTAgentACL, "Comma-separated trusted user list" },
        { kKTAgentSystemReporting, "Hub permissions" },
        { kKTAgentSettingKTP2, "Enable ZIRA remote control" },
        { kKTAgentSettingKTPFT, "Enable ZIRA file transfer" },
        { kKTAgentKey_allow_trusted_without_auth, "Allow trusted users to use ZIRA connections without authenticating" },
        { kKTAgentKey_enableVNC, "Enable Apple Screen Sharing" },
        { kKTAgentKey_enableRDP, "If RDP is enabled then <rdp_port> key must be present." },
        { kKTAgentKey_hide_tray_icon_if_not_controlled, "Agent Settings" },
        { kKTAgentKey_settings_password_type,
            "Security Settings\n Possible type values are:\n    none: no auth is required to change settings\n"
            "    admin: administrator account credentials are required to make changes\n"
            "    password: agent will ask to enter custom password; <settings_password_hash> key is mandatory\n"
            "    disabled: agent configuration change is completely disabled" },
        { kKTAgentKey_disable_dd, "Disables Desktop Duplication capture module" },
        { kKTAgentKey_disable_opencl, "Disables OpenCL" },
        { kKTAgentKey_disable_hw_h264, "Disables hardware H.264 encoding" },
        { kKTAgentKey_disable_demoforge, "Disables DemoForge mirror driver module" },
        { kKTAgentSettingGSURL1New, "Kantoro Gateway" },
        { kKTAgentKey_enable_screen_sharing,
            "Enables Apple Screen Sharing in macOS System Preferences (once when installing)" },
        { kKTAgentKey_force_single_zira_session,
            "If enabled, only one user can have ZIRA session to given computer simultaneously" },
        { kKTAgentKey_lock_screen_on_console_session_disconnect,
            "If enabled, the computer is automatically locked when user disconnects from console session" },
        { kKTAgentKey_allow_ask_for_zira_or_ft,
            "If enabled, non-trusted users are allowed to ask for permission to connect with ZIRA or do file "
            "transfer" },
        { kKTAgentKey_allow_admin_connect_any_zira_session,
            "If enabled, user connected with system administrator credentials using ZIRA can connect to any "
            "non-admin system user session" },
        { kKTAgentKey_allow_zira_session_creation,
            "[macOS ONLY] If enabled, user connected with system credentials using ZIRA will be given an "
            "opportunity to create new system session to work" },
        { kKTAgentKey_disable_udp, "Disables UDP communication" },
        { kKTAgentKey_disable_local_tcp, "Disables usage of local area network TCP endpoints" },
    };
    // The dictionary takes the object first and the key second, the reverse of the order in the
    // table.
    for (const Plain& entry : plain)
        m_comments->setObjectForKey(VString::stringWithUTF8String(entry.comment), entry.key);
}

KTASettingsManager::~KTASettingsManager() = default;

// Each call builds a new array, so a caller may change its copy. Export and import in this class
// do not consult the list; which keys take part is decided by the schema they are given.
VSmartPtr<VArray> KTASettingsManager::internalKeys()
{
    VSmartPtr<VMutableArray> keys = VMutableArray::array();
    keys->addObject(kKTAgentSettingRemoteConsole);
    keys->addObject(kKTAgentKey_accessCodeLastUpdateTS);
    keys->addObject(kKTAgentTeams);
    return keys;
}

// Builds three collections under the file's names: the values, the order of the names and the
// comments. Schema entries that are no dictionary or have no id are passed over. A missing path is
// noticed only at the end, when writePrivateFile refuses it.
VResult KTASettingsManager::exportSettings(const VArray* schema, const KTAgentSettings* settings,
    const VSmartPtr<VString>& path)
{
    if (!schema || !settings)
        return kVResultInvalidArguments;
    VSmartPtr<VMutableDictionary> values = VMutableDictionary::dictionary();
    VSmartPtr<VMutableArray> names = VMutableArray::array();
    VSmartPtr<VMutableDictionary> fileComments = VMutableDictionary::dictionary();
    for (int64_t index = 0; index < schema->count(); ++index) {
        const VDictionary* entry = vCast<VDictionary>(schema->rawObjectAtIndex(index));
        VSmartPtr<VString> id = entry ? entry->objectForKeyAsString(VSTR("id")) : nullptr;
        if (!id)
            continue;
        // The name in the file may differ from the settings id. Lookups in the settings and in the
        // comment table use the id; whatever goes to the writer uses the name. parseINI picks the
        // name by the same rule, which is what lets an exported file be imported again.
        VSmartPtr<VString> name = entry->objectForKeyAsString(VSTR("export_id"));
        if (!name)
            name = id;
        VSmartPtr<VObject> value = settings->valueForSchemaKey(id);
        if (value)
            value = exportForm(id.get(), value);
        values->setValueForKey(value, name);
        if (VSmartPtr<VString> comment = m_comments->objectForKeyAsString(id.get()))
            fileComments->setObjectForKey(comment, name);
        names->addObject(name);
    }
    // The names array carries the schema's order, which the dictionary of values is not relied on
    // to keep.
    VSmartPtr<VString> text = VPropertyListINIReader::textForPropertyList(values.get(), names.get(),
        VSTR("\n Agent settings\n"), fileComments.get(), false);
    VSmartPtr<VData> data = text ? text->dataUsingEncoding(kVStringEncodingUTF8) : nullptr;
    if (!data)
        return kVResultFail;
    return writePrivateFile(path, data.get());
}

// When the file cannot be read, neither the settings nor the digest is touched, and a caller that
// sees false with no new error can tell this case from a rejected file.
bool KTASettingsManager::importFile(const VArray* schema, const VSmartPtr<VString>& path, KTAgentSettings* settings,
    VSmartPtr<VData>* digest)
{
    VSmartPtr<VData> data = readBoundedFile(path, kMaximumFileSize);
    if (!data)
        return false;
    return parseINI(schema, data, settings, digest);
}

// Passes the id as the name too, so messages that mention a name show the id. Success does not
// clear an earlier error and null arguments set none, so go by the return value rather than by
// lastError.
bool KTASettingsManager::convertText(const VString* id, const VString* type, const VString* text,
    VSmartPtr<VObject>* value)
{
    if (!id || !text || !value)
        return false;
    return convertValue(id, id, type, text, *value);
}

VResult KTASettingsManager::writePrivateFileAtPath(const VSmartPtr<VString>& path, const VData* data)
{
    return writePrivateFile(path, data);
}

// Replaces any earlier message with the localized form of this one; the literal is what the
// localization is looked up by.
void KTASettingsManager::fail(const char* message)
{
    m_lastError = VString::localizedString(message);
}

// Runs in a fixed order: parse, digest, convert each key, merge into a copy, check, and only then
// change the caller's settings. Each step returns at its first failure, so one error is reported
// per attempt.
bool KTASettingsManager::parseINI(const VArray* schema, const VSmartPtr<VData>& data, KTAgentSettings* settings,
    VSmartPtr<VData>* digest)
{
    m_lastError = nullptr;
    VPropertyListINIError error;
    VSmartPtr<VDictionary> parsed = VPropertyListINIReader::propertyListFromData(data, &error);
    if (!parsed) {
        // Set for syntax errors only; a value refused later is described by its message and not by
        // a line.
        m_lastErrorLine = error.line;
        fail("Error while parsing .ini file");
        return false;
    }
    // Taken over the raw bytes, so a change to a comment or to spacing gives another digest even
    // when the settings come out the same.
    if (digest)
        *digest = VSHA::sha256(data.get());

    // Holds only the keys that the file names. Names in the file without a schema entry are
    // ignored, and schema keys the file leaves out keep their current values.
    VSmartPtr<VMutableDictionary> newValues = VMutableDictionary::dictionary();
    // A null schema is treated like an empty one: nothing is converted, and the current settings
    // are still checked below.
    for (int64_t index = 0; schema && index < schema->count(); ++index) {
        const VDictionary* entry = vCast<VDictionary>(schema->rawObjectAtIndex(index));
        VSmartPtr<VString> id = entry ? entry->objectForKeyAsString(VSTR("id")) : nullptr;
        if (!id)
            continue;
        VSmartPtr<VString> name = entry->objectForKeyAsString(VSTR("export_id"));
        if (!name)
            name = id;
        VSmartPtr<VString> text = parsed->objectForKeyAsString(name.get());
        if (!text)
            continue;
        VSmartPtr<VObject> value;
        if (!convertValue(id.get(), name.get(), entry->objectForKeyAsString(VSTR("type")).get(), text.get(), value)) {
            // Logs the id without the text, as the text could be an access code or a password.
            logMessage(kModule, this, 2, "Failed to convert value %N", id.get());
            return false;
        }
        newValues->setObjectForKey(value, id);
    }
    // Tested this late, a null settings object still lets the digest be reported and the values be
    // converted, and a bad value is reported ahead of it.
    if (!settings) {
        m_lastError = VSTR("Not a dictionary");
        return false;
    }

    // The file's values are merged into a copy and checked there, so that a
    // rejected file leaves the caller's settings as they were.
    VSmartPtr<KTAgentSettings> merged = settings->copySettings();
    merged->addEntriesFromDictionary(newValues.get());
    // Checking the merged copy lets a file rely on what is already set. A file with only
    // access_code_type=custom passes this rule when the current settings hold a code of four or
    // more characters.
    if (!checkSettings(merged.get()))
        return false;
    settings->addEntriesFromDictionary(newValues.get());
    return true;
}

// Converts one text to its stored form. Keys with a format of their own come first and return
// without looking at the schema type; the type decides for the rest. The output is assigned only
// on success, and every failure sets the last error. Rules that involve several keys belong to
// checkSettings.
bool KTASettingsManager::convertValue(const VString* id, const VString* name, const VString* type,
    const VString* text, VSmartPtr<VObject>& value)
{
    // Used wherever case carries no meaning. The access code and plain strings take the original
    // text instead, since lower-casing would change them.
    VSmartPtr<VString> lower = text->lowercaseString();
    // Splits the lower-cased text at commas. "A, B" gives "a" and " b" untrimmed, or "a" and "b"
    // when trimmed is set.
    auto split = [&lower](bool trimmed) {
        VSmartPtr<VMutableArray> pieces = lower->componentsSeparatedByString(VSTR(","));
        if (trimmed) {
            for (int64_t index = 0; index < pieces->count(); ++index) {
                const VString* piece = vCast<VString>(pieces->rawObjectAtIndex(index));
                pieces->replaceObjectAtIndex(index, piece->stringByTrimmingWhitespace()->copyAsString().get());
            }
        }
        return pieces;
    };
    // Accepts the list only as a whole. "5000,70000" fails at the second piece, because ports run
    // from 1 to 65535, and the 5000 already collected is dropped. The range test also guarantees
    // that the cast to 32 bits loses nothing.
    auto portList = [&](const char* message) {
        VSmartPtr<VMutableArray> pieces = split(false);
        VSmartPtr<VMutableArray> ports = VMutableArray::array();
        for (int64_t index = 0; index < pieces->count(); ++index) {
            int64_t port = 0;
            const VString* piece = vCast<VString>(pieces->rawObjectAtIndex(index));
            if (piece->getLongValue(&port, 10).isFailure() || port < 1 || port > 65535) {
                fail(message);
                return false;
            }
            ports->addObject(VNumber::numberWithInt(int32_t(port)));
        }
        value = ports;
        return true;
    };

    // Its length is not judged here, because a short code matters only in custom mode, which
    // checkSettings knows.
    if (isKey(id, kKTAgentAccessCode)) {
        value = text->copyAsString();
        return true;
    }
    // Both keys store a number for a word: "6 Hours" is lower-cased, found in the table and kept
    // as 21600.
    if (isKey(id, kKTAgentAccessCodeMode) || isKey(id, kKTAgentAccessCodeExpirationTimeout)) {
        bool mode = isKey(id, kKTAgentAccessCodeMode);
        int32_t number = 0;
        if (!(mode ? valueOfName(kAccessCodeModes, lower.get(), &number)
                   : valueOfName(kExpirationTimes, lower.get(), &number))) {
            fail(mode ? "Bad access code mode value" : "Bad access code expiration timer value");
            return false;
        }
        value = VNumber::numberWithInt(number);
        return true;
    }
    if (isKey(id, kKTAgentACL)) {
        value = split(false);
        return true;
    }
    // The lower-cased text is both what gets parsed as a URL and what gets stored, so the stored
    // form is the one that was checked.
    if (isKey(id, kKTAgentSettingGSURL1New)) {
        if (!VURL::URLWithString(lower)) {
            fail("Bad gateway url value");
            return false;
        }
        value = lower->copyAsString();
        return true;
    }
    if (isKey(id, kKTAgentKey_listen_udp_ports))
        return portList("Bad UDP port list");
    if (isKey(id, kKTAgentKey_listen_tcp_ports))
        return portList("Bad TCP port list");
    // Trimmed before the check, so a space after a comma does not spoil a URL. One piece that does
    // not parse rejects the whole list.
    if (isKey(id, kKTAgentKey_additional_candidates)) {
        VSmartPtr<VMutableArray> pieces = split(true);
        for (int64_t index = 0; index < pieces->count(); ++index) {
            if (!VURL::URLWithString(vCast<VString>(pieces->rawObjectAtIndex(index)))) {
                fail("Bad candidates list");
                return false;
            }
        }
        value = pieces;
        return true;
    }
    if (isKey(id, kKTAgentKey_direct_whitelist_addrs) || isKey(id, kKTAgentKey_direct_blacklist_addrs)) {
        value = split(true);
        return true;
    }
    // Only the word is settled here. That "password" also needs a hash is checked after the merge,
    // since the hash may come from another line or from the current settings.
    if (isKey(id, kKTAgentKey_settings_password_type)) {
        for (const char* word : { "none", "admin", "password", "disabled" }) {
            if (is(lower.get(), word)) {
                value = lower->copyAsString();
                return true;
            }
        }
        fail("Please specify 'none', 'admin' or 'password' as settings password type");
        return false;
    }
    // "system" is stored as "none", the only word besides "custom" that checkSettings accepts. Any
    // other word passes here and is refused there.
    if (isKey(id, kKTAgentKey_proxy_mode)) {
        value = is(lower.get(), "system") ? VSmartPtr<VString>(VSTR("none")) : lower->copyAsString();
        return true;
    }

    // For messages with a %N in them, which is filled with the key's name as the file spells it,
    // so that the user can find the entry.
    auto failWithName = [this, name](const char* message) {
        m_lastError = VString::stringWithFormat(VString::localizedString(message).get(), name);
        return false;
    };
    // Only the two words count, in any case: "TRUE" gives true, while "1" and "yes" are refused.
    if (is(type, "bool")) {
        if (is(lower.get(), "false") || is(lower.get(), "true")) {
            value = VNumber::numberWithBool(is(lower.get(), "true"));
            return true;
        }
        return failWithName("%N can be true or false");
    }
    if (is(type, "int")) {
        int32_t number = 0;
        if (text->getIntValue(&number, 10).isFailure())
            return failWithName("%N must be integer");
        value = VNumber::numberWithInt(number);
        return true;
    }
    // The number is kept as an integer, so the fraction is dropped: 12.9 is stored as 12. NaN has
    // a test of its own because it compares false with both limits and would otherwise reach the
    // cast.
    if (is(type, "double")) {
        double number = 0;
        // A value that does not fit the stored 32-bit integer is refused
        // rather than cut.
        if (text->getDoubleValue(&number).isFailure() || std::isnan(number) || number < 0
            || number >= 2147483648.0)
            return failWithName("%N must be number");
        value = VNumber::numberWithInt(int32_t(number));
        return true;
    }
    if (is(type, "string")) {
        value = text->copyAsString();
        return true;
    }
    // Also reached when the schema entry has no type and its key has no conversion of its own.
    fail("Unknown value type");
    return false;
}

// Checks the rules that tie settings to one another, on a complete set rather than on the file's
// values alone. Groups that are unset or switched off are passed over, and the first broken rule
// sets the error and ends the check.
bool KTASettingsManager::checkSettings(const KTAgentSettings* settings)
{
    if (VSmartPtr<VObject> mode = settings->valueForSchemaKey(kKTAgentAccessCodeMode)) {
        // The kind is tested before accessCodeMode reads the value as a number.
        if (!vCast<VNumber>(mode.get())) {
            fail("Bad access code mode value");
            return false;
        }
        int32_t number = settings->accessCodeMode();
        // Automatic mode (0) needs a lifetime for its codes; the custom and disabled modes do
        // without one.
        if (number == 0 && !settings->numberForKey(kKTAgentAccessCodeExpirationTimeout)) {
            fail("Bad or missing access code timeout value");
            return false;
        }
        VSmartPtr<VString> code = settings->accessCode();
        // Four characters is the shortest custom code: "abc" is refused and "abcd" passes. An
        // unset code fails the same way.
        if (number == 1 && (!code || code->length() <= 3)) {
            fail("Bad or missing access code value");
            return false;
        }
    }
    // An unset mode passes. With "custom", the host and port are required, while the user name and
    // password are optional and not looked at.
    if (VSmartPtr<VString> proxyMode = settings->proxyMode()) {
        if (is(proxyMode.get(), "custom")) {
            VSmartPtr<VString> host = settings->stringForKey(kKTAgentKey_proxy_host);
            if (!host || host->length() == 0) {
                fail("Missing proxy host value");
                return false;
            }
            if (!settings->isValidPortForKey(kKTAgentKey_proxy_port)) {
                fail("Bad or missing proxy port value");
                return false;
            }
        } else if (!is(proxyMode.get(), "none")) {
            fail("Please specify 'none' or 'custom' as proxy");
            return false;
        }
    }
    // The port is examined only while the service is on, so a file that switches it off need not
    // name one. The RDP and direct connection checks below follow the same pattern.
    if (settings->boolForKey(kKTAgentKey_enableVNC) && !settings->isValidPortForKey(kKTAgentKey_vncPort)) {
        fail("Bad or missing VNC port value");
        return false;
    }
    if (settings->boolForKey(kKTAgentKey_enableRDP) && !settings->isValidPortForKey(kKTAgentKey_rdpPort)) {
        fail("Bad or missing RDP port value");
        return false;
    }
    // Without a hash there would be nothing to compare an entered password with. Only its presence
    // is checked, not its form.
    if (is(settings->stringForKey(kKTAgentKey_settings_password_type).get(), "password")) {
        VSmartPtr<VString> hash = settings->stringForKey(kKTAgentKey_settings_password_hash);
        if (!hash || hash->length() == 0) {
            fail("Missing settings password hash value");
            return false;
        }
    }
    if (settings->boolForKey(kKTAgentKey_enable_direct_connections)
        && !settings->isValidPortForKey(kKTAgentKey_direct_port)) {
        fail("Bad or missing direct ZIRA port value");
        return false;
    }
    return true;
}

V_REGISTER_CLASS(KTASettingsManager)
