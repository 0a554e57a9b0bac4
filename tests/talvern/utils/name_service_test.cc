// Filling the name cache from a real ZooKeeper server.
#include <algorithm>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/error_text.h"
#include "support/log_capture.h"
#include "support/zk_server.h"
#include "talvern/utils/nameservice/name_container.h"

namespace agent::nameservice {
namespace {

using testing_::ErrorText;
using testing_::LogCapture;
using testing_::ZkServer;

// Sorted because ZooKeeper promises no order for the children of a node. A failed lookup gives an
// empty list, so it cannot pass for a filled one.
std::vector<uint32_t> Ports(const std::string& shortName) {
  std::vector<uint32_t> ports;
  for (const auto& content : GetAllInstance(shortName).value_or(std::vector<NameNodeContent>{})) {
    ports.push_back(content.port());
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}

// Both fills, with the line each writes for a child that does not decode.
struct Fill {
  std::string name;
  std::function<void(const std::string&, const NameTable&)> run;
  std::string decodeFailure;  // {0}: node path, {1}: error
};

// The two fills word a decode failure differently, so each carries its own pattern and the tests
// can run the same steps on both.
std::vector<Fill> Fills() {
  return {
      {"with watch", InitNameService, "[ERROR]parse name node content error {0} {1}\n"},
      {"without watch", InitListNameService,
       "[ERROR][name_container][FetchZkName] parse name node content error, fullNode={0}, err={1}\n"},
  };
}

TEST(NameService, BadChildrenAreSkippedAndLogged) {
  ZkServer server;
  quorvex3::NameNodeContent noPort;
  noPort.set_ip("127.0.0.1");
  ASSERT_TRUE(server.CreateInstance("/svc/good", "127.0.0.1", 8001));
  // The partial form is needed because the normal one does not accept a message whose required
  // port is unset.
  ASSERT_TRUE(server.Create("/svc/no-port", noPort.SerializePartialAsString()));
  ASSERT_TRUE(server.Create("/svc/garbage", "\xff\xff\xff"));
  ASSERT_TRUE(server.CreateInstance("/svc/good2", "127.0.0.1", 8002));

  for (const auto& fill : Fills()) {
    LogCapture log;
    // The container is shared by the whole process, so each fill gets its own short name;
    // otherwise the second could pass on what the first had stored.
    std::string shortName = "bad children " + fill.name;
    fill.run(server.ConnStr(), {{shortName, "/svc"}});
    EXPECT_EQ(Ports(shortName), (std::vector<uint32_t>{8001, 8002})) << fill.name;
    std::string text = log.Text();
    for (const auto& [node, error] : {std::pair{"/svc/no-port", "proto: required field not set: port"},
                                      std::pair{"/svc/garbage", "proto: cannot parse invalid wire-format data"}}) {
      // The pattern is picked at run time, so fmt cannot check it while compiling and needs the
      // runtime wrapper.
      EXPECT_NE(text.find(fmt::format(fmt::runtime(fill.decodeFailure), node, error)), std::string::npos)
          << fill.name << " " << node << "\n"
          << text;
    }
  }
}

TEST(NameService, ServicePathWithoutChildrenEmptiesTheList) {
  ZkServer server;
  ASSERT_TRUE(server.CreateInstance("/svc/a", "127.0.0.1", 8001));
  for (const auto& fill : Fills()) {
    std::string shortName = "emptied " + fill.name;
    fill.run(server.ConnStr(), {{shortName, "/svc"}});
    // Shows that the list was filled first, so that the later emptiness comes from the deleted
    // child.
    EXPECT_EQ(Ports(shortName), std::vector<uint32_t>{8001});
  }
  ASSERT_TRUE(server.Delete("/svc/a"));
  for (const auto& fill : Fills()) {
    // Must be the same short name as in the first loop, as the point is that an existing list is
    // replaced by an empty one.
    std::string shortName = "emptied " + fill.name;
    fill.run(server.ConnStr(), {{shortName, "/svc"}});
    // This is the error of a known name with an empty list. A name that was never filled would
    // give "shortname to zk node empty".
    EXPECT_EQ(ErrorText(nameContainer().GetName(shortName)), "shortname length to zk node empty") << fill.name;
  }
}

TEST(NameService, FailedFillKeepsTheList) {
  ZkServer server;
  ASSERT_TRUE(server.CreateInstance("/svc/a", "127.0.0.1", 8001));
  InitNameService(server.ConnStr(), {{"kept", "/svc"}});
  // Has to hold before going on, or the check after the failed fill would prove nothing.
  ASSERT_EQ(Ports("kept"), std::vector<uint32_t>{8001});

  LogCapture log;
  // A missing service path is a failure and leaves the old list alone, unlike a path that exists
  // but has no children, which empties it.
  InitListNameService(server.ConnStr(), {{"kept", "/missing"}});
  EXPECT_EQ(Ports("kept"), std::vector<uint32_t>{8001});
  std::string text = log.Text();
  EXPECT_NE(text.find("[ERROR][name_container][FetchZkName] get children /missing instance error=no node\n"),
            std::string::npos);
  EXPECT_NE(text.find(fmt::format(
                "[ERROR][nameservice][updateNames]fetch node name error: no node, zk server: {}, short name: kept\n",
                server.ConnStr())),
            std::string::npos)
      << text;
}

TEST(NameService, EmptyConnectionStringFailsAtOnce) {
  LogCapture log;
  InitNameService("", {{"nozk", "/svc"}});
  // The failed fill must not even create an empty list, so the name is still unknown. This needs a
  // short name that no other test fills.
  EXPECT_EQ(ErrorText(nameContainer().GetName("nozk")), "shortname to zk node empty");
  std::string text = log.Text();
  // The retries are numbered from 1 to 3, and each one logs the reason again.
  for (int retry = 1; retry <= 3; ++retry) {
    EXPECT_NE(text.find(fmt::format("[ERROR][update_names]fetch zkName err,  begin to retry, retry_times:{}, err "
                                    ":connection string is empty\n",
                                    retry)),
              std::string::npos)
        << retry;
  }
  // No connection is attempted.
  EXPECT_NE(text.find("[ERROR]connect zk server failed:connection string is empty\n"), std::string::npos);
  EXPECT_NE(text.find("[ERROR]get zk instance error connection string is empty\n"), std::string::npos);
  // The closing line names the servers, short name and path; nothing follows "zk_servers:" because
  // the connection string is empty.
  EXPECT_NE(text.find("[ERROR][update_names]fetch zkName err,  zk_servers:, short_name:nozk, full_name:/svc, "
                      "err:connection string is empty\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace agent::nameservice
