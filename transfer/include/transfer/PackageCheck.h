// The package's files against the SHA-256 digests prnflash.cfg gives for them,
// checked before any byte goes to a printer, so a file cut short by a broken
// download is refused rather than flashed. The check itself is made on the
// package's private copy (PackageCopy.h), which is also what gets sent.
//
// In [Fw<n>], `SHA256` is the digest of FileName. An "MCUFW" entry may also
// give `SHA256_<code>` beside each `FileName_<code>` it holds. A file without a
// digest is not checked. A digest is 64 hexadecimal digits in either case.
#pragma once

#include "config/Config.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <optional>
#include <vector>

enum class PackageFileProblem {
    None,
    Unreadable, // missing, not a regular file, or a read error
    Mismatch, // the contents do not give the digest
    MalformedKey, // the key is not 64 hexadecimal digits
    Changed, // a file without a digest changed while it was copied
};

struct PackageFileCheck
{
    PackageFileProblem problem = PackageFileProblem::None;
    int index = -1; // the [Fw<n>] section of the bad file
    QString path; // the file, as the senders name it
    QString key; // "SHA256" or "SHA256_<code>"
    bool ok() const { return problem == PackageFileProblem::None; }
};

// One file the package names.
struct PackageFileName
{
    QString path; // moduleDir + '/' + name, as the senders name it
    QString name; // as written in prnflash.cfg
    int index = -1; // the [Fw<n>] section that names it
};

// The keys of [Fw<n>] that begin with `prefix` (any case) when the entry's
// Content is "MCUFW", in key order (as the profile gives them, lower case),
// so every run walks them alike; none for any other entry.
std::vector<QString> CodedKeys(const ConfigSource& src, int n, const QString& prefix);

// Every file the package names, in order: each [Fw<n>]'s FileName, then, for
// an "MCUFW" entry, its FileName_<code> files in key order. Empty names are
// left out; nothing is checked for existence. A file named twice is listed twice.
std::vector<PackageFileName> PackageFileNames(const ConfigSource& src, const QString& moduleDir, int fwCount);
// The same list, the paths alone.
std::vector<QString> PackageFilePaths(const ConfigSource& src, const QString& moduleDir, int fwCount);

// The SHA-256 of a regular file, read in blocks (never whole); nothing when
// it cannot be opened or read.
std::optional<QByteArray> FileSha256(const QString& path);

// The digest a key's value stands for (32 bytes), or nothing when the value is
// not exactly 64 hexadecimal digits.
std::optional<QByteArray> ParseSha256(const QString& value);

// A computed digest's 32 bytes as the checks compare them; nothing for none.
std::optional<QByteArray> DigestBytes(const std::optional<std::array<unsigned char, 32>>& digest);

// What a failed check says after the file's name, in words.
QString DescribePackageFileProblem(PackageFileProblem problem);

// What every sending tool says, once per file, about a file no digest covers.
QString UncheckedFileNote(const QString& name);
