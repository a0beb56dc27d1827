/*
 * Settles the runtime directory: XDG_RUNTIME_DIR if it passes the privacy check, otherwise a
 * per-user directory under TMPDIR or /tmp, created, checked the same way and exported. The
 * returned text names the chosen path and why the first choice was skipped.
 */
#include "shell/RuntimeDirectory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
const char* const kRuntimeVariable = "XDG_RUNTIME_DIR";
const char* const kTemporaryVariable = "TMPDIR";
const char* const kDefaultTemporaryDirectory = "/tmp";
const char* const kPrivateDirectoryPrefix = "/KemvarAgentApp-runtime-";
constexpr mode_t kPrivateMode = 0700;

// A directory (not a link to one) owned by this user that nobody else can enter.
bool IsPrivateDirectory(const std::string& path, std::string& problem)
{
    struct stat status;
    // lstat rather than stat, so a symbolic link at the path is not followed and fails the
    // directory test.
    if (::lstat(path.c_str(), &status) != 0)
    {
        problem = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(status.st_mode))
        problem = "not a directory";
    else if (status.st_uid != ::getuid())
        problem = "owned by another user";
    else if ((status.st_mode & 07777) != kPrivateMode && ::chmod(path.c_str(), kPrivateMode) != 0)
        problem = std::string("cannot make it private: ") + std::strerror(errno);
    else
        return true;
    return false;
}
}

RuntimeDirectory PrepareRuntimeDirectory()
{
    const char* given = std::getenv(kRuntimeVariable);
    std::string problem;
    // An empty value is treated like an unset one.
    if (given && *given && IsPrivateDirectory(given, problem))
        return {given, std::string(given) + " (" + kRuntimeVariable + ")"};
    const std::string why = given && *given ? std::string(kRuntimeVariable) + " " + given + " unusable: " + problem
                                            : std::string(kRuntimeVariable) + " not set";

    const char* temporary = std::getenv(kTemporaryVariable);
    const std::string path = std::string(temporary && *temporary ? temporary : kDefaultTemporaryDirectory) +
                             kPrivateDirectoryPrefix + std::to_string(::getuid());
    // EEXIST is accepted because an earlier run may have left the directory; the check below still
    // refuses it if it is a link or another user's. mkdir's mode is cut by the umask, and that
    // check restores 0700.
    if (::mkdir(path.c_str(), kPrivateMode) != 0 && errno != EEXIST)
        return {{}, path + " cannot be created: " + std::strerror(errno) + " (" + why + ")"};
    if (!IsPrivateDirectory(path, problem))
        return {{}, path + " unusable: " + problem + " (" + why + ")"};
    ::setenv(kRuntimeVariable, path.c_str(), 1);
    // For uid 1000 with neither variable set, this gives "/tmp/KemvarAgentApp-runtime-1000
    // (private, XDG_RUNTIME_DIR not set)".
    return {path, path + " (private, " + why + ")"};
}
