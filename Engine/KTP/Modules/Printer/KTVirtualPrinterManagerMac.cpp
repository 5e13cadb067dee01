/*
 * Adds, removes and lists print queues through libcups. addPrinter and removePrinter first go
 * through checkRequest, which tests the driver, the user and the name, then call
 * requireEncryption, send an IPP request and read the outcome from succeeded. addPrinter also
 * sends a PPD, either the installed file or a temporary copy in which copyPPD changed some
 * defaults. loadSettings replaces the PPD path, device URI and root setting, which m_mutex guards
 * and which are read out before a request is built.
 */
#include "Engine/KTP/Modules/Printer/KTVirtualPrinterManagerMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VNumber.h"
#include "host/base/VHostSettings.h"

// The PPD calls are marked deprecated by libcups; they are the ones that mark
// a driver's defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cups/cups.h>
#include <cups/ppd.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t kMaxNameBytes = 511;
constexpr uint64_t kMaxPPDPathBytes = 239;
constexpr int32_t kDriverNotInstalled = -503;

// Null text, or text that cannot be encoded, gives an empty string. The limit counts bytes, not
// characters, and applies after the cut at the NUL; callers that want the whole text pass
// ~uint64_t(0).
std::string utf8Prefix(const VString* text, uint64_t limit)
{
    VSmartPtr<VData> bytes = text ? text->dataUsingEncoding(kVStringEncodingUTF8) : nullptr;
    if (!bytes)
        return std::string();
    std::string value(reinterpret_cast<const char*>(bytes->bytes()), bytes->length());
    // Text stops at a NUL, as the C string the printing system is given.
    value.resize(std::strlen(value.c_str()));
    if (value.size() > limit)
        value.resize(limit);
    return value;
}

// NOTE: libcups keeps the encryption setting and the default connection per
// thread, so the requirement is set once on every thread that asks.
void requireEncryption()
{
    static thread_local bool required = false;
    if (required)
        return;
    required = true;
    cupsSetEncryption(HTTP_ENCRYPTION_REQUIRED);
    (void)httpEncryption(CUPS_HTTP_DEFAULT, HTTP_ENCRYPTION_REQUIRED);
}

// IPP success codes start at 0 and ok-conflicting is 2, while errors begin at 0x0400, so one
// comparison also accepts requests of which some attributes were ignored. libcups keeps the last
// error per thread, so ask on the same thread and before another request.
bool succeeded() { return cupsLastError() <= IPP_STATUS_OK_CONFLICTING; }

// These four keywords all describe the one chosen page, so copyPPD takes their defaults from the
// same marked choice.
bool isPageKeyword(const char* keyword)
{
    return !std::strcmp(keyword, "PageSize") || !std::strcmp(keyword, "PageRegion")
        || !std::strcmp(keyword, "PaperDimension") || !std::strcmp(keyword, "ImageableArea");
}

// Copies the PPD into the open temporary file, rewriting each "*Default"
// line whose value differs from the choice marked for its keyword. Answers
// whether any line was rewritten.
bool copyPPD(cups_file_t* in, cups_file_t* out, ppd_file_t* ppd, int optionCount, cups_option_t* options)
{
    bool rewritten = false;
    char line[1024];
    // cupsFileGets takes the line end off, which is why each write adds one. It also unpacks gzip
    // input, so the copy of a .gz PPD is plain text.
    while (cupsFileGets(in, line, sizeof(line))) {
        if (ppd && !std::strncmp(line, "*Default", 8)) {
            char keyword[1024];
            // For "*DefaultPageSize: Letter" the keyword is "PageSize" and the value "Letter";
            // with A4 marked, the line becomes "*DefaultPageSize: A4".
            size_t length = std::strcspn(line + 8, ": \t");
            // A line holds at most 1,023 characters and 8 are skipped, so the keyword and its NUL
            // fit.
            std::memcpy(keyword, line + 8, length);
            keyword[length] = '\0';
            const char* value = line + 8 + length;
            if (*value == ':')
                ++value;
            value += std::strspn(value, " \t");
            ppd_choice_t* marked = nullptr;
            if (isPageKeyword(keyword)) {
                marked = ppdFindMarkedChoice(ppd, "PageSize");
                if (!marked)
                    marked = ppdFindMarkedChoice(ppd, "PageRegion");
            } else {
                marked = ppdFindMarkedChoice(ppd, keyword);
            }
            if (marked && std::strcmp(marked->choice, value)) {
                // "Custom" says nothing of the actual value, so the one given in the options is
                // written; without one the line is copied as it was.
                if (std::strcmp(marked->choice, "Custom")) {
                    cupsFilePrintf(out, "*Default%s: %s\n", keyword, marked->choice);
                    rewritten = true;
                    continue;
                }
                if (const char* given = cupsGetOption(keyword, optionCount, options)) {
                    cupsFilePrintf(out, "*Default%s: %s\n", keyword, given);
                    rewritten = true;
                    continue;
                }
            }
        }
        cupsFilePrintf(out, "%s\n", line);
    }
    return rewritten;
}

}

