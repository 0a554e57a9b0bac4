/*
 * Exercises digest, name check, download and the combined checkScript against a local file server
 * that counts requests. The count shows whether a file was fetched or the copy in the plugin
 * directory was accepted. Each test gets a new temporary root with the plugin directory inside,
 * which leaves room beside it to detect writes that escape. Errors are compared as text, where
 * "<no error>" stands for success.
 */
#include "plugins/script.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/file.h"
#include "plugins/file_server.h"
#include "support/error_text.h"
#include "support/log_capture.h"
#include "support/loopback_port.h"

namespace agent::plugins {
namespace {

namespace fs = std::filesystem;
using testing_::ErrorText;

// Two scripts with different digests: tests list one and serve or store the other to force a
// mismatch.
constexpr char kScript[] = "#!/bin/sh\necho '[]'\n";
constexpr char kOtherScript[] = "#!/bin/sh\necho '[{\"Value\":1}]'\n";

TEST(Md5Test, KnownDigests) {
  // Fixed digests from outside this code are needed here, because the other tests compute their
  // expected values with Md5Hex itself.
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
}

TEST(ScriptNameTest, OnlyPlainFileNamesAreSafe) {
  // Dots are refused only when they are the whole name: "..a" is an ordinary file, ".." is the
  // parent directory. A "/" at any position is refused, even at the end.
  for (const char* name : {"a.sh", "..a", "a..", ".hidden", "a b"}) EXPECT_TRUE(IsSafeScriptName(name)) << name;
  for (const char* name : {"", ".", "..", "../a.sh", "a/b", "/etc/passwd", "dir/"}) {
    EXPECT_FALSE(IsSafeScriptName(name)) << name;
  }
  // The separator is added only when the directory lacks one.
  EXPECT_EQ(ScriptPath("/p/", "a.sh"), "/p/a.sh");
  EXPECT_EQ(ScriptPath("/p", "a.sh"), "/p/a.sh");
}

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "script_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ + "/plugin";  // no trailing "/": files still go inside it
    fs::create_directory(dir_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }

