#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/IniFile.h"
#include "core/Profile.h"

struct stat;

// The settings store over one INI file in the format of the Windows
// private-profile functions. A file it creates is UTF-16LE with a byte-order
// mark; a file that exists keeps its encoding. Files are replaced whole and
// atomically, never edited in place. The parsed file is kept in memory and
// read again whenever its size, modification time or inode changes, so an
// operator's edit takes effect at the next read. After such an edit nothing is
// written back until the file has been left alone for two seconds: an editor
// that saves in place empties the file before it writes it, and a replacement
// in between would take the editor's write away. Nothing here throws or prints;
// a file that cannot be read gives the defaults, one that cannot be written
// stays as it was.
class CPrivateProfile final : public CProfile
{
public:
    void SetPath(std::string path);
    const std::string& Path() const { return m_path; }

    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& defaultValue) override;
    bool WriteString(const std::string& section, const std::string& key, const std::string& value) override;
    std::string ReadWriteString(const std::string& section, const std::string& key,
                                const std::string& defaultValue) override;
    int ReadInt(const std::string& section, const std::string& key, int defaultValue) override;
    bool WriteInt(const std::string& section, const std::string& key, int value) override;
    int ReadWriteInt(const std::string& section, const std::string& key, int defaultValue) override;

    // Why the file at the path cannot be read as a settings file (every
    // setting then has its default), or "" when it can or does not exist yet.
    std::string ReadProblem();

    // Why the file cannot be saved as things stand at start (see
    // SettingsSaveProblem), or "". It is also the problem the save-problem
    // hook takes as already said.
    std::string SaveProblemAtStart();

    // Called when saving the file fails for another reason than the last
    // failure (a disk that filled up after start), with that reason, and with
    // "" at the first save that succeeds after a failure.
    void SetSaveProblemHook(std::function<void(const std::string&)> hook) { m_saveProblemHook = std::move(hook); }

    // Called right after each replacement of the file; tests land an edit in
    // that moment.
    void SetReplacedHook(std::function<void()> hook) { m_replacedHook = std::move(hook); }

private:
    // What identifies one version of the file on disk.
    struct FileStamp
    {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modifiedSec = 0;
        std::int64_t modifiedNsec = 0;
        std::int64_t changedSec = 0;
        std::int64_t changedNsec = 0;

        bool operator==(const FileStamp& other) const;
        // The same but for the change time.
        bool SameContent(const FileStamp& other) const;
    };
    static FileStamp StampOf(const struct stat& status);

    enum class FileState
    {
        Loaded,     // m_cache holds the file as it is on disk
        Missing,    // no file at the path
        Unreadable, // something is there but cannot be read as a settings file
    };

    FileState Load();
    // Notes why the file cannot be read and says so.
    FileState Unreadable(std::string reason);
    bool Store();
    void NoteSaveProblem(const std::string& problem);
    // True while the file holds someone else's edit made less than two
    // seconds ago: its editor may still be writing it.
    bool EditMayGoOn() const;

    std::string m_path;
    std::string m_readProblem; // why the last Load found the file unreadable
    std::optional<CIniFile> m_cache;
    FileStamp m_cacheStamp;
    bool m_stampIsOurWrite = false; // m_cacheStamp was taken from our own replacement
    bool m_fileSeen = false;        // a version of the file was read or written before
    // The modification time, in nanoseconds of the real-time clock, of the
    // last version loaded that someone else made; unset when we wrote last.
    std::optional<std::int64_t> m_outsideEditNs;
    std::string m_saveProblem; // why the last save failed, or "" when it did not
    std::function<void(const std::string&)> m_saveProblemHook;
    std::function<void()> m_replacedHook;
};
