#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Sets or clears environment variables for the life of the object and puts
// the previous values back when it ends. For tests of code that reads the
// locale, the home directory or the time zone from the environment; tests
// run on one thread while they hold it.
class VScopedEnvironment {
public:
    VScopedEnvironment() = default;
    VScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values)
    {
        for (const auto& [name, value] : values)
            set(name, value);
    }
    VScopedEnvironment(const VScopedEnvironment&) = delete;
    VScopedEnvironment& operator=(const VScopedEnvironment&) = delete;

    ~VScopedEnvironment()
    {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

    // A null value clears the variable.
    void set(const char* name, const char* value)
    {
        const char* old = getenv(name);
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};
