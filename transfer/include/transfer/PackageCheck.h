// The package's files against the SHA-256 digests prnflash.cfg gives for them,
// checked before any byte goes to a printer, so a file cut short by a broken
// download is refused rather than flashed.
//
// In [Fw<n>], `SHA256` is the digest of FileName. An "MCUFW" entry may also
// give `SHA256_<code>` beside each `FileName_<code>` it holds. A file without a
// digest is not checked. A digest is 64 hexadecimal digits in either case.
#pragma once

#include "config/Config.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

enum class PackageFileProblem {
    None,
    Unreadable, // missing, not a regular file, or a read error
    Mismatch, // the contents do not give the digest
    MalformedKey, // the key is not 64 hexadecimal digits
};

struct PackageFileCheck
{
    PackageFileProblem problem = PackageFileProblem::None;
    int index = -1; // the [Fw<n>] section of the bad file
    QString path; // the file, as the senders name it
    QString key; // "SHA256" or "SHA256_<code>"
    bool ok() const { return problem == PackageFileProblem::None; }
};

// Checks every digest of [Fw0] to [Fw<fwCount-1>], in section order, and
// returns the first file that fails (ok() when none does, also when fwCount
// is out of range: the senders refuse that themselves).
PackageFileCheck VerifyPackageFiles(const ConfigSource& src, const QString& moduleDir, int fwCount);

// Every file the package names, in order: each [Fw<n>]'s FileName, then, for
// an "MCUFW" entry, its FileName_<code> files in key order. Empty names are
// left out; nothing is checked for existence.
std::vector<QString> PackageFilePaths(const ConfigSource& src, const QString& moduleDir, int fwCount);

// The SHA-256 of a regular file, read in blocks (never whole); nothing when
// it cannot be opened or read.
std::optional<QByteArray> FileSha256(const QString& path);

// The digest a key's value stands for (32 bytes), or nothing when the value is
// not exactly 64 hexadecimal digits.
std::optional<QByteArray> ParseSha256(const QString& value);

// What a failed check says after the file's name, in words.
QString DescribePackageFileProblem(PackageFileProblem problem);
