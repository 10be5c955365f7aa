// Discovery inside the simulated PC's network: the local prefix, the sweep
// and probe of a plant, and the main-page check against real web servers.
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/discover/page.h"
#include "internal/discover/prefix.h"
#include "internal/discover/scan.h"
#include "internal/remote/probe.h"
#include "sim/testing/plant.h"

namespace kelva::discover {
namespace {

using ::testing::UnorderedElementsAre;

// The simulated PC has one usable interface, and Self is its own address rather than the network
// address.
TEST(PlantDiscovery, LocalPrefixIsThePlantNetwork) {
  auto prefixes = LocalPrefixes();
  ASSERT_EQ(prefixes.size(), 1u);
  EXPECT_EQ(prefixes[0].CIDR, "10.213.32.0/24");
  EXPECT_EQ(FormatIPv4(prefixes[0].Self), plant::PCAddress());
}

TEST(PlantDiscovery, ListsKELVAControllersAndLockedOnesThatServeTheMainPage) {
  std::mutex mu;
  std::set<std::string> probed;
  std::vector<std::string> listed;
  // Both callbacks lock mu before touching probed or listed.
  Scan(
      {}, LocalPrefixes(),
      [&](const std::string& host) {
        model::Device d = remote::Probe(host, {});
        bool list = d.Status == "kelva";
        // A host that refuses the login or shows a changed host key is listed only if its main
        // page names KELVA; this is what separates locked from dark.
        if (d.Status == "needs_password" || d.Status == "password_rejected" || d.Status == "host_key_changed") {
          list = HasKELVAPage(host);
        }
        std::lock_guard lock(mu);
        probed.insert(host + " " + d.Status);
        // Every plant host must answer the probe, so an unreachable or error status fails the
        // test.
        if (d.Status == "unreachable" || d.Status == "error") ADD_FAILURE() << host << ": " << d.Detail;
        return std::pair{d, list};
      },
      [&](const model::Device& d) {
        std::lock_guard lock(mu);
        listed.push_back(d.Host);
      });
  // Four hosts are probed, including a plain one that is not a controller.
  EXPECT_THAT(probed, UnorderedElementsAre(plant::Address("open") + " kelva", plant::Address("locked") + " needs_password",
                                           plant::Address("dark") + " needs_password",
                                           plant::Address("plain") + " not_kelva"));
  // Only two hosts are listed: open by its probe, and locked by its page.
  EXPECT_THAT(listed, UnorderedElementsAre(plant::Address("open"), plant::Address("locked")));
}

TEST(PlantDiscovery, MainPageCheckNeedsTheKELVAWordMark) {
  EXPECT_TRUE(HasKELVAPage(plant::Address("locked")));
  EXPECT_FALSE(HasKELVAPage(plant::Address("dark")));   // no web server
  EXPECT_FALSE(HasKELVAPage(plant::Address("plain")));  // no KELVA pages
}

}  // namespace
}  // namespace kelva::discover
