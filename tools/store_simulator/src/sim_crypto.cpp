#include "sim_crypto.h"

#include "tlr_contracts/crypto.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tlr::sim {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("crypto: ") + what);
}

FILE* openOwnerOnly(const std::string& path) {
    // Created 0600 from the start, so the secret is never readable by others, even briefly.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        fail("cannot create key file");
    }
    ::fchmod(fd, 0600);
    FILE* f = ::fdopen(fd, "w");
    if (f == nullptr) {
        ::close(fd);
        fail("cannot open key file");
    }
    return f;
}

} // namespace

void writeSelfSignedCertificate(const std::string& certPath, const std::string& keyPath,
                                std::chrono::system_clock::time_point notBefore,
                                std::chrono::system_clock::time_point notAfter) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    EVP_PKEY* rawKey = nullptr;
    if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 ||
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(kctx.get(), NID_X9_62_prime256v1) != 1 ||
        EVP_PKEY_keygen(kctx.get(), &rawKey) != 1) {
        fail("certificate key generation");
    }
    Pkey key(rawKey);
    std::unique_ptr<X509, X509Free> cert(X509_new());
    if (!cert) {
        fail("certificate");
    }
    X509_set_version(cert.get(), 2);
    const crypto::Bytes serial = crypto::randomBytes(16);
    BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    BN_clear_bit(bn, 127); // a positive serial number
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    const auto toTime = [](std::chrono::system_clock::time_point t) {
        return static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    };
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), toTime(notBefore));
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), toTime(notAfter));
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Tellaro store simulator"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] :
         {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
          std::pair{NID_basic_constraints, "critical,CA:FALSE"}, std::pair{NID_ext_key_usage, "serverAuth"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        if (ext == nullptr) {
            fail("certificate extension");
        }
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        fail("certificate signature");
    }
    {
        std::unique_ptr<FILE, FileClose> f(openOwnerOnly(keyPath));
        if (PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
            fail("cannot write certificate key");
        }
    }
    std::unique_ptr<FILE, FileClose> f(openOwnerOnly(certPath));
    if (PEM_write_X509(f.get(), cert.get()) != 1) {
        fail("cannot write certificate");
    }
}

std::string certificateFingerprint(const std::string& certPath) {
    std::unique_ptr<FILE, FileClose> f(std::fopen(certPath.c_str(), "r"));
    if (!f) {
        fail("cannot read certificate");
    }
    std::unique_ptr<X509, X509Free> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        fail("malformed certificate");
    }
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
        const auto b = stored.find('$', a + 1);
        if (a == std::string_view::npos || b == std::string_view::npos) {
            return false;
        }
        const int iterations = std::stoi(std::string(stored.substr(0, a)));
        const crypto::Bytes salt = fromHex(stored.substr(a + 1, b - a - 1));
        const crypto::Bytes expected = fromHex(stored.substr(b + 1));
        if (iterations < 1 || salt.empty() || expected.size() != 32) {
            return false;
        }
        const crypto::Bytes actual = pbkdf2(password, salt, iterations);
        return CRYPTO_memcmp(actual.data(), expected.data(), expected.size()) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

std::string readableSecret(std::size_t length) {
    static constexpr std::string_view alphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
    std::string out;
    while (out.size() < length) {
        for (const std::uint8_t b : crypto::randomBytes(length)) {
            // Rejection sampling keeps every character equally likely.
            if (b < 248 && out.size() < length) {
                out.push_back(alphabet[b % alphabet.size()]);
            }
        }
    }
    return out;
}

} // namespace tlr::sim
