#include "core/PrivateProfile.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/SettingsLocation.h"
#include "core/TextEncoding.h"

namespace
{
// The profile functions hand back at most 1023 characters of a value.
constexpr std::size_t kMaxValueUnits = 1023;

// A settings file is a few kilobytes; anything this big is not one, and is
// treated as unreadable rather than pulled into memory (and never replaced).
constexpr std::int64_t kMaxFileSize = 16 * 1024 * 1024;

// Permissions of a file the store creates: its owner's only, because the
// file holds HWN's company password. An operator may widen them; a file that
// exists keeps whatever permissions it has.
constexpr mode_t kNewFileMode = 0600;

// How long a file someone else changed must stay unchanged before the store
// writes to it again. An editor or a copy that saves in place truncates the
// file and then writes it; a network upload may pause in between.
constexpr std::int64_t kEditSettleNs = 2'000'000'000;
constexpr int kTemporaryNameAttempts = 100;

// Reads an integer the way the profile functions do: control characters and
// blanks skipped, an optional sign, decimal digits up to the first other
// character, accumulated modulo 2^32 as Windows does; no digits give 0.
int ParseProfileInt(const std::string& text)
{
    std::size_t pos = 0;
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) <= ' ')
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    std::uint32_t total = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
        total = total * 10u + static_cast<std::uint32_t>(text[pos] - '0');
    if (negative)
        total = 0u - total;
    return static_cast<int>(total);
}

// The default as the profile functions return it: trailing spaces removed,
// cut like a stored value.
std::string EffectiveDefault(const std::string& defaultValue)
{
    const std::size_t end = defaultValue.find_last_not_of(' ');
    return CutToUtf16Units(defaultValue.substr(0, end == std::string::npos ? 0 : end + 1), kMaxValueUnits);
}

bool WriteAll(int fd, const std::string& bytes)
{
    std::size_t written = 0;
    while (written < bytes.size())
    {
        const ssize_t result = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (result < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        written += static_cast<std::size_t>(result);
    }
    return true;
}

// The directory part of `path` ("." when it has none) and the file name.
void SplitPath(const std::string& path, std::string& directory, std::string& name)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
    {
        directory = ".";
        name = path;
        return;
    }
    directory = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
}

// Creates a new hidden file beside `target` for the replacement to be written
// into; returns its descriptor, or -1.
int CreateTemporaryBeside(const std::string& target, mode_t mode, std::string& temporaryPath)
{
    std::string directory;
    std::string name;
    SplitPath(target, directory, name);
    static unsigned counter = 0;
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt)
    {
        temporaryPath = directory + "/." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) +
                        ".tmp";
        const int fd = ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// The file `path` names once every symbolic link on the way is followed; the
