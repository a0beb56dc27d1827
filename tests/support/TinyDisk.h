#pragma once

#include <string>

#include <sys/mount.h>

#include <QDir>
#include <QString>

// A tmpfs of a few pages, mounted for the test's life (root only).
class CTinyDisk final
{
public:
    explicit CTinyDisk(const QString& path, const char* size = "160k")
        : m_path(path.toStdString())
    {
        QDir().mkpath(path);
        const std::string options = std::string("size=") + size + ",mode=0700";
        m_mounted = ::mount("tmpfs", m_path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~CTinyDisk()
    {
        if (m_mounted)
            ::umount2(m_path.c_str(), MNT_DETACH);
    }
    // Makes the file system read-only; false when that is refused.
    bool MakeReadOnly() { return ::mount(nullptr, m_path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

    CTinyDisk(const CTinyDisk&) = delete;
    CTinyDisk& operator=(const CTinyDisk&) = delete;

    bool Mounted() const { return m_mounted; }

private:
    std::string m_path;
    bool m_mounted = false;
};
