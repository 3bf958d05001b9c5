/*
 * Generates a certificate authority and a server certificate signed by it, and returns both
 * certificates and the server's private key as PEM text. The authority is completed first, because
 * the server certificate takes its issuer name and authority key identifier from it and is signed
 * with its key. OpenSSL objects sit in owning pointers, so they are freed when require throws. The
 * authority's private key is not part of the result.
 */
#include "tests/testsupport/TestCertificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace korvel::test {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Turns a failed OpenSSL result into an exception, so generate does not return a half-made set.
void require(bool ok, const char* what)
{
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

Key newKey()
{
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    require(key != nullptr, "key generation");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are supplied because values such as "hash" and "keyid:always" are worked
    // out from these certificates.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    require(extension != nullptr, "extension");
    // X509_add_ext stores a copy, with -1 meaning at the end, so the local extension still has to
    // be freed.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

Cert newCertificate(EVP_PKEY* key, const std::string& commonName, std::chrono::hours from, std::chrono::hours until)
{
    // Shared by all calls in the process, so each certificate gets its own serial number: 1000,
    // 1001 and so on. Being atomic, it holds across threads too.
    static std::atomic<long> serial{1000};
    Cert cert(X509_new());
    require(cert != nullptr, "certificate");
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Offsets count from now, and negative ones lie in the past: -24 hours becomes -86400 seconds.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), long(std::chrono::seconds(from).count()));
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(std::chrono::seconds(until).count()));
    X509_set_pubkey(cert.get(), key);
    // This name belongs to the certificate; entries are added in place and it must not be freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Korvel Test"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    return cert;
}

std::string pemOf(X509* cert)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    require(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    char* data = nullptr;
    // data points into the BIO's own memory, so the string has to copy it before the BIO is freed
    // on return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, std::size_t(size));
}

std::string pemOf(EVP_PKEY* key)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase are given, so the key is written unencrypted.
    require(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, std::size_t(size));
}

} // namespace

TestCertificates TestCertificates::generate(const Options& options)
{
    const Key caKey = newKey();
    const Cert ca =
        newCertificate(caKey.get(), "Korvel Test CA", std::chrono::hours(-24), std::chrono::hours(24 * 365));
    // Issuer and subject are the same, which makes this a self-issued root.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Needed before the server's authority key identifier is made, which copies this value from
    // the authority.
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // Signing comes last, as the signature has to cover the extensions. X509_sign returns the
    // signature's size, or 0 on failure.
    require(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "CA signature");

    const Key serverKey = newKey();
    // Both times are relative to now, so a negative serverValidUntil gives a certificate that has
    // already expired.
    const Cert server =
        newCertificate(serverKey.get(), options.serverCommonName, options.serverValidFrom, options.serverValidUntil);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    std::string names = "IP:127.0.0.1,IP:::1,DNS:localhost";
    for (const auto& name : options.extraDNSNames)
        names += ",DNS:" + name;
    addExtension(server.get(), ca.get(), NID_subject_alt_name, names.c_str());
    addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    // Signed with the authority's key, not the server's own, which is what links the two
    // certificates.
    require(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "server signature");

    TestCertificates result;
    result.caCertificatePem = pemOf(ca.get());
    result.serverCertificatePem = pemOf(server.get());
    result.serverPrivateKeyPem = pemOf(serverKey.get());
    return result;
}

} // namespace korvel::test
