#pragma once

#include "testing/main/VTestCommand.h"
#include "testing/main/VTestWrappedUsers.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <pwd.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

// A local user account that lives as long as the object: made with useradd
// (a home folder, a password set through chpasswd) and removed with userdel.
// Only root can make one; tests that need it skip without root.
//
// The tests use a real account only where the system's own checks must see
// one, and keep it harmless should it outlive a crashed test: its password
// is partly random, it expires two days after it was made (UTC dates), an
// administrator is a member of "admin" (which the host layer counts and the
// system's sudo does not) rather than "sudo", and its comment names the
// process that made it, so that the first account a later test process makes
// sweeps away every one whose maker is gone.
//
// In a process that runs under the wrappers (VTestWrappedUsers) the account
// is made in the wrapped files instead, with no root and nothing on the
// machine; made() is then true for every user.
class VTestUser {
public:
    // The name is unique to the process and the given tag; the password is
    // the given text followed by random characters, so that no one knows it
    // beforehand (password() answers it).
    VTestUser(const std::string& tag, const std::string& password, bool administrator = false)
        : m_name("kt" + tag + std::to_string(getpid() % 100000))
        , m_password(password + "-" + randomText(12))
    {
        if (VTestWrappedUsers::active()) {
            m_wrapped = true;
            m_made = VTestWrappedUsers::add(m_name, m_password, administrator, "KT Test " + tag);
            return;
        }
        if (geteuid() != 0)
            return;
        sweepOnce();
        runTestCommand({ "/usr/sbin/userdel", "-r", m_name });
        time_t expires = time(nullptr) + 2 * 24 * 60 * 60;
        char expiry[16] = {};
        strftime(expiry, sizeof expiry, "%Y-%m-%d", gmtime(&expires));
        std::vector<std::string> add = { "/usr/sbin/useradd", "-m", "-s", "/bin/bash", "-e", expiry, "-c",
            "KT Test " + tag + kMaker + std::to_string(getpid()) };
        if (administrator) {
            if (runTestCommand({ "/usr/sbin/groupadd", "-f", "admin" }) != 0)
                return;
            add.push_back("-G");
            add.push_back("admin");
        }
        add.push_back(m_name);
        if (runTestCommand(add) != 0)
            return;
        std::string input = writeTestFile("chpasswd-" + m_name, m_name + ":" + m_password + "\n");
        m_made = runTestCommand({ "/bin/sh", "-c", "/usr/sbin/chpasswd < \"$0\"", input }) == 0;
        unlink(input.c_str());
    }
    ~VTestUser()
    {
        if (!m_wrapped && geteuid() == 0)
            runTestCommand({ "/usr/sbin/userdel", "-r", m_name });
    }
    VTestUser(const VTestUser&) = delete;
    VTestUser& operator=(const VTestUser&) = delete;

    bool made() const { return m_made; }
    const std::string& name() const { return m_name; }
    const std::string& password() const { return m_password; }

    // Removes the test accounts whose making process has ended.
    static void sweep()
    {
        std::vector<std::string> stale;
        setpwent();
        while (passwd* entry = getpwent()) {
            std::string name = entry->pw_name ? entry->pw_name : "";
            std::string comment = entry->pw_gecos ? entry->pw_gecos : "";
            if (name.rfind("kt", 0) != 0 || comment.rfind("KT Test ", 0) != 0)
                continue;
            // An account that names no maker is not known to be the tests'
            // and stays.
            size_t field = comment.find(kMaker);
            if (field == std::string::npos)
                continue;
            long maker = strtol(comment.c_str() + field + sizeof kMaker - 1, nullptr, 10);
            if (maker > 0 && kill(pid_t(maker), 0) != 0 && errno == ESRCH)
                stale.push_back(name);
        }
        endpwent();
        for (const std::string& name : stale)
            runTestCommand({ "/usr/sbin/userdel", "-r", name });
    }

private:
    static std::string randomText(size_t length)
    {
        static constexpr char kCharacters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
        std::random_device source;
        std::string text;
        for (size_t i = 0; i < length; ++i)
            text += kCharacters[source() % (sizeof kCharacters - 1)];
        return text;
    }

    // The last field of the comment names the maker; the first stays the
    // account's full name.
    static constexpr char kMaker[] = ",,,,maker ";

    static void sweepOnce()
    {
        static std::once_flag once;
        std::call_once(once, [] { sweep(); });
    }

    std::string m_name;
    std::string m_password;
    bool m_made = false;
    bool m_wrapped = false;
};