  void Write(const std::string& path, const std::string& content, mode_t mode = 0644) const {
    // The temporary stream is closed at the end of this statement, so the content is complete
    // before the mode is set. chmod sets the exact mode, which the process mask would cut at
    // creation.
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
  }
  // The placeholder lets a comparison fail with a readable text when the file is missing.
  std::string Read(const std::string& path) const { return common::file::ToString(path).value_or("<missing>"); }
  static mode_t Mode(const std::string& path) {
    // The structure starts zeroed, so a path that does not exist gives mode 0. lstat reports a
    // symbolic link itself, not its target.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  testing_::LogCapture log_;
  testing_::FileServer server_;
  std::string root_;
  std::string dir_;
};

TEST_F(ScriptTest, MissingFileIsDownloadedCheckedAndMadeExecutable) {
  server_.Put("a.sh", kScript);
  ASSERT_EQ(ErrorText(checkScript(server_.base(), dir_, "a.sh", Md5Hex(kScript))), "<no error>");
  EXPECT_EQ(Read(PathOf("a.sh")), kScript);
  EXPECT_EQ(Mode(PathOf("a.sh")), 0755);
  EXPECT_EQ(server_.Requests("a.sh"), 1);
  const std::string log = log_.Text();
  EXPECT_NE(log.find("[INFO][plugins][checkScript] script " + PathOf("a.sh") +
                     " not exists,download it success, downloadDomainName: " + server_.base()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO][plugins][downloadScript] download script a.sh from " + server_.base()), std::string::npos);
}

TEST_F(ScriptTest, MatchingFileIsKeptAndMadeExecutableWithoutDownload) {
  // The content matches and only the mode is wrong. The server has no such file, so an attempted
  // download would end in a 404 and an error.
  Write(PathOf("a.sh"), kScript, 0600);
  ASSERT_EQ(ErrorText(checkScript(server_.base(), dir_, "a.sh", Md5Hex(kScript))), "<no error>");
  EXPECT_EQ(Mode(PathOf("a.sh")), 0755);
  EXPECT_EQ(server_.Requests("a.sh"), 0);
  EXPECT_NE(log_.Text().find("[plugins][checkScript] script a.sh md5sum: " + Md5Hex(kScript) +
                             ", checksum: " + Md5Hex(kScript) + "\n"),
            std::string::npos);
}

TEST_F(ScriptTest, ChangedFileIsDownloadedAgain) {
  // The stored file is the old version; the listed digest belongs to the one on the server.
  Write(PathOf("a.sh"), kScript);
  server_.Put("a.sh", kOtherScript);
  ASSERT_EQ(ErrorText(checkScript(server_.base(), dir_, "a.sh", Md5Hex(kOtherScript))), "<no error>");
  EXPECT_EQ(Read(PathOf("a.sh")), kOtherScript);
  EXPECT_EQ(Mode(PathOf("a.sh")), 0755);
  EXPECT_EQ(server_.Requests("a.sh"), 1);
  EXPECT_NE(log_.Text().find("[plugins][checkScript] script " + PathOf("a.sh") + " md5sum error,download it success"),
            std::string::npos);
}

TEST_F(ScriptTest, DownloadWithTheWrongDigestIsRefused) {
  server_.Put("a.sh", kOtherScript);
  const std::string expected = Md5Hex(kScript);
  const std::string mismatch = "md5sum of downloaded script a.sh is " + Md5Hex(kOtherScript) + ", expected " + expected;
  // Missing before, and present with another digest before.
  EXPECT_EQ(ErrorText(checkScript(server_.base(), dir_, "a.sh", expected)), mismatch);
  EXPECT_EQ(Mode(PathOf("a.sh")) & 0111, 0) << "never made executable";
  EXPECT_EQ(ErrorText(checkScript(server_.base(), dir_, "a.sh", expected)), mismatch);
  // Both calls went to the server: the mismatching file is never taken as a valid copy.
  EXPECT_EQ(server_.Requests("a.sh"), 2);
  EXPECT_EQ(Mode(PathOf("a.sh")) & 0111, 0);

  // The comparison is exact: a digest in capitals never matches.
  std::string upper = Md5Hex(kOtherScript);
  // The cast avoids passing a negative char to toupper, which is undefined.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(ErrorText(checkScript(server_.base(), dir_, "a.sh", upper)), "<no error>");

  const std::string log = log_.Text();
  // The two messages tell the cases apart: this one is for a file that was missing, the next for
  // one present with another digest.
  EXPECT_NE(
      log.find("[WARN][plugins][checkScript] script " + PathOf("a.sh") + " not exists,download it failed:" + mismatch),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARN][plugins][checkScript] download script a.sh failed: " + mismatch + "\n"), std::string::npos)
      << log;
}

TEST_F(ScriptTest, FailedDownloadsCreateNothing) {
  EXPECT_EQ(ErrorText(checkScript(server_.base(), dir_, "absent.sh", Md5Hex(kScript))),
            "download script failed, StatusCode:404");
  EXPECT_FALSE(fs::exists(PathOf("absent.sh")));

  // Nothing accepts connections on this port, so the request fails before any HTTP status exists.
  testing_::LoopbackPort closed;
  const std::string base = "http://" + closed.address() + "/scripts/";
  auto refused = downloadScript(base, dir_, "a.sh");
  // Only the beginning of the message is compared; the reason after the colon is left open.
  EXPECT_NE(ErrorText(refused).find("Get \"" + base + "a.sh\": "), std::string::npos) << ErrorText(refused);
  EXPECT_FALSE(fs::exists(PathOf("a.sh")));
  const std::string log = log_.Text();
  EXPECT_NE(
      log.find("[WARN][plugins][downloadScript] download script absent.sh from " + server_.base() + "absent.sh failed"),
      std::string::npos);
  EXPECT_NE(log.find("[WARN][plugins][downloadScript] http server:" + base + "a.sh ,error:Get"), std::string::npos);
}

TEST_F(ScriptTest, LoopbackDownloadsNeverGoThroughTheProxy) {
  // Any request sent through this proxy would fail. The no_proxy list names an unrelated host
  // only, so success shows that loopback addresses bypass the proxy without being listed.
  testing_::LoopbackPort proxy;  // refuses connections
  ::setenv("http_proxy", ("http://" + proxy.address()).c_str(), 1);
  ::setenv("no_proxy", "example.invalid", 1);
  server_.Put("a.sh", kScript);
  // The result is kept first, so that the process-wide variables are cleared before it is checked.
  auto downloaded = downloadScript(server_.base(), dir_, "a.sh");
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  EXPECT_EQ(ErrorText(downloaded), "<no error>");
  EXPECT_EQ(server_.Requests("a.sh"), 1);
}

TEST_F(ScriptTest, NothingOutsideThePluginDirectoryIsTouched) {
  // The server would answer this name, so the errors come from the name check, and a count of 0
  // shows that it happens before any request.
  server_.Put("../outside.sh", kScript);
  for (const char* name : {"", ".", "..", "../outside.sh", "sub/a.sh"}) {
    EXPECT_NE(ErrorText(checkScript(server_.base(), dir_, name, Md5Hex(kScript))), "<no error>") << name;
    EXPECT_NE(ErrorText(downloadScript(server_.base(), dir_, name)), "<no error>") << name;
  }
  EXPECT_EQ(server_.Requests("../outside.sh"), 0);
  EXPECT_FALSE(fs::exists(root_ + "/outside.sh"));

  // A symbolic link in the directory is neither followed nor written through.
  const std::string target = root_ + "/target.sh";
  // The target has exactly the listed content: if the link were followed, the digest would match
  // and the mode would change from 0600 to 0755. The server offers the other script, so a download
  // written through the link would show up in the target's content.
  Write(target, kScript, 0600);
  fs::create_symlink(target, PathOf("link.sh"));
  server_.Put("link.sh", kOtherScript);
  EXPECT_NE(ErrorText(checkScript(server_.base(), dir_, "link.sh", Md5Hex(kScript))), "<no error>");
  EXPECT_NE(ErrorText(downloadScript(server_.base(), dir_, "link.sh")), "<no error>");
  EXPECT_EQ(Read(target), kScript);
  EXPECT_EQ(Mode(target), 0600);
}

}  // namespace
}  // namespace agent::plugins
