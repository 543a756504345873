#pragma once

#include <cstdlib>
#include <optional>
#include <string>

// Sets (or, with a null value, clears) an environment variable while the object lives, then restores it.
class EnvironmentOverride {
public:
    EnvironmentOverride(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~EnvironmentOverride() { m_old ? setenv(m_name, m_old->c_str(), 1) : unsetenv(m_name); }
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};