// last one may point at a file that does not exist yet. False, with errno
// set, for a link that cannot be read or a loop of links.
bool FollowLinks(const std::string& path, std::string& target)
{
    constexpr int kMaxLinks = 40; // as the kernel allows in one path
    target = path;
    for (int hops = 0; hops < kMaxLinks; ++hops)
    {
        struct stat status;
        if (::lstat(target.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return true;
        std::string destination(PATH_MAX, '\0');
        const ssize_t length = ::readlink(target.c_str(), destination.data(), destination.size());
        if (length < 0)
            return false;
        destination.resize(static_cast<std::size_t>(length));
        if (destination.empty() || destination.front() != '/')
        {
            std::string directory;
            std::string name;
            SplitPath(target, directory, name);
            destination = directory + "/" + destination;
        }
        target = std::move(destination);
    }
    errno = ELOOP;
    return false;
}

// Replaces the file at `target` with `bytes` so that, whatever happens
// midway (a crash, a full disk), the file is either the old one or the new one,
// never a truncated mix: the new content goes into a temporary file in the
// same directory, which is then renamed over the target. The replacement keeps
// the old file's permissions and, where allowed, its owner. No fsync: writes
// that change the file come in bursts (a first start writes every key, a first
// lookup 99 of them), and ext4 already orders the data of a file replaced by
// rename before the rename itself.
// `written` receives the status of the new file as this process left it,
// taken before the rename: a stamp taken from the path afterwards could be
// that of an editor's save landing in between.
// Returns "" on success, else why the file could not be replaced.
std::string ReplaceFile(const std::string& target, const std::string& bytes, struct stat& written)
{
    struct stat existing;
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    // A read-only file stays unchanged, as on Windows; the rename alone would
    // need only the directory to be writable.
    if (exists && IsReadOnlyFile(target))
    {
        const std::string problem = SettingsSaveProblem(target);
        return problem.empty() ? std::string("the file is read-only") : problem;
    }

    // Permission problems are named as at start; anything else (a full disk,
    // a failing device) by the step that failed and the system's words.
    const auto failed = [&target](const char* step)
    {
        const std::string reason = std::strerror(errno);
        const std::string known = SettingsSaveProblem(target);
        return known.empty() ? std::string(step) + ": " + reason : known;
    };
    std::string temporaryPath;
    const int fd = CreateTemporaryBeside(target, exists ? S_IRUSR | S_IWUSR : kNewFileMode, temporaryPath);
    if (fd < 0)
        return failed("cannot create a file beside it");
    std::string problem;
    if (!WriteAll(fd, bytes))
        problem = failed("cannot write it");
    if (problem.empty() && exists)
    {
        if (::fchmod(fd, existing.st_mode & 07777) != 0)
            problem = failed("cannot keep its permissions");
        // Only root may give the file back to another owner; anyone else
        // replaces only their own files, so the result does not matter.
        const int ownerResult = ::fchown(fd, existing.st_uid, existing.st_gid);
        static_cast<void>(ownerResult);
    }
    if (problem.empty() && ::fstat(fd, &written) != 0)
        problem = failed("cannot write it");
    // A file system that delays its writes reports a full disk at the close.
    if (::close(fd) != 0 && problem.empty())
        problem = failed("cannot write it");
    if (problem.empty() && ::rename(temporaryPath.c_str(), target.c_str()) != 0)
        problem = failed("cannot put it in place");
    if (!problem.empty())
        ::unlink(temporaryPath.c_str());
    return problem;
}
}

bool CPrivateProfile::FileStamp::operator==(const FileStamp& other) const
{
    return SameContent(other) && changedSec == other.changedSec && changedNsec == other.changedNsec;
}

bool CPrivateProfile::FileStamp::SameContent(const FileStamp& other) const
{
    return device == other.device && inode == other.inode && size == other.size && modifiedSec == other.modifiedSec &&
           modifiedNsec == other.modifiedNsec;
}

CPrivateProfile::FileStamp CPrivateProfile::StampOf(const struct stat& status)
{
    FileStamp stamp;
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.size = status.st_size;
    stamp.modifiedSec = status.st_mtim.tv_sec;
    stamp.modifiedNsec = status.st_mtim.tv_nsec;
    stamp.changedSec = status.st_ctim.tv_sec;
    stamp.changedNsec = status.st_ctim.tv_nsec;
    return stamp;
}

void CPrivateProfile::SetPath(std::string path)
{
    m_path = std::move(path);
    m_cache.reset();
    m_fileSeen = false;
    m_outsideEditNs.reset();
}

std::string CPrivateProfile::ReadString(const std::string& section, const std::string& key,
                                        const std::string& defaultValue)
{
    if (Load() != FileState::Loaded)
        return EffectiveDefault(defaultValue);
    const std::optional<std::string> value = m_cache->Find(section, key);
    if (!value)
        return EffectiveDefault(defaultValue);
    return CutToUtf16Units(*value, kMaxValueUnits);
}

bool CPrivateProfile::WriteString(const std::string& section, const std::string& key, const std::string& value)
{
    if (!CIniFile::CanStore(section, key, value))
        return false;
    switch (Load())
    {
    case FileState::Loaded:
        break;
    case FileState::Missing:
        // A file the store creates is UTF-16LE, so Korean values survive
        // whatever machine reads it.
        m_cache.emplace(TextEncoding::Utf16Le);
        break;
    case FileState::Unreadable:
        return false;
    }
    // Someone may still be writing the file: the value goes back later, at a
    // read after the file has settled.
    if (EditMayGoOn())
        return false;
    if (!m_cache->Set(section, key, value))
        return true; // the file already says exactly this: no need to touch it
    if (!Store())
    {
        m_cache.reset(); // memory now differs from the file; read it again next time
        return false;
    }
    return true;
}

std::string CPrivateProfile::SaveProblemAtStart()
{
    m_saveProblem = SettingsSaveProblem(m_path);
    return m_saveProblem;
}

void CPrivateProfile::NoteSaveProblem(const std::string& problem)
{
    if (problem == m_saveProblem)
        return;
    m_saveProblem = problem;
    if (m_saveProblemHook)
        m_saveProblemHook(problem);
}

CPrivateProfile::FileState CPrivateProfile::Unreadable(std::string reason)
{
    m_readProblem = std::move(reason);
    return FileState::Unreadable;
}

std::string CPrivateProfile::ReadProblem()
{
    return Load() == FileState::Unreadable ? m_readProblem : std::string();
}

bool CPrivateProfile::EditMayGoOn() const
{
    if (!m_outsideEditNs)
        return false;
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t age = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec - *m_outsideEditNs;
    // A time stamp a little ahead of this clock (another machine's) counts as recent too.
    return age < kEditSettleNs && age > -kEditSettleNs;
}

std::string CPrivateProfile::ReadWriteString(const std::string& section, const std::string& key,
                                             const std::string& defaultValue)
{
    const std::string value = ReadString(section, key, defaultValue);
    WriteString(section, key, value);
    return value;
}

int CPrivateProfile::ReadInt(const std::string& section, const std::string& key, int defaultValue)
{
    if (Load() != FileState::Loaded)
        return defaultValue;
    const std::optional<std::string> value = m_cache->Find(section, key);
    if (!value || value->empty())
        return defaultValue;
    return ParseProfileInt(*value);
}

bool CPrivateProfile::WriteInt(const std::string& section, const std::string& key, int value)
{
    return WriteString(section, key, std::to_string(value));
}

int CPrivateProfile::ReadWriteInt(const std::string& section, const std::string& key, int defaultValue)
{
    const int value = ReadInt(section, key, defaultValue);
    WriteInt(section, key, value);
    return value;
}

CPrivateProfile::FileState CPrivateProfile::Load()
{
    if (m_path.empty())
        return Unreadable("no settings file is set");
    struct stat status;
    if (::stat(m_path.c_str(), &status) != 0)
    {
        m_cache.reset();
        return errno == ENOENT ? FileState::Missing : Unreadable(std::strerror(errno));
    }
    const FileStamp stamp = StampOf(status);
    if (m_cache && stamp == m_cacheStamp)
        return FileState::Loaded;
    if (m_cache && m_stampIsOurWrite && stamp.SameContent(m_cacheStamp))
    {
        // Our own file, its change time moved on by the rename that put it in
        // place: the cache holds what it holds.
        m_cacheStamp = stamp;
        m_stampIsOurWrite = false;
        return FileState::Loaded;
    }
    m_stampIsOurWrite = false;

    // A version we did not write, of a file we knew: someone else's edit. The
    // version we had before a failed save, read again, is none.
    const bool outsideEdit = m_fileSeen && !stamp.SameContent(m_cacheStamp);
    m_cache.reset();
    if (!S_ISREG(status.st_mode))
        return Unreadable("it is not a regular file");
    if (status.st_size > kMaxFileSize)
        return Unreadable("it is larger than " + std::to_string(kMaxFileSize >> 20) + " MiB");
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno == ENOENT ? FileState::Missing : Unreadable(std::strerror(errno));
    // The stamp is taken before reading: an edit racing the read changes the
    // file's stamp afterwards, and the next read loads it again.
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))
    {
        ::close(fd);
        return Unreadable("it is not a regular file");
    }
    std::string bytes;
    bool ok = true;
    char buffer[64 * 1024];
    while (ok)
    {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
        {
            ok = count == 0;
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
        if (static_cast<std::int64_t>(bytes.size()) > kMaxFileSize)
            ok = false;
    }
    const int readError = errno;
    ::close(fd);
    if (!ok)
        return Unreadable(static_cast<std::int64_t>(bytes.size()) > kMaxFileSize
                              ? "it grew larger than " + std::to_string(kMaxFileSize >> 20) + " MiB while read"
                              : std::strerror(readError));
    m_readProblem.clear();
    m_cache = CIniFile::Parse(bytes);
    m_cacheStamp = StampOf(opened);
    m_fileSeen = true;
    if (outsideEdit)
        m_outsideEditNs = std::int64_t(opened.st_mtim.tv_sec) * 1'000'000'000 + opened.st_mtim.tv_nsec;
    else
        m_outsideEditNs.reset();
    return FileState::Loaded;
}

bool CPrivateProfile::Store()
{
    // Through a symbolic link the file it points to is replaced (or created,
    // when the link points at no file yet), not the link.
    std::string target;
    if (!FollowLinks(m_path, target))
    {
        NoteSaveProblem(std::string("cannot follow the symbolic link: ") + std::strerror(errno));
        return false;
    }
    struct stat written;
    const std::string problem = ReplaceFile(target, m_cache->Serialize(), written);
    NoteSaveProblem(problem);
    if (!problem.empty())
        return false;
    // The stamp of what was written, not of what the path holds now: an edit
    // that lands right after the rename differs from it (another inode, size
    // or modification time) and is read at the next access instead of being
    // taken for our own write and overwritten. The rename moves the change
    // time on, so that one field is not compared for our own write.
    m_cacheStamp = StampOf(written);
    m_stampIsOurWrite = true;
    m_fileSeen = true;
    m_outsideEditNs.reset();
    if (m_replacedHook)
        m_replacedHook();
    return true;
}
