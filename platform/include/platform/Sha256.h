// SHA-256 through OpenSSL's libcrypto, which uses the processor's SHA
// instructions where there are any: a package is hashed at the speed it is
// copied, not at a tenth of it.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

namespace platform {

class Sha256
{
public:
    using Digest = std::array<unsigned char, 32>;

    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const void* data, std::size_t len);
    // The digest of everything added, or nothing when the library failed (no
    // memory); the object is spent afterwards.
    std::optional<Digest> result();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

} // namespace platform
