/*
 * Answers questions about local users from the system's password and group databases and checks
 * passwords through PAM. Lookups by name, by id and the full walk share one filter and one way to
 * fill a record, so they agree on who is a user. The administrator check builds on the record and
 * then on the group list. The PAM service and folder come from process-wide overrides kept under
 * one mutex, else from the defaults. Unless pam_wrapper is in use, a missing service file is
 * written before PAM is started on that folder.
 */
#include "host/OpenDirectory/VHostOpenDirectory.h"

#include "host/base/VHostSettings.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t kFirstUserID = 1000;
constexpr uint32_t kNobodyID = 65534;
constexpr const char* kDefaultService = "kantoro-auth";
constexpr const char* kDefaultFolder = "/etc/kantoro/pam.d";
// The most groups a user's list is read with.
constexpr int kMaxGroups = 1024;

// Built at first use, like the two strings below, so the order of static initialisation does not
// matter. The strings are read and written only with this mutex held.
std::mutex& settingsMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string& serviceOverride()
{
    static std::string service;
    return service;
}

std::string& folderOverride()
{
    static std::string folder;
    return folder;
}

// Lets root and ids from 1000 through, except 65534: 0 and 1000 pass, 999 does not. It also
// refuses an entry without a name, which is why fill can copy pw_name unchecked.
bool isDirectoryUser(const passwd& entry)
{
    if (!entry.pw_name || !*entry.pw_name)
        return false;
    return entry.pw_uid == 0 || (entry.pw_uid >= kFirstUserID && entry.pw_uid != kNobodyID);
}

void fill(const passwd& entry, VHostODUserRecord* record)
{
    record->name = entry.pw_name;
    record->uid = entry.pw_uid;
    record->gid = entry.pw_gid;
    std::string gecos = entry.pw_gecos ? entry.pw_gecos : "";
    // The full name ends at the first comma: "Ann Example,Room 1" gives "Ann Example". Without a
    // comma, find returns npos and the whole text is kept.
    record->realName = gecos.substr(0, gecos.find(','));
    record->home = entry.pw_dir ? entry.pw_dir : "";
    record->shell = entry.pw_shell ? entry.pw_shell : "";
}

// Borrows the password; the string has to outlive the PAM handle that calls converse.
struct Conversation {
    const std::string* password;
};

