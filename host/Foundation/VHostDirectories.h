#pragma once

#include <string>

// The standard folders of the user and of the process, laid out as on a Mac:
// the user's folders sit under the home directory ("Documents", "Desktop",
// "Downloads", "Library", "Library/Caches", "Library/Application Support").
// Every answer is a path without a trailing "/" (the root itself excepted),
// or empty when the system gives none; nothing is created. The environment is
// read at every call, so any thread may call and tests may change it.
enum class VHostUserDirectory {
    documents,
    desktop,
    downloads,
    library,
    caches,
    applicationSupport,
};

class VHostDirectories {
public:
    // The home directory as the environment reports it to the process
    // ("HOME"), else the user database's.
    static std::string homeDirectory();

    // The home directory of the process's user in the user database.
    static std::string userDatabaseHomeDirectory();

    // The folder of the kind under homeDirectory; empty without a home.
    static std::string userDirectory(VHostUserDirectory kind);

    // The temporary folder that the environment gives the user ("TMPDIR");
    // empty when it gives none.
    static std::string temporaryDirectory();

    // The absolute path of the running executable.
    static std::string executablePath();

    // "//" collapsed to "/" and a trailing "/" removed (the root excepted).
    static std::string normalizedDirectoryPath(const std::string& path);
};
