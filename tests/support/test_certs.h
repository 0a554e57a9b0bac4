// Throw-away certificates for TLS tests and local runs: a certificate
// authority and the server and client certificates it signs, as PEM files
// (EC P-256 keys, quick to make).
//
//   TestCa ca(dir);
//   CertFiles server = ca.Issue("server");                                   // 127.0.0.1, localhost
//   CertFiles client = ca.Issue("client", {.names = {"agent"}, .client = true});
//   CertFiles expired = ca.Issue("old", {.notBefore = -48h, .notAfter = -24h});
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace agent::testing_ {

struct CertOptions {
  // subjectAltName entries: IP literals as IP addresses, the rest as DNS names.
  // The first one is also the subject's common name.
  std::vector<std::string> names = {"127.0.0.1", "localhost"};
  // Validity, relative to now.
  std::chrono::seconds notBefore{-3600};
  std::chrono::seconds notAfter{86400};
  // extendedKeyUsage clientAuth instead of serverAuth.
  bool client = false;
};

struct CertFiles {
  std::string cert, key;  // paths
};

// A new certificate authority whose certificate and key are written to `dir`
// (created when missing) as ca.pem and ca.key. Private keys are written 0600.
// Every failure throws std::runtime_error.
class TestCa {
 public:
  explicit TestCa(const std::string& dir, const std::string& commonName = "agent test CA");

  std::string caFile() const { return dir_ + "/ca.pem"; }

  // Issues a certificate signed by this authority, written as <dir>/<name>.pem
  // and <dir>/<name>.key. The authority is read back from its files, so the
  // object is no more than its directory.
  CertFiles Issue(const std::string& name, const CertOptions& options = {}) const;

 private:
  std::string dir_;
};

}  // namespace agent::testing_
