// The name of the lock that watchers of one schema and one set of caches
// take turns by: the same for the same schema and caches in any order,
// another for anything else, and always within GET_LOCK's 64 characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/watch/watch_lock.h"

namespace {

using dialstow::service::WatchLockName;

TEST(WatchLockName, same_for_the_same_schema_and_caches_only) {
  const std::string base = WatchLockName("pbx", {"10.0.0.1:11211", "10.0.0.2:11211"});
  struct Case {
    const char* name;
    std::string schema;
    std::vector<std::string> servers;
    bool same;
  };
  const std::vector<Case> cases = {
      {"same_order", "pbx", {"10.0.0.1:11211", "10.0.0.2:11211"}, true},
      {"other_order", "pbx", {"10.0.0.2:11211", "10.0.0.1:11211"}, true},
      {"a_server_twice", "pbx", {"10.0.0.2:11211", "10.0.0.1:11211", "10.0.0.1:11211"}, true},
      {"other_schema", "pbx2", {"10.0.0.1:11211", "10.0.0.2:11211"}, false},
      {"one_cache_fewer", "pbx", {"10.0.0.1:11211"}, false},
      {"other_cache", "pbx", {"10.0.0.1:11211", "10.0.0.3:11211"}, false},
      // The parts do not run together: "pbx" + "10..." is not "pbx1" + "0...".
      {"schema_and_server_shifted", "pbx1", {"0.0.0.1:11211", "10.0.0.2:11211"}, false},
      {"servers_joined", "pbx", {"10.0.0.1:1121110.0.0.2:11211"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WatchLockName(c.schema, c.servers) == base, c.same) << c.name;
  }
}

TEST(WatchLockName, fits_get_lock_whatever_the_inputs) {
  const std::vector<std::string> many(40, std::string(300, 'h') + ":11211");
  for (const auto& name : {WatchLockName("", {}), WatchLockName(std::string(64, 's'), many),
                           WatchLockName("pbx", {"cache:11211"})}) {
    EXPECT_LE(name.size(), 64u) << name;
    EXPECT_EQ(name.rfind("dialstow:", 0), 0u) << name;
    EXPECT_EQ(name.find_first_not_of("dialstow:0123456789abcdef"), std::string::npos) << name;
  }
  // Fixed across versions of the program: a fleet upgraded node by node
  // must still meet at one lock.
  // (FNV-1a 64 over "pbxconf\0127.0.0.1:11211\0", worked out by hand.)
  EXPECT_EQ(WatchLockName("pbxconf", {"127.0.0.1:11211"}), "dialstow:081d359b8b2a988a");
}

}  // namespace