KTVirtualPrinterManagerMac::KTVirtualPrinterManagerMac()
    : m_ppdPath(VString::stringWithCString(kDefaultPPDPath))
    , m_deviceURI(VString::stringWithCString(kDefaultDeviceURI))
{
}

KTVirtualPrinterManagerMac::~KTVirtualPrinterManagerMac() = default;

// Bytes above 127 pass, so names need not be ASCII. "Office 1" fails at the space; "Office@room 1"
// passes, since the test stops at the "@" with a length of 6.
bool KTVirtualPrinterManagerMac::isValidPrinterName(const VString* name)
{
    std::string text = utf8Prefix(name, kMaxNameBytes);
    size_t length = 0;
    for (; length < text.size() && text[length] != '@'; ++length) {
        unsigned char byte = static_cast<unsigned char>(text[length]);
        // utf8Prefix leaves no NUL in the text, which strchr would otherwise find at the end of
        // its list.
        if ((byte >= 1 && byte <= 32) || byte == 127 || std::strchr("/\\?'\"#", byte))
            return false;
    }
    return length < 128;
}

void KTVirtualPrinterManagerMac::loadSettings(const VSmartPtr<VDictionary>& settings)
{
    if (!settings)
        return;
    VMutexLocker locker(m_mutex);
    VSmartPtr<VString> key = VString::stringWithCString(kSettingIsRoot);
    // A missing key leaves the current value, so settings can be given a few at a time.
    if (settings->objectForKey(key.get()))
        m_isRoot = settings->boolForKey(key.get());
    if (VSmartPtr<VString> path = settings->objectForKeyAsString(VString::stringWithCString(kSettingPPDPath).get()))
        m_ppdPath = path;
    if (VSmartPtr<VString> uri = settings->objectForKeyAsString(VString::stringWithCString(kSettingDeviceURI).get()))
        m_deviceURI = uri;
}

std::string KTVirtualPrinterManagerMac::ppdPath()
{
    VMutexLocker locker(m_mutex);
    const char* path = m_ppdPath ? m_ppdPath->UTF8String() : nullptr;
    return hostPath(path ? path : "");
}

int32_t KTVirtualPrinterManagerMac::driverStatus()
{
    struct stat status {};
    // The file is looked for at each call, so an installed or removed PPD counts from the next
    // request on.
    return ::stat(ppdPath().c_str(), &status) == 0 ? 0 : 2;
}

VResult KTVirtualPrinterManagerMac::checkRequest(const VSmartPtr<VString>& systemName, std::string* name)
{
    // The order decides which error is reported: a missing driver hides a bad name. setuid acts on
    // the whole process, not just this request. The caller's name is written only on success.
    if (!isDriverInstalled(driverStatus()))
        return kDriverNotInstalled;
    if (!systemName)
        return kVResultInvalidArguments;
    VMutexLocker locker(m_mutex);
    bool isRoot = m_isRoot;
    locker.unlock();
    if (isRoot && ::setuid(0) != 0)
        return kVResultNoPermission;
    if (!isValidPrinterName(systemName.get()))
        return kVResultInvalidArguments;
    *name = utf8Prefix(systemName.get(), kMaxNameBytes);
    return kVResultOK;
}

bool KTVirtualPrinterManagerMac::hasPrinter(const VSmartPtr<VString>& name)
{
    std::string wanted = utf8Prefix(name.get(), ~uint64_t(0));
    cups_dest_t* dests = nullptr;
    int count = cupsGetDests(&dests);
    bool found = false;
    for (int i = 0; i < count && !found; ++i)
        found = dests[i].name && wanted == dests[i].name;
    // The compared names belong to the list, so it is freed after the last comparison.
    cupsFreeDests(count, dests);
    return found;
}

VSmartPtr<VArray> KTVirtualPrinterManagerMac::printerNames()
{
    cups_dest_t* dests = nullptr;
    int count = cupsGetDests(&dests);
    VSmartPtr<VMutableArray> names = newObject<VMutableArray>();
    for (int i = 0; i < count; ++i) {
        if (VSmartPtr<VString> name = VString::stringWithCString(dests[i].name ? dests[i].name : ""))
            names->addObject(name);
    }
    cupsFreeDests(count, dests);
    return VSmartPtr<VArray>(names.get());
}

