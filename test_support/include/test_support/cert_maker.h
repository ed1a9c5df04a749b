#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tlr::test {

// A certificate and its private key, made on the fly so that no key is ever committed.
struct TestCertificate {
    std::string certificatePem;
    std::string privateKeyPem;
    std::string der; // the certificate's DER bytes
    std::string pin; // lower-case hex SHA-256 of the DER bytes, the form a register pins
};

struct CertificateOptions {
    std::string commonName = "Tellaro test server";
    std::vector<std::string> ipAddresses{"127.0.0.1"};
    std::vector<std::string> dnsNames{"localhost"};
    std::chrono::system_clock::time_point notBefore = std::chrono::system_clock::now() - std::chrono::hours(24);
    std::chrono::system_clock::time_point notAfter = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
    bool certificateAuthority = false;
};

// Makes a certificate with a fresh P-256 key, self-signed unless an issuer is given. Throws
// std::runtime_error when OpenSSL fails.
TestCertificate makeCertificate(const CertificateOptions& options = {}, const TestCertificate* issuer = nullptr);

// Writes the PEM texts to two files (for a server that loads them by path). Throws on failure.
void saveCertificate(const TestCertificate& certificate, const std::string& certificatePath,
                     const std::string& privateKeyPath);

// The certificates the server-facing tests need, all made at once.
struct CertificateSet {
    TestCertificate valid;       // valid now, for 127.0.0.1
    TestCertificate other;       // valid too, another key: what a swapped server would present
    TestCertificate expired;     // ended yesterday
    TestCertificate notYetValid; // starts tomorrow
    TestCertificate authority;   // a CA
    TestCertificate caSigned;    // valid, signed by that CA, names 127.0.0.1

    static CertificateSet make();
};

} // namespace tlr::test
