#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace korvel::test {

// A certificate authority and a server certificate it issued, made fresh for each test run (P-256 keys).
// The server certificate names 127.0.0.1, ::1 and localhost.
struct TestCertificates {
    struct Options {
        // Validity of the server certificate relative to now; a negative end makes an expired one.
        std::chrono::hours serverValidFrom{-1};
        std::chrono::hours serverValidUntil{24 * 30};
        std::string serverCommonName = "127.0.0.1";
        // Host names the server certificate names besides localhost.
        std::vector<std::string> extraDNSNames;
    };

    std::string caCertificatePem;
    std::string serverCertificatePem;
    std::string serverPrivateKeyPem;

    static TestCertificates generate() { return generate(Options{}); }
    static TestCertificates generate(const Options& options);
};

} // namespace korvel::test
