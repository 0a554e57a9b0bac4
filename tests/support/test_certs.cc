/*
 * Makes throwaway certificates with OpenSSL and leaves them on disk as PEM files. Constructing a
 * TestCa creates a self-signed root and writes its key and certificate to the directory; Issue()
 * reads both back, signs a new leaf with them and writes the leaf's pair beside them. MakeCert
 * builds both kinds, a null issuer meaning self-signed. OpenSSL results pass through Check, which
 * throws with the library's queued errors, while the smart pointers release whatever was already
 * made.
 */
#include "support/test_certs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace agent::testing_ {
namespace {

// The free function is a template argument, so the pointer type alone fixes how its object is
// released and no deleter has to be passed in.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

// Throws with OpenSSL's queued errors after `what`.
[[noreturn]] void Fail(const std::string& what) {
  std::string text = "test certificates: " + what;
  char reason[256];
  // Taking errors until the queue is empty also keeps them out of the text of a later failure.
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    ERR_error_string_n(e, reason, sizeof reason);
    text += std::string(": ") + reason;
  }
  throw std::runtime_error(text);
}

template <typename T>
T* Check(T* made, const std::string& what) {
  if (made == nullptr) Fail(what);
  return made;
}

// For OpenSSL calls that return a status or a length: X509_sign, for one, returns the signature's
// size, so any positive value is success, and both 0 and negative values are failures.
void Check(int rc, const std::string& what) {
  if (rc <= 0) Fail(what);
}

// The file is created with `mode`, and set to it when it already existed.
void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("test certificates: open " + path + ": " + std::strerror(errno));
  std::string error;
  // open() applies the mode only to a file it creates, and then less the umask. Setting it here,
  // before the first byte is written, means a private key never sits in a file with wider
  // permissions.
  if (::fchmod(fd, mode) != 0) error = std::strerror(errno);
  // write() may take only part of the text, so the loop goes on from `done`; an interrupted call
  // is simply repeated.
  for (size_t done = 0; error.empty() && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      error = std::strerror(errno);
    }
  }
  // The descriptor is closed on every path, but a close error is reported only when nothing failed
  // earlier, so the first cause is kept.
  if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
  if (!error.empty()) throw std::runtime_error("test certificates: write " + path + ": " + error);
}

std::string Pem(const std::string& what, const std::function<int(BIO*)>& write) {
  Bio bio(Check(BIO_new(BIO_s_mem()), "BIO_new"));
  Check(write(bio.get()), what);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, which has no terminating null, so the text is copied
  // by size before `bio` is released.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

void WriteCert(const std::string& path, X509* cert) {
  WriteFile(path, Pem("PEM_write_bio_X509", [&](BIO* bio) { return PEM_write_bio_X509(bio, cert); }), 0644);
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  WriteFile(path,
            Pem("PEM_write_bio_PrivateKey",
                [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); }),
            0600);
}

Bio OpenFile(const std::string& path) { return Bio(Check(BIO_new_file(path.c_str(), "r"), "open " + path)); }

Key NewKey() { return Key(Check(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "EC P-256 key")); }

// A certificate for `key` named `commonName`, signed by `issuerKey` as
// `issuer` (itself when null), with the extensions in the order given.
Cert MakeCert(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
              std::chrono::seconds notBefore, std::chrono::seconds notAfter,
              const std::vector<std::pair<int, std::string>>& extensions) {
  Cert cert(Check(X509_new(), "X509_new"));
  Check(X509_set_version(cert.get(), X509_VERSION_3), "X509_set_version");

  // A random positive serial below 2^159 (at most 20 bytes).
  std::unique_ptr<BIGNUM, Deleter<BN_free>> serial(Check(BN_new(), "BN_new"));
  Check(BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "BN_rand");
  Check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())), "serial");

  // Both limits are offsets in seconds from the current time, negative for the past: the root's
  // -30 days arrive here as -2592000.
  Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore.count()), "notBefore");
  Check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter.count()), "notAfter");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0),
        "common name " + commonName);
  Check(X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject), "issuer");
  Check(X509_set_pubkey(cert.get(), key), "X509_set_pubkey");

  X509V3_CTX context;
  // The context gives the extensions their certificates: "hash" is computed from the subject's
  // public key, so that key must be set by now, and "keyid:always" copies the issuer's subject key
  // identifier, which the root therefore has to carry.
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension =
        Check(X509V3_EXT_nconf_nid(nullptr, &context, nid, value.c_str()), std::string(OBJ_nid2sn(nid)) + " " + value);
    // X509_add_ext stores a copy, so the extension is freed here in any case, and before the
    // check, which may throw.
    const int added = X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
    Check(added, "X509_add_ext");
  }
  // The signature covers all the fields above, so signing has to come last.
  Check(X509_sign(cert.get(), issuerKey, EVP_sha256()), "X509_sign");
  return cert;
}

std::string AltNames(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& name : names) {
    unsigned char address[16];
    const bool ip = inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
    list += (list.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + name;
  }
  return list;
}

}  // namespace

TestCa::TestCa(const std::string& dir, const std::string& commonName) : dir_(dir) {
  std::filesystem::create_directories(dir_);
  Key key = NewKey();
  // Valid long before and after any leaf a test asks for, expired ones included.
  Cert cert = MakeCert(commonName, key.get(), nullptr, key.get(), std::chrono::days(-30), std::chrono::days(3650),
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
  WriteKey(dir_ + "/ca.key", key.get());
  WriteCert(caFile(), cert.get());
}

CertFiles TestCa::Issue(const std::string& name, const CertOptions& options) const {
  // The first name also becomes the common name, so front() below needs a non-empty list.
  if (options.names.empty()) throw std::runtime_error("test certificates: " + name + " needs at least one name");
  // The temporary BIO lives until the end of the full expression, long enough for the PEM reader
  // to finish with it.
  Key caKey(Check(PEM_read_bio_PrivateKey(OpenFile(dir_ + "/ca.key").get(), nullptr, nullptr, nullptr), "read ca.key"));
  Cert caCert(Check(PEM_read_bio_X509(OpenFile(caFile()).get(), nullptr, nullptr, nullptr), "read ca.pem"));

  Key key = NewKey();
  Cert cert = MakeCert(options.names.front(), key.get(), caCert.get(), caKey.get(), options.notBefore, options.notAfter,
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature"},
                        {NID_ext_key_usage, options.client ? "clientAuth" : "serverAuth"},
                        {NID_subject_alt_name, AltNames(options.names)},
                        {NID_subject_key_identifier, "hash"},
                        {NID_authority_key_identifier, "keyid:always"}});
  // The name "server" gives server.pem and server.key; issuing under the same name again replaces
  // both files.
  CertFiles files{dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key"};
  WriteKey(files.key, key.get());
  WriteCert(files.cert, cert.get());
  return files;
}

}  // namespace agent::testing_
