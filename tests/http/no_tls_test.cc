// The statically linked agent's libmicrohttpd without GnuTLS: linked as the
// agent binary is, this program maps no GnuTLS, serves plain HTTP, and a
// daemon asked for TLS fails to start instead of serving without it.
#include <microhttpd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent::http {
namespace {

MHD_Result Answer(void*, MHD_Connection*, const char*, const char*, const char*, const char*, size_t*, void**) {
  return MHD_NO;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(NoTlsTest, PlainDaemonsStartTlsDaemonsFailAndNoGnuTlsIsMapped) {
  MHD_Daemon* plain = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_NO_LISTEN_SOCKET, 0, nullptr, nullptr,
                                       &Answer, nullptr, MHD_OPTION_END);
  ASSERT_NE(plain, nullptr);
  MHD_stop_daemon(plain);

  // A valid key and certificate, with which GnuTLS itself would start the daemon.
  const std::string key = ReadFile(AGENT_FIXTURES "/tls/key.pem");
  const std::string cert = ReadFile(AGENT_FIXTURES "/tls/cert.pem");
  ASSERT_FALSE(key.empty() || cert.empty());
  MHD_Daemon* tls = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_TLS, 0,
                                     nullptr, nullptr, &Answer, nullptr, MHD_OPTION_HTTPS_MEM_KEY, key.c_str(),
                                     MHD_OPTION_HTTPS_MEM_CERT, cert.c_str(), MHD_OPTION_END);
  EXPECT_EQ(tls, nullptr);
  if (tls != nullptr) MHD_stop_daemon(tls);

  EXPECT_THAT(ReadFile("/proc/self/maps"), testing::Not(testing::HasSubstr("libgnutls")));
}

}  // namespace
}  // namespace agent::http
