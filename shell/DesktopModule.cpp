/*
 * Finds and loads the desktop module at run time. The executable's own path, read from
 * /proc/self/exe, gives the directory that DesktopModuleCandidates builds the candidate paths
 * from. LoadDesktopModule then tries each candidate in turn: it checks that the file exists, opens
 * it with dlopen and looks up the entry symbol, returning the first entry it finds. The failure
 * from each candidate is joined into `error` with "; ".
 */
#include "shell/DesktopModule.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace
{
// "/usr/bin/kemvar" gives "/usr/bin", "/kemvar" gives "/", and a bare "kemvar" gives ".".
std::string DirectoryOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Adds a slash only where one is missing: "lib/" with "x.so" gives "lib/x.so", and an empty
// directory gives the bare name.
std::string JoinPath(const std::string& directory, const std::string& name)
{
    if (directory.empty() || directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

// The running executable's own path; argv[0] may be a bare name found on PATH.
std::string ExecutablePath()
{
    char buffer[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length. A failure
    // gives "", which leaves no candidates.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return {};
    return std::string(buffer, static_cast<std::size_t>(length));
}
}

std::vector<std::string> DesktopModuleCandidates(const std::string& executablePath,
                                                 const std::string& installedRelativeDirectory)
{
    std::vector<std::string> candidates;
    if (executablePath.empty())
        return candidates;
    const std::string executableDirectory = DirectoryOf(executablePath);
    candidates.push_back(JoinPath(executableDirectory, kDesktopModuleFile));
    // "/opt/k/bin" with "../lib" gives "/opt/k/bin/../lib/kemvar-desktop.so".
    if (!installedRelativeDirectory.empty())
        candidates.push_back(JoinPath(JoinPath(executableDirectory, installedRelativeDirectory), kDesktopModuleFile));
    return candidates;
}

DesktopEntry LoadDesktopModule(std::string& error)
{
#ifdef KEMVAR_DESKTOP_MODULE_DIR_FROM_EXECUTABLE
    const std::string installedRelativeDirectory = KEMVAR_DESKTOP_MODULE_DIR_FROM_EXECUTABLE;
#else
    const std::string installedRelativeDirectory;
#endif
    error.clear();
    for (const std::string& path : DesktopModuleCandidates(ExecutablePath(), installedRelativeDirectory))
    {
        // A missing file is reported without calling dlopen, so its message stays short.
        if (::access(path.c_str(), F_OK) != 0)
        {
            error += (error.empty() ? "" : "; ") + path + ": not found";
            continue;
        }
        // Kept loaded for the life of the process: the window runs from it.
        void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module)
        {
            const char* reason = ::dlerror();
            error += (error.empty() ? "" : "; ") + std::string(reason ? reason : path + ": cannot be loaded");
            continue;
        }
        if (void* entry = ::dlsym(module, kDesktopEntryName))
            return reinterpret_cast<DesktopEntry>(entry);
        error += (error.empty() ? "" : "; ") + path + ": no entry " + kDesktopEntryName;
        ::dlclose(module);
    }
    // `error` is still empty here only when no candidate was tried at all.
    if (error.empty())
        error = "no place to look for " + std::string(kDesktopModuleFile);
    return nullptr;
}
