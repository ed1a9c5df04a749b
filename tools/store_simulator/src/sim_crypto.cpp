/*
 * Computes certificate fingerprints, hashes and checks passwords, and makes random secrets that
 * are easy to read out. Fingerprinting and hashing report failure by throwing through fail,
 * whereas checkPassword turns any standard exception into a plain false. A stored password carries
 * its own iteration count and salt, so checking needs nothing besides that text and the password.
 */
#include "sim_crypto.h"

#include "tlr_contracts/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tlr::sim {

namespace {

// These deleters let unique_ptr release the C handles on every exit, including when fail throws.
// unique_ptr skips the deleter for null, so fclose is not called after a failed open.
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("crypto: ") + what);
}

} // namespace

// Hashes the DER form, so line breaks or text around the PEM block do not affect the result. Only
// the first certificate in the file is read.
std::string certificateFingerprint(const std::string& certPath) {
    std::unique_ptr<FILE, FileClose> f(std::fopen(certPath.c_str(), "r"));
    if (!f) {
        fail("cannot read certificate");
    }
    std::unique_ptr<X509, X509Free> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        fail("malformed certificate");
    }
    // A null pointer makes i2d_X509 allocate the buffer itself, which must then be released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert.get(), &der);
    if (len <= 0) {
        fail("certificate encoding");
    }
    const std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return crypto::toHex(crypto::sha256(bytes));
}

namespace {
// Applies to new hashes only; raising it leaves stored ones valid, as they are checked with their
// own count.
constexpr int kPasswordIterations = 60000;

crypto::Bytes pbkdf2(std::string_view password, const crypto::Bytes& salt, int iterations) {
    crypto::Bytes out(32);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(out.size()),
                          out.data()) != 1) {
        fail("password hash");
    }
    return out;
}

// Turns "0aff" into the bytes 10 and 255. An odd length gives an empty result, and stoi throws on
// a pair that does not start as a number; checkPassword handles both.
crypto::Bytes fromHex(std::string_view hex) {
    crypto::Bytes out;
    if (hex.size() % 2 != 0) {
        return out;
    }
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}
} // namespace

std::string hashPassword(std::string_view password) {
    const crypto::Bytes salt = crypto::randomBytes(16);
    return std::to_string(kPasswordIterations) + "$" + crypto::toHex(salt) + "$" +
           crypto::toHex(pbkdf2(password, salt, kPasswordIterations));
}

bool checkPassword(std::string_view password, std::string_view stored) {
    try {
        const auto a = stored.find('$');
        // If the first search fails, a + 1 wraps to 0 and this one finds nothing either.
        const auto b = stored.find('$', a + 1);
        if (a == std::string_view::npos || b == std::string_view::npos) {
            return false;
        }
        const int iterations = std::stoi(std::string(stored.substr(0, a)));
        const crypto::Bytes salt = fromHex(stored.substr(a + 1, b - a - 1));
        const crypto::Bytes expected = fromHex(stored.substr(b + 1));
        // The size check also protects the comparison below, which reads expected.size() bytes
        // from the 32 in actual.
        if (iterations < 1 || salt.empty() || expected.size() != 32) {
            return false;
        }
        const crypto::Bytes actual = pbkdf2(password, salt, iterations);
        // Takes the same time wherever the first difference lies, unlike an ordinary comparison.
        return CRYPTO_memcmp(actual.data(), expected.data(), expected.size()) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

std::string readableSecret(std::size_t length) {
    // Leaves out 0, 1, I, L and O, which are easily confused; 31 characters remain.
    static constexpr std::string_view alphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
    std::string out;
    while (out.size() < length) {
        for (const std::uint8_t b : crypto::randomBytes(length)) {
            // Rejection sampling keeps every character equally likely.
            if (b < 248 && out.size() < length) {
                // 248 is 8 times 31, so each character matches exactly 8 byte values: 32 gives
                // index 1, '3'. Bytes from 248 up are skipped, and the outer loop draws again if
                // the result is still short.
                out.push_back(alphabet[b % alphabet.size()]);
            }
        }
    }
    return out;
}

} // namespace tlr::sim
