// The package as it is sent: every file prnflash.cfg names, read from the
// folder once into a sealed private copy (platform::SealedCopy) and hashed
// while it is copied. The digests are checked on the copy, and every printer
// is sent the copy, so the bytes sent are the bytes checked, whatever happens
// to the folder during a run.
#pragma once

#include "config/Config.h"
#include "transfer/PackageCheck.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <platform/SealedCopy.h>
#include <vector>

class PackageCopy
{
public:
    struct File
    {
        QString path; // as the senders name it
        QString name; // as written in prnflash.cfg
        int index = -1; // the first [Fw<n>] that names it
        std::optional<platform::SealedCopy> copy; // empty: missing, unreadable or not a regular file
        int error = 0; // why there is no copy (errno), when known
        bool digestGiven = false; // a SHA256 key of prnflash.cfg covers it
        QByteArray sha256; // of the copy, when a digest covers it (see sha256())
        bool changed = false; // it changed while it was copied
    };

    // Told after each block copied: the file and the bytes of it copied so far.
    using Progress = std::function<void(const File& file, std::uint64_t copied)>;

    // Copies and checks [Fw0] to [Fw<fwCount-1>]'s files. A file that cannot
    // be read is left out of the copy; that fails the check only when a
    // digest covers it (the sender refuses it when it is chosen for a
    // printer). fwCount out of range gives an empty copy that checks ok: the
    // senders refuse that themselves.
    static PackageCopy make(const ConfigSource& src, const QString& moduleDir, int fwCount,
                            const Progress& progress = {});

    // The first file that fails, in section order: a digest that does not
    // match the copy (the file was damaged, or changed while it was copied),
    // a malformed key, a covered file that cannot be read, then a file without
    // digest that changed while it was copied. ok() when none does.
    const PackageFileCheck& check() const { return m_check; }

    // The copy of `path` (a path as the senders name it), or null when the
    // package holds none: the path is not named, or its file could not be read.
    const platform::SealedCopy* find(const QString& path) const;
    // errno of the failed read of a named file, 0 when none is known.
    int errorOf(const QString& path) const;

    // Each named file once, in the order PackageFileNames gives.
    const std::vector<File>& files() const { return m_files; }
    // PackageFilePaths: every named file, repeats included.
    const std::vector<QString>& paths() const { return m_paths; }
    // Each file no digest covers, once, as a sending tool says it
    // (UncheckedFileNote).
    std::vector<QString> uncheckedNotes() const;

    // The SHA-256 of a file's copy (computed now when no digest covered it);
    // empty when the file has no copy or its copy cannot be read.
    static QByteArray sha256(const File& file);

private:
    const File* fileOf(const QString& path) const;

    std::vector<File> m_files;
    std::vector<QString> m_paths;
    PackageFileCheck m_check;
};
