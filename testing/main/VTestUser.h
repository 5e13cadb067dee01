#pragma once

#include "testing/main/VTestCommand.h"

#include <string>
#include <unistd.h>

// A local user account that lives as long as the object: made with useradd
// (a home folder, a password set through chpasswd) and removed with userdel.
// Only root can make one; tests that need it skip without root.
class VTestUser {
public:
    // The name is unique to the process and the given tag.
    VTestUser(const std::string& tag, const std::string& password, bool administrator = false)
        : m_name("kt" + tag + std::to_string(getpid() % 100000))
        , m_password(password)
    {
        if (geteuid() != 0)
            return;
        runTestCommand({ "/usr/sbin/userdel", "-r", m_name });
        std::vector<std::string> add = { "/usr/sbin/useradd", "-m", "-s", "/bin/bash", "-c", "KT Test " + tag };
        if (administrator) {
            add.push_back("-G");
            add.push_back("sudo");
        }
        add.push_back(m_name);
        if (runTestCommand(add) != 0)
            return;
        std::string input = writeTestFile("chpasswd-" + m_name, m_name + ":" + password + "\n");
        m_made = runTestCommand({ "/bin/sh", "-c", "/usr/sbin/chpasswd < \"$0\"", input }) == 0;
        unlink(input.c_str());
    }
    ~VTestUser()
    {
        if (geteuid() == 0)
            runTestCommand({ "/usr/sbin/userdel", "-r", m_name });
    }
    VTestUser(const VTestUser&) = delete;
    VTestUser& operator=(const VTestUser&) = delete;

    bool made() const { return m_made; }
    const std::string& name() const { return m_name; }
    const std::string& password() const { return m_password; }

private:
    std::string m_name;
    std::string m_password;
    bool m_made = false;
};