// Answers every prompt that hides its echo with the password; the answers
// are freed by PAM.
int converse(int count, const pam_message** messages, pam_response** responses, void* data)
{
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    auto* conversation = static_cast<Conversation*>(data);
    // PAM frees the answers with free, so they come from calloc and strdup. The zeroed memory
    // leaves a null answer for messages that are no prompt.
    auto* answers = static_cast<pam_response*>(calloc(size_t(count), sizeof(pam_response)));
    if (!answers)
        return PAM_BUF_ERR;
    for (int index = 0; index < count; ++index) {
        // Prompts that echo get the password too.
        if (messages[index]->msg_style == PAM_PROMPT_ECHO_OFF || messages[index]->msg_style == PAM_PROMPT_ECHO_ON) {
            answers[index].resp = strdup(conversation->password->c_str());
            if (!answers[index].resp) {
                // On an error PAM takes no answers, so the copies made so far are wiped and freed
                // here.
                for (int filled = 0; filled < index; ++filled) {
                    if (answers[filled].resp) {
                        explicit_bzero(answers[filled].resp, strlen(answers[filled].resp));
                        free(answers[filled].resp);
                    }
                }
                free(answers);
                return PAM_BUF_ERR;
            }
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

// Writes the service file with the default rules when there is none.
bool ensureServiceFile(const std::string& folder, const std::string& service)
{
    std::string path = folder + "/" + service;
    struct stat status {};
    // A file that is already there is kept as it is; anything but a regular file under that name
    // is a failure.
    if (stat(path.c_str(), &status) == 0)
        return S_ISREG(status.st_mode);
    std::string partial;
    // Makes each folder of the path in turn: "/a/b" gives "/a", then "/a/b". The search starts at
    // 1 to step over the leading slash, and npos marks the last round, which takes the whole path.
    for (size_t position = 1; position != std::string::npos;) {
        position = folder.find('/', position);
        partial = folder.substr(0, position);
        if (position != std::string::npos)
            ++position;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    // With O_EXCL a file that appeared since the stat is not overwritten; EEXIST then counts as
    // success.
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return errno == EEXIST;
    const char* rules = VHostOpenDirectory::defaultServiceRules();
    bool written = write(descriptor, rules, strlen(rules)) == ssize_t(strlen(rules));
    close(descriptor);
    return written;
}

}

const char* VHostOpenDirectory::defaultServiceRules()
{
    // Empty passwords are refused: no nullok.
    return "auth required pam_unix.so\naccount required pam_unix.so\n";
}

std::string VHostOpenDirectory::pamService()
{
    std::lock_guard<std::mutex> guard(settingsMutex());
    return serviceOverride().empty() ? kDefaultService : serviceOverride();
}

std::string VHostOpenDirectory::pamConfigurationFolder()
{
    std::lock_guard<std::mutex> guard(settingsMutex());
    // Only the default folder is mapped onto the host root; an override is used as given.
    return folderOverride().empty() ? hostPath(kDefaultFolder) : folderOverride();
}

void VHostOpenDirectory::setPAMServiceForTesting(const std::string& service, const std::string& folder)
{
    std::lock_guard<std::mutex> guard(settingsMutex());
    serviceOverride() = service;
    folderOverride() = folder;
}

bool VHostOpenDirectory::copyUserRecord(const std::string& name, VHostODUserRecord* record)
{
    if (name.empty())
        return false;
    passwd entry {};
    passwd* found = nullptr;
    // The entry's strings lie in this buffer, so fill copies them before it goes. An entry that
    // needs more than 16384 bytes counts as not found.
    std::vector<char> buffer(16384);
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found
        || !isDirectoryUser(entry))
        return false;
    fill(entry, record);
    return true;
}

bool VHostOpenDirectory::copyUserRecordByID(uint32_t uid, VHostODUserRecord* record)
{
    passwd entry {};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !isDirectoryUser(entry))
        return false;
    fill(entry, record);
    return true;
}

std::vector<VHostODUserRecord> VHostOpenDirectory::userRecords()
{
    // NOTE: getpwent walks one process-wide cursor; the walk is serialised.
    static std::mutex walkMutex;
    std::lock_guard<std::mutex> guard(walkMutex);
    std::vector<VHostODUserRecord> records;
    // Rewinds the cursor, so the walk starts at the first entry wherever an earlier one stopped.
    setpwent();
    while (passwd* entry = getpwent()) {
        if (!isDirectoryUser(*entry))
            continue;
        VHostODUserRecord record;
        fill(*entry, &record);
        records.push_back(std::move(record));
    }
    endpwent();
    return records;
}

VHostOpenDirectory::PasswordCheck VHostOpenDirectory::verifyPassword(const std::string& name,
    const std::string& password)
{
    std::string service = pamService();
    std::string folder = pamConfigurationFolder();
    Conversation conversation { &password };
    pam_conv callbacks { converse, &conversation };
    pam_handle_t* handle = nullptr;
    int status = PAM_SUCCESS;
    // NOTE: pam_wrapper (the tests' stand-in for the system's PAM) replaces
    // pam_start only and brings its own service folder.
    const char* wrapped = getenv("PAM_WRAPPER");
    if (wrapped && strcmp(wrapped, "1") == 0) {
        status = pam_start(service.c_str(), name.c_str(), &callbacks, &handle);
    } else {
        if (!ensureServiceFile(folder, service))
            return PasswordCheck::Failed;
        // Names the folder explicitly, so the rules come from there and not from the system's PAM
        // folder.
        status = pam_start_confdir(service.c_str(), name.c_str(), &callbacks, folder.c_str(), &handle);
    }
    if (status != PAM_SUCCESS)
        return PasswordCheck::Failed;
    // The account check runs only after the password was accepted, so an expired account is
    // refused even with the right password. From here on every failure is Refused; Failed is kept
    // for PAM not starting.
    status = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status == PAM_SUCCESS)
        status = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    // Ends the handle on both outcomes and passes the last status on to the modules' cleanup.
    pam_end(handle, status);
    return status == PAM_SUCCESS ? PasswordCheck::Verified : PasswordCheck::Refused;
}

bool VHostOpenDirectory::groupsOfUser(const std::string& name, uint32_t gid, std::vector<uint32_t>* groups)
{
    int count = 64;
    std::vector<gid_t> list(static_cast<size_t>(count));
    // When the list is too short, the call fails and sets count to the number needed: with 70
    // groups the first round fails at 64 and the second has room. A count that did not grow ends
    // the loop, which could otherwise run for ever.
    while (getgrouplist(name.c_str(), gid_t(gid), list.data(), &count) < 0) {
        if (count <= int(list.size()) || count > kMaxGroups)
            return false;
        list.resize(size_t(count));
    }
    // The primary group goes first and is skipped in the list, which holds it too: gid 1000 with
    // the list 27, 1000 gives 1000, 27.
    groups->clear();
    groups->push_back(gid);
    for (int index = 0; index < count; ++index) {
        if (list[size_t(index)] != gid)
            groups->push_back(list[size_t(index)]);
    }
    return true;
}

bool VHostOpenDirectory::isAdministrator(const std::string& name, bool* member)
{
    // On a false return member is left untouched.
    VHostODUserRecord record;
    if (!copyUserRecord(name, &record))
        return false;
    std::vector<uint32_t> groups;
    if (!groupsOfUser(record.name, record.gid, &groups))
        return false;
    *member = false;
    // A group that this system lacks is skipped. Ids are compared, and since the list holds the
    // primary group, that kind of membership counts as well.
    for (const char* administrators : { "sudo", "admin", "wheel" }) {
        group entry {};
        group* found = nullptr;
        std::vector<char> buffer(65536);
        if (getgrnam_r(administrators, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
            continue;
        for (uint32_t gid : groups) {
            if (gid == found->gr_gid)
                *member = true;
        }
    }
    return true;
}
