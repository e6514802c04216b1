// Test data shared by the package tests: file contents that differ by seed,
// and their digests computed apart from the code under test.
#pragma once

#include <QCryptographicHash>
#include <QString>
#include <cstddef>
#include <filesystem>
#include <string>

namespace packagetest {

inline QString q(const std::filesystem::path& p)
{
    return QString::fromStdString(p.string());
}

inline std::string bytes(std::size_t size, unsigned seed)
{
    std::string s(size, '\0');
    unsigned x = seed * 2654435761U + 1;
    for (char& c : s) {
        x = x * 1103515245U + 12345U;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// Qt's SHA-256, not the one the package checks use: an independent reference.
inline std::string hexOf(const std::string& data)
{
    return QCryptographicHash::hash(QByteArrayView(data.data(), static_cast<qsizetype>(data.size())),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

} // namespace packagetest