VResult KTVirtualPrinterManagerMac::addPrinter(const VSmartPtr<VString>& systemName, const VSmartPtr<VString>& humanName)
{
    std::string name;
    VResult checked = checkRequest(systemName, &name);
    if (checked < 0)
        return checked;
    std::string human = utf8Prefix(humanName.get(), kMaxNameBytes);
    std::string ppd = ppdPath();
    if (ppd.size() > kMaxPPDPathBytes)
        ppd.resize(kMaxPPDPathBytes);
    // The URI is copied under the lock, which is then let go so that loadSettings need not wait
    // for the scheduler.
    VMutexLocker locker(m_mutex);
    std::string deviceURI = utf8Prefix(m_deviceURI.get(), ~uint64_t(0));
    locker.unlock();

    requireEncryption();

    cups_option_t* options = nullptr;
    // Each call returns the new number of options, so counts of 1, 2 and 3 in turn show that none
    // failed to be added.
    int optionCount = cupsAddOption("device-uri", deviceURI.c_str(), 0, &options);
    bool added = optionCount == 1;
    optionCount = cupsParseOptions("printer-is-shared=false", optionCount, &options);
    added = added && optionCount == 2;
    optionCount = cupsAddOption("printer-info", human.c_str(), optionCount, &options);
    added = added && optionCount == 3;
    if (!added) {
        cupsFreeOptions(optionCount, options);
        return kVResultFail;
    }

    char uri[HTTP_MAX_URI];
    // The coding escapes what a URI cannot hold: the name "Büro" ends as "/printers/B%C3%BCro".
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
        name.c_str());

    // The name may already belong to a printer class, whose URI has another path, so the scheduler
    // is asked for its type first. With no answer or no such attribute, as for a new queue, the
    // printer URI stays. cupsDoRequest frees the query.
    ipp_t* query = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(query, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(query, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-type");
    ippAddString(query, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    if (ipp_t* answer = cupsDoRequest(CUPS_HTTP_DEFAULT, query, "/")) {
        ipp_attribute_t* type = ippFindAttribute(answer, "printer-type", IPP_TAG_ENUM);
        if (type && (ippGetInteger(type, 0) & CUPS_PRINTER_CLASS))
            httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", ippPort(),
                "/classes/%s", name.c_str());
        ippDelete(answer);
    }

    ipp_t* request = ippNewRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddInteger(request, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
    ippAddBoolean(request, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
    // Each call encodes just the options that belong to the group it names, hence one pass per
    // group over the same list.
    cupsEncodeOptions2(request, optionCount, options, IPP_TAG_OPERATION);
    cupsEncodeOptions2(request, optionCount, options, IPP_TAG_PRINTER);

    ppd_file_t* marks = ppdOpenFile(ppd.c_str());
    if (marks) {
        // ppdMarkDefaults resets the marks, so the options have to be marked after it. If the PPD
        // cannot be parsed, marks is null and copyPPD changes no line.
        ppdMarkDefaults(marks);
        cupsMarkOptions(marks, optionCount, options);
    }
    char temporary[1024];
    // This creates the file, so the exits after it succeeds must unlink it. The request is still
    // owned here, and the failure paths delete it; cupsDoFileRequest frees it once called.
    cups_file_t* out = cupsTempFile2(temporary, sizeof(temporary));
    if (!out) {
        ippDelete(request);
        ppdClose(marks);
        cupsFreeOptions(optionCount, options);
        return kVResultFail;
    }
    cups_file_t* in = cupsFileOpen(ppd.c_str(), "r");
    if (!in) {
        ippDelete(request);
        cupsFileClose(out);
        ::unlink(temporary);
        ppdClose(marks);
        cupsFreeOptions(optionCount, options);
        return kVResultFail;
    }
    // The marked choices live in marks and the given values in options, so both are freed after
    // the copy. Closing out writes its buffered lines, which has to happen before the file is
    // sent.
    bool rewritten = copyPPD(in, out, marks, optionCount, options);
    cupsFileClose(in);
    cupsFileClose(out);
    ppdClose(marks);
    cupsFreeOptions(optionCount, options);

    // When no default changed, the installed PPD is sent as it is. Neither ippDelete nor unlink
    // makes a request, so succeeded still sees the error of this one.
    ippDelete(cupsDoFileRequest(CUPS_HTTP_DEFAULT, request, "/admin/", rewritten ? temporary : ppd.c_str()));
    ::unlink(temporary);
    return succeeded() ? kVResultOK : kVResultFail;
}

VResult KTVirtualPrinterManagerMac::removePrinter(const VSmartPtr<VString>& systemName)
{
    std::string name;
    VResult checked = checkRequest(systemName, &name);
    if (checked < 0)
        return checked;
    requireEncryption();
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0, "/printers/%s",
        name.c_str());
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_DELETE_PRINTER);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    // The answer may be null, which ippDelete accepts; the outcome comes from the last error
    // instead.
    ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/admin/"));
    return succeeded() ? kVResultOK : kVResultFail;
}

#pragma GCC diagnostic pop

V_REGISTER_IMPLEMENTATION(KTVirtualPrinterManagerMac, KTVirtualPrinterManager, 1)
