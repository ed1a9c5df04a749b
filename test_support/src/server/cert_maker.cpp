/*
 * Makes throwaway TLS certificates with OpenSSL, self-signed or signed by another one made here,
 * and hands them out as PEM, DER and a SHA-256 pin. makeCertificate() works in a fixed order: key,
 * serial, dates, names, extensions and last the signature that covers them. Failed OpenSSL calls
 * become exceptions through check(), and Owned frees what was built so far. CertificateSet::make()
 * builds a set of good and bad cases, and saveCertificate() writes a certificate and its key to
 * disk.
 */
#include "test_support/cert_maker.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace tlr::test {

namespace {

// One deleter with an overload per OpenSSL type, so that Owned picks the matching free function at
// compile time.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T> using Owned = std::unique_ptr<T, Free>;

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("certificate maker: ") + what);
}

void check(bool ok, const char* what) {
    if (!ok) {
        fail(what);
    }
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no closing zero byte, so the text is
    // copied by length while the BIO lives.
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

Owned<EVP_PKEY> readKey(const std::string& pem) {
    // The BIO reads pem in place without copying it, so pem must outlive it.
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    check(bio != nullptr, "BIO_new_mem_buf");
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "PEM_read_bio_PrivateKey");
    return key;
}

Owned<X509> readCertificate(const std::string& pem) {
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    check(bio != nullptr, "BIO_new_mem_buf");
    Owned<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(cert != nullptr, "PEM_read_bio_X509");
    return cert;
}

// The context gives the text form access to both certificates: a subject key identifier is hashed
// from cert's public key, an authority one is copied from issuer. X509_add_ext stores a copy, so
// ext is still ours to free.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

// High half first: 0xA7 becomes a7.
std::string hex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

} // namespace

TestCertificate makeCertificate(const CertificateOptions& options, const TestCertificate* issuer) {
    Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "EVP_PKEY_Q_keygen");

    Owned<X509> cert(X509_new());
    check(cert != nullptr, "X509_new");
    // Versions count from zero, so 2 means X.509 v3, the one that may carry extensions.
    check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");

    // Sixteen random bytes keep the serials of one issuer apart. ASN.1 integers are signed, so a
    // first byte of 0xF3 is cut to 0x73 below.
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
    serial[0] &= 0x7F; // a positive serial number
    Owned<BIGNUM> serialNumber(BN_bin2bn(serial, sizeof serial, nullptr));
    check(serialNumber != nullptr && BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(cert.get())),
          "serial number");

    const auto seconds = [](std::chrono::system_clock::time_point t) {
        return static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    };
    check(ASN1_TIME_set(X509_getm_notBefore(cert.get()), seconds(options.notBefore)) != nullptr, "notBefore");
    check(ASN1_TIME_set(X509_getm_notAfter(cert.get()), seconds(options.notAfter)) != nullptr, "notAfter");

    // This points into the certificate, so the entry below is written in place; it must be there
    // before a self-signed certificate copies the name as its issuer.
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(options.commonName.c_str()), -1, -1,
                                     0) == 1,
          "subject name");
    check(X509_set_pubkey(cert.get(), key.get()) == 1, "X509_set_pubkey");

    Owned<X509> issuerCert;
    Owned<EVP_PKEY> issuerKey;
    if (issuer != nullptr) {
        issuerCert = readCertificate(issuer->certificatePem);
        issuerKey = readKey(issuer->privateKeyPem);
        check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert.get())) == 1, "issuer name");
    } else {
        check(X509_set_issuer_name(cert.get(), name) == 1, "issuer name");
    }
    X509* signer = issuerCert ? issuerCert.get() : cert.get();

    if (options.certificateAuthority) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    // The hash needs the public key to be set already. The authority identifier copies this value
    // from the issuer, and keyid:always fails if the issuer has none.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuerCert) {
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    std::string altNames;
    for (const auto& ip : options.ipAddresses) {
        altNames += (altNames.empty() ? "IP:" : ",IP:") + ip;
    }
    for (const auto& dns : options.dnsNames) {
        altNames += (altNames.empty() ? "DNS:" : ",DNS:") + dns;
    }
    if (!altNames.empty()) {
        addExtension(cert.get(), signer, NID_subject_alt_name, altNames);
    }

    // Comes last, since a later change to the signed fields would make the signature invalid.
    // X509_sign returns the signature's length, hence the test for more than 0.
    check(X509_sign(cert.get(), issuerKey ? issuerKey.get() : key.get(), EVP_sha256()) > 0, "X509_sign");

    TestCertificate out;
    Owned<BIO> certBio(BIO_new(BIO_s_mem()));
    check(certBio && PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "PEM_write_bio_X509");
    out.certificatePem = bioText(certBio.get());
    Owned<BIO> keyBio(BIO_new(BIO_s_mem()));
    check(keyBio && PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
    out.privateKeyPem = bioText(keyBio.get());

    // A null pointer makes i2d_X509 allocate the buffer itself, to be released with OPENSSL_free.
    unsigned char* der = nullptr;
    const int derLength = i2d_X509(cert.get(), &der);
    check(derLength > 0, "i2d_X509");
    out.der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(derLength));
    OPENSSL_free(der);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // The pin is the digest of the whole certificate, not of its key alone: 32 bytes written as 64
    // lower-case hex digits.
    check(EVP_Digest(out.der.data(), out.der.size(), digest, &digestLength, EVP_sha256(), nullptr) == 1, "EVP_Digest");
    out.pin = hex(digest, digestLength);
    return out;
}

void saveCertificate(const TestCertificate& certificate, const std::string& certificatePath,
                     const std::string& privateKeyPath) {
    const auto write = [](const std::string& path, const std::string& text) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << text;
        // Closed before the test, because text still buffered may fail only when it is flushed.
        file.close();
        if (!file) {
            throw std::runtime_error("certificate maker: cannot write " + path);
        }
    };
    write(certificatePath, certificate.certificatePem);
    write(privateKeyPath, certificate.privateKeyPem);
}

CertificateSet CertificateSet::make() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    CertificateSet set;
    set.valid = makeCertificate();
    set.other = makeCertificate({.commonName = "Another server"});
    // This window ends, and the next one begins, a full day away from now, so small clock
    // differences do not change the outcome.
    set.expired = makeCertificate({.notBefore = now - hours(24 * 30), .notAfter = now - hours(24)});
    set.notYetValid = makeCertificate({.notBefore = now + hours(24), .notAfter = now + hours(24 * 30)});
    set.authority = makeCertificate(
        {.commonName = "Tellaro test authority", .ipAddresses = {}, .dnsNames = {}, .certificateAuthority = true});
    // The authority must exist by now: its private key signs this one.
    set.caSigned = makeCertificate({.commonName = "127.0.0.1"}, &set.authority);
    return set;
}

} // namespace tlr::test
