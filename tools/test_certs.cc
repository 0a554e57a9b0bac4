// test_certs: writes a throw-away certificate authority and the certificates
// of a local TLS run into DIR (created when missing), for scripts/run.sh and
// the benchmarks:
//
//   test_certs DIR
//
//   DIR/ca.pem, ca.key          the authority
//   DIR/server.pem, server.key  serverAuth for 127.0.0.1 and localhost
//   DIR/client.pem, client.key  clientAuth, named "agent"
#include <cstdio>
#include <exception>

#include "support/test_certs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: test_certs DIR\n");
    return 2;
  }
  try {
    agent::testing_::TestCa ca(argv[1]);
    ca.Issue("server");
    ca.Issue("client", {.names = {"agent"}, .client = true});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "test_certs: %s\n", e.what());
    return 1;
  }
  return 0;
}
