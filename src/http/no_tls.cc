// GnuTLS as the agent binary sees it: absent. libmicrohttpd's archive calls
// GnuTLS for HTTPS, which the listeners never ask for (no MHD_USE_TLS); these
// stand-ins let the agent binary link that archive without mapping GnuTLS and
// the half-dozen libraries under it. Only programs linked as the agent binary
// is (agent_link_static, cmake/StaticAgent.cmake) take them; every other
// program links the real library.
//
// The library constructor's gnutls_global_init succeeds with nothing to do.
// Everything that would set up TLS fails with GNUTLS_E_UNIMPLEMENTED_FEATURE,
// so a daemon started with TLS would fail to start rather than run without it;
// the rest, reachable only through a TLS session, does nothing.
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <cstdlib>

namespace {
constexpr int kNoTls = GNUTLS_E_UNIMPLEMENTED_FEATURE;
}  // namespace

extern "C" {

// The allocator GnuTLS exports, which libmicrohttpd's PSK code calls.
gnutls_alloc_function gnutls_malloc = std::malloc;

// The parameters carry the names that gnutls.h gives them.
int gnutls_global_init() { return 0; }
void gnutls_global_deinit() {}
const char* gnutls_strerror(int) { return "TLS is not built into this program"; }

int gnutls_priority_init(gnutls_priority_t* priority_cache, const char*, const char** err_pos) {
  *priority_cache = nullptr;
  if (err_pos != nullptr) *err_pos = nullptr;
  return kNoTls;
}
void gnutls_priority_deinit(gnutls_priority_t) {}
int gnutls_certificate_allocate_credentials(gnutls_certificate_credentials_t* res) {
  *res = nullptr;
  return kNoTls;
}
void gnutls_certificate_free_credentials(gnutls_certificate_credentials_t) {}
int gnutls_psk_allocate_server_credentials(gnutls_psk_server_credentials_t* sc) {
  *sc = nullptr;
  return kNoTls;
}
void gnutls_psk_free_server_credentials(gnutls_psk_server_credentials_t) {}
int gnutls_dh_params_init(gnutls_dh_params_t* params) {
  *params = nullptr;
  return kNoTls;
}
void gnutls_dh_params_deinit(gnutls_dh_params_t) {}
int gnutls_init(gnutls_session_t* session, unsigned) {
  *session = nullptr;
  return kNoTls;
}
void gnutls_deinit(gnutls_session_t) {}

int gnutls_certificate_set_x509_key_mem(gnutls_certificate_credentials_t, const gnutls_datum_t*, const gnutls_datum_t*,
                                        gnutls_x509_crt_fmt_t) {
  return kNoTls;
}
int gnutls_certificate_set_x509_key_mem2(gnutls_certificate_credentials_t, const gnutls_datum_t*, const gnutls_datum_t*,
                                         gnutls_x509_crt_fmt_t, const char*, unsigned) {
  return kNoTls;
}
int gnutls_certificate_set_x509_trust_mem(gnutls_certificate_credentials_t, const gnutls_datum_t*,
                                          gnutls_x509_crt_fmt_t) {
  return kNoTls;
}
int gnutls_dh_params_import_pkcs3(gnutls_dh_params_t, const gnutls_datum_t*, gnutls_x509_crt_fmt_t) { return kNoTls; }
void gnutls_certificate_set_dh_params(gnutls_certificate_credentials_t, gnutls_dh_params_t) {}
void gnutls_certificate_set_retrieve_function2(gnutls_certificate_credentials_t,
                                               gnutls_certificate_retrieve_function2*) {}
void gnutls_certificate_set_retrieve_function3(gnutls_certificate_credentials_t,
                                               gnutls_certificate_retrieve_function3*) {}
void gnutls_psk_set_server_credentials_function(gnutls_psk_server_credentials_t,
                                                gnutls_psk_server_credentials_function*) {}

int gnutls_priority_set(gnutls_session_t, gnutls_priority_t) { return kNoTls; }
int gnutls_credentials_set(gnutls_session_t, gnutls_credentials_type_t, void*) { return kNoTls; }
int gnutls_alpn_set_protocols(gnutls_session_t, const gnutls_datum_t*, unsigned, unsigned) { return kNoTls; }
void gnutls_certificate_server_set_request(gnutls_session_t, gnutls_certificate_request_t) {}
void gnutls_transport_set_int2(gnutls_session_t, int, int) {}
void gnutls_session_set_ptr(gnutls_session_t, void*) {}
void* gnutls_session_get_ptr(gnutls_session_t) { return nullptr; }
int gnutls_handshake(gnutls_session_t) { return kNoTls; }
int gnutls_bye(gnutls_session_t, gnutls_close_request_t) { return kNoTls; }
ssize_t gnutls_record_send(gnutls_session_t, const void*, size_t) { return kNoTls; }
ssize_t gnutls_record_recv(gnutls_session_t, void*, size_t) { return kNoTls; }
size_t gnutls_record_check_pending(gnutls_session_t) { return 0; }
int gnutls_record_get_direction(gnutls_session_t) { return 0; }
gnutls_cipher_algorithm_t gnutls_cipher_get(gnutls_session_t) { return GNUTLS_CIPHER_UNKNOWN; }
gnutls_protocol_t gnutls_protocol_get_version(gnutls_session_t) { return GNUTLS_VERSION_UNKNOWN; }

}  // extern "C"
