/*
 * Computes a SHA-256 digest piece by piece through OpenSSL's EVP interface. Any number of add
 * calls feed the context, and one result call ends it. A failure at any step sticks in the
 * context's flag, so callers need only check result.
 */
#include "platform/Sha256.h"

#include <openssl/evp.h>

namespace platform {

struct Sha256::Context
{
    struct Free
    {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx { EVP_MD_CTX_new() };
    bool failed = false;
};

Sha256::Sha256()
    : m_context(std::make_unique<Context>())
{
    // Only an allocation can fail here; the result then says so.
    m_context->failed
        = !m_context->ctx || EVP_DigestInit_ex(m_context->ctx.get(), EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::add(const void* data, std::size_t len)
{
    // An empty piece is skipped before OpenSSL sees its pointer.
    if (!m_context->failed && len > 0 && EVP_DigestUpdate(m_context->ctx.get(), data, len) != 1)
        m_context->failed = true;
}

std::optional<Sha256::Digest> Sha256::result()
{
    Digest digest {};
    unsigned int len = 0;
    if (m_context->failed || EVP_DigestFinal_ex(m_context->ctx.get(), digest.data(), &len) != 1
        || len != digest.size())
        return std::nullopt;
    // A finalized context cannot take more data, so later add calls do nothing and a second result
    // gives nullopt.
    m_context->failed = true; // spent
    return digest;
}

} // namespace platform
