/*
 * Checks the simulated IP helper against a network model kept in a file under each test's
 * temporary directory. A test changes the model through SimulatedNetwork and reads it through a
 * helper opened on the same directory, or the other way round, so both must agree and neither may
 * rely on an old copy. Failed look-ups return errors that carry a system code, while a buffer that
 * is too small is a successful call with an overflow status. The notification test also uses a
 * second process, which has to be forked before any helper starts a notification thread.
 */
#include "service/platform/ip_helper.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "service/platform/system_error.hpp"
#include "service/platform/tests/test_dir.hpp"

namespace qm::platform {
namespace {

NetworkAdapter tunnel() {
  return NetworkAdapter{"{6B29FC40-CA47-1067-B31D-00DD010662DA}",
                        "quellmark0",
                        "Quellmark Tunnel",
                        12,
                        0x0006000000001234ull,
                        true,
                        {"10.0.0.2/24"}};
}

TEST(SimulatedIpHelper, ListsLooksUpAndReadsRowsFromOneSharedModel) {
  testing::TempDir dir;
  SimulatedNetwork net(dir.path());
  ASSERT_TRUE(net.putAdapter(tunnel()));
  ASSERT_TRUE(net.putAdapter(NetworkAdapter{
      "{11111111-2222-3333-4444-555555555555}", "Ethernet", "Wired", 3, 0x1111, false, {}}));
  auto helper = makeSimulatedIpHelper(dir.path());

  // 16 bytes cannot hold two adapters. The call still yields a value: the overflow is in status,
  // and requiredSize says how much to offer next.
  auto small = helper->GetAdaptersAddresses(kAfUnspec, 0x10E, 16);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, winerr::kBufferOverflow);
  ASSERT_GT(small->requiredSize, 16u);
  // Exactly the reported size must be enough, as a caller retries with that number and nothing
  // added.
  auto fits = helper->GetAdaptersAddresses(kAfUnspec, 0x10E, small->requiredSize);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 0u);
  ASSERT_EQ(fits->adapters.size(), 2u);
  // Index 12 stands before index 3 here, so the list is not sorted by index.
  EXPECT_EQ(fits->adapters[0], tunnel());
  EXPECT_FALSE(fits->adapters[1].up);

  auto index = helper->InterfaceIndexByName("quellmark0");
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, 12u);
  // Differs from the stored name only in the case of its first letter.
  auto missing = helper->InterfaceIndexByName("Quellmark0");
  ASSERT_FALSE(missing) << "the name look-up is exact";
  EXPECT_EQ(systemErrorCode(missing.error()), winerr::kNotFound);

  auto row = helper->GetIfEntry2Ex(12);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->luid, 0x0006000000001234ull);
  // An unused index gives kFileNotFound, while an unknown name above gives kNotFound. Callers that
  // test for a code must keep the two apart.
  auto noRow = helper->GetIfEntry2Ex(99);
  ASSERT_FALSE(noRow);
  EXPECT_EQ(systemErrorCode(noRow.error()), winerr::kFileNotFound);

  // The helper was made before this removal, so the next listing passes only if it reads the model
  // again.
  ASSERT_TRUE(net.removeAdapter(12));
  auto after = helper->GetAdaptersAddresses(kAfUnspec, 0x10E, 1 << 20);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->adapters.size(), 1u);
  EXPECT_EQ(after->adapters[0].friendlyName, "Ethernet");
}

TEST(SimulatedIpHelper, OverflowsOnDemandWithGrowingSizesThenAnswers) {
  testing::TempDir dir;
  SimulatedNetwork net(dir.path());
  ASSERT_TRUE(net.putAdapter(tunnel()));
  // The next two listings report an overflow whatever size they are offered.
  ASSERT_TRUE(net.forceBufferOverflows(2));
  auto helper = makeSimulatedIpHelper(dir.path());
  std::uint32_t size = 15360;
  // Each round offers the size the last one asked for, and the answer must ask for more again. A
  // caller that retries only once would therefore still fail here.
  for (int i = 0; i < 2; ++i) {
    auto a = helper->GetAdaptersAddresses(kAfUnspec, 0x10E, size);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, winerr::kBufferOverflow) << "call " << i;
    EXPECT_GT(a->requiredSize, size);
    size = a->requiredSize;
  }
  // Both forced overflows are used up, so the third call, with the size from the second, returns
  // the adapter.
  auto a = helper->GetAdaptersAddresses(kAfUnspec, 0x10E, size);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0u);
  EXPECT_EQ(a->adapters.size(), 1u);
}

TEST(SimulatedIpHelper, DamagedModelIsAClearError) {
  testing::TempDir dir;
  // No SimulatedNetwork is used in this test, and an ofstream does not create missing directories,
  // so the folder is made by hand.
  std::filesystem::create_directories(dir.path() / "network");
  auto helper = makeSimulatedIpHelper(dir.path());
  // Numbers of the wrong kind are damage too, not a wrapped-around index or
  // four billion forced overflows.
  for (const char* text :
       {"{not json", R"({"adapters": [{"index": -1}]})", R"({"adapters": [{"index": 1.5}]})",
        R"({"adapters": [{"index": 4294967296}]})", R"({"adapters": [{"index": 1, "luid": -1}]})",
        R"({"forced_buffer_overflows": -1})", R"({"overflow_growth": "10"})",
        R"({"adapters": [{"index": 1, "metric": -1}]})", R"({"routes": [{"if_index": 1}]})",
        R"({"routes": [{"prefix": "0.0.0.0/0", "if_index": 4294967296}]})",
        R"({"routes": [{"prefix": "0.0.0.0/0", "if_index": 1, "metric": 0.5}]})"}) {
    { std::ofstream(dir.path() / "network" / "adapters.json", std::ios::trunc) << text; }
    // The temporary stream is closed at the end of its statement, so the whole text is on disk by
    // now. One helper serves all the texts, which means it has to parse the file anew on each
    // call. As an example of the range checks, 4294967296 is 2^32 and would become index 0 if cut
    // to 32 bits.
    auto a = helper->GetAdaptersAddresses(kAfUnspec, 0x10E, 15360);
    ASSERT_FALSE(a) << text;
    // The message has to name the model and say that it is damaged, so that bad test data is not
    // taken for a network failure.
    EXPECT_NE(a.error().text().find("simulated network model"), std::string::npos) << text;
    EXPECT_NE(a.error().text().find("is damaged"), std::string::npos) << text;
  }
}

TEST(SimulatedNetwork, RoutesMetricsAndDnsLiveInTheSharedModel) {
  testing::TempDir dir;
  SimulatedNetwork net(dir.path());
  NetworkAdapter t = tunnel();
  t.metric = 1;
  t.dnsServers = {"10.0.0.1", "1.1.1.1"};
  ASSERT_TRUE(net.putAdapter(t));
  ASSERT_TRUE(net.putAdapter(
      NetworkAdapter{"{A}", "Ethernet", "Wired", 3, 0x3, true, {"192.168.1.10/24"}}));
  // The fields are prefix, interface index, next hop and metric. One route belongs to each
  // adapter, so the removal below can show that only the routes of index 12 go.
  ASSERT_TRUE(net.putRoute({"0.0.0.0/1", 12, "10.0.0.1", 1}));
  ASSERT_TRUE(net.putRoute({"0.0.0.0/0", 3, "192.168.1.1", 25}));

  // A second reader (another process in practice) sees the same model.
  SimulatedNetwork other(dir.path());
  auto state = other.state();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->adapters.size(), 2u);
  // Whole-struct equality also covers the metric and the DNS servers set above, which must survive
  // the trip through the file.
  EXPECT_EQ(state->adapters[0], t);
  EXPECT_EQ(state->routes, (std::vector<NetworkRoute>{{"0.0.0.0/1", 12, "10.0.0.1", 1},
                                                      {"0.0.0.0/0", 3, "192.168.1.1", 25}}));

  // An interface that goes takes its routes with it.
  ASSERT_TRUE(net.removeAdapter(12));
  // The second reader was opened before the removal and must still see its result.
  auto routes = other.routes();
  ASSERT_TRUE(routes);
  EXPECT_EQ(*routes, (std::vector<NetworkRoute>{{"0.0.0.0/0", 3, "192.168.1.1", 25}}));
  EXPECT_FALSE(net.putRoute({"0.0.0.0/0", 0, "0.0.0.0", 1})) << "index 0 names no interface";
}

TEST(SimulatedNetwork, AFailedEditChangesNothing) {
  testing::TempDir dir;
  SimulatedNetwork net(dir.path());
  ASSERT_TRUE(net.putAdapter(tunnel()));
  int calls = 0;
  // The callback gets a state it may change freely, and its returned status decides whether the
  // result is kept. Here it adds a route and drops the adapters before failing, so a partial save
  // of either kind would show up below.
  auto st = net.edit([&](NetworkState& s) -> Status {
    ++calls;
    s.routes.push_back({"0.0.0.0/1", 12, "10.0.0.1", 1});
    s.adapters.clear();
    return fail("QUELLMARK_TEST_REFUSED");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "QUELLMARK_TEST_REFUSED");
  // A refusal from the callback must not be retried, since callbacks may have side effects such as
  // this counter.
  EXPECT_EQ(calls, 1);
  auto state = net.state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->adapters.size(), 1u);
  EXPECT_TRUE(state->routes.empty());

  // On a model that does not exist yet the change runs once as well.
  testing::TempDir fresh;
  // With no model on disk the edit starts from an empty state and creates the model when it
  // succeeds. It does not check the route against the adapters: index 7 is accepted though no
  // adapter exists.
  SimulatedNetwork empty(fresh.path());
  calls = 0;
  ASSERT_TRUE(empty.edit([&](NetworkState& s) -> Status {
    ++calls;
    s.routes.push_back({"0.0.0.0/0", 7, "0.0.0.0", 1});
    return {};
  }));
  EXPECT_EQ(calls, 1);
  auto routes = empty.routes();
  ASSERT_TRUE(routes);
  EXPECT_EQ(routes->size(), 1u);
}

// Dereferences the parse result without a check, so pass only literals that are known to parse.
net::Address ip(std::string_view text) {
  return *net::Address::parse(text);
}
net::Prefix prefix(std::string_view text) {
  return *net::Prefix::parse(text);
}

NetworkAdapter ethernet(bool up = true) {
  NetworkAdapter a{"{11111111-2222-3333-4444-555555555555}",
                   "Ethernet",
                   "Wired",
                   3,
                   0x1111,
                   up,
                   {"192.168.1.20/24"}};
  // Setting a metric makes the interface's metric manual, which the interface row test relies on.
  a.metric = 25;
  return a;
}

TEST(SimulatedIpHelper, InterfaceRowsPerFamilyReadAndWriteTheModel) {
  testing::TempDir dir;
  SimulatedNetwork net(dir.path());
  NetworkAdapter t = tunnel();
  t.mtu = 1420;
  // Takes the IPv6 side away, so IPv6 rows for this adapter must be reported as not found.
  t.ipv6.present = false;
  ASSERT_TRUE(net.putAdapter(t));
  ASSERT_TRUE(net.putAdapter(ethernet()));
  auto helper = makeSimulatedIpHelper(dir.path());

  auto v4 = helper->GetIpInterfaceEntry(kAfInet, t.luid);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->index, 12u);
  EXPECT_EQ(v4->nlMtu, 1420u) << "follows the link MTU";
  EXPECT_TRUE(v4->useAutomaticMetric);
  auto eth = helper->GetIpInterfaceEntry(kAfInet, 0x1111);
  ASSERT_TRUE(eth);
  EXPECT_FALSE(eth->useAutomaticMetric) << "a metric set by a script is manual";
  EXPECT_EQ(eth->metric, 25u);

  // Each value differs from what was read, and zero is used on purpose for the metric and
  // dadTransmits: with the automatic metric off, 0 must be stored as a real value and not read
  // back as unset.
  v4->nlMtu = 1380;
  v4->useAutomaticMetric = false;
  v4->metric = 0;
  v4->dadTransmits = 0;
  ASSERT_TRUE(helper->SetIpInterfaceEntry(*v4));
  auto again = helper->GetIpInterfaceEntry(kAfInet, t.luid);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v4);
  auto entry = helper->GetIfEntry2(t.luid);
  ASSERT_TRUE(entry);
  // Lowering the IPv4 MTU to 1380 must leave the link at 1420. The row follows the link only until
  // it gets a value of its own.
  EXPECT_EQ(entry->mtu, 1420u) << "the link MTU is the adapter's own";
  EXPECT_EQ(entry->alias, "quellmark0");
  EXPECT_EQ(entry->operStatus, kIfOperStatusUp);

  // Holds the call unrun, so that one loop can check setters and getters alike. The getters'
  // errors are wrapped in a Status to give all the entries one type.
  struct Refusal {
    const char* what;
    std::function<Status()> call;
    std::uint32_t code;
  };
  IpInterfaceRow tooSmall = *v4;
  tooSmall.nlMtu = 575;
  // 1280 is the smallest MTU IPv6 allows, so this row can fail only because the adapter has no
  // IPv6 interface, not because of its size.
  IpInterfaceRow v6 = *v4;
  v6.family = kAfInet6;
  v6.nlMtu = 1280;
  const Refusal refusals[] = {
      {"IPv4 MTU under 576", [&] { return helper->SetIpInterfaceEntry(tooSmall); },
       winerr::kInvalidParameter},
      {"no IPv6 interface", [&] { return helper->SetIpInterfaceEntry(v6); }, winerr::kNotFound},
      {"no IPv6 row",
       [&] { return Status(fail(helper->GetIpInterfaceEntry(kAfInet6, t.luid).error())); },
       winerr::kNotFound},
      {"unknown LUID",
       [&] { return Status(fail(helper->GetIpInterfaceEntry(kAfInet, 99).error())); },
       winerr::kNotFound},
      {"no entry", [&] { return Status(fail(helper->GetIfEntry2(99).error())); },
       winerr::kFileNotFound},
  };
  for (const Refusal& r : refusals) {
    Status st = r.call();
    ASSERT_FALSE(st) << r.what;
    EXPECT_EQ(systemErrorCode(st.error()), r.code) << r.what;
  }
}

TEST(SimulatedIpHelper, AddressesRoutesAndDnsOfBothFamilies) {
  testing::TempDir dir;
  SimulatedNetwork net(dir.path());
  ASSERT_TRUE(net.putAdapter(tunnel()));
  ASSERT_TRUE(net.putAdapter(ethernet(false)));
  auto helper = makeSimulatedIpHelper(dir.path());
  const std::uint64_t luid = tunnel().luid;

  // Addresses: one holder per address, whichever interface asks.
  ASSERT_TRUE(helper->CreateUnicastIpAddressEntry({luid, 0, ip("fd00::2"), 64}));
  // The address belongs to the wired adapter, which is down. It is still taken, both for the
  // tunnel and for its present holder.
  for (std::uint64_t asker : {luid, std::uint64_t{0x1111}}) {
    auto dup = helper->CreateUnicastIpAddressEntry({asker, 0, ip("192.168.1.20"), 24});
    ASSERT_FALSE(dup);
    EXPECT_EQ(systemErrorCode(dup.error()), winerr::kObjectAlreadyExists);
  }
  auto v6 = helper->GetUnicastIpAddressTable(kAfInet6);
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, (std::vector<UnicastAddressRow>{{luid, 12, ip("fd00::2"), 64}}));
  auto v4 = helper->GetUnicastIpAddressTable(kAfInet);
  ASSERT_TRUE(v4);
  ASSERT_EQ(v4->size(), 2u);
  // The second IPv4 row is the wired adapter's 192.168.1.20. Deleting it frees the address, a
  // repeated delete finds nothing, and the tunnel can then take it.
  ASSERT_TRUE(helper->DeleteUnicastIpAddressEntry((*v4)[1]));
  auto gone = helper->DeleteUnicastIpAddressEntry((*v4)[1]);
  ASSERT_FALSE(gone);
  EXPECT_EQ(systemErrorCode(gone.error()), winerr::kNotFound);
  ASSERT_TRUE(helper->CreateUnicastIpAddressEntry({luid, 0, ip("192.168.1.20"), 24}));

  // Routes of both families in one table.
  ASSERT_TRUE(helper->CreateIpForwardEntry2({luid, 0, prefix("0.0.0.0/0"), ip("0.0.0.0"), 5}));
  ASSERT_TRUE(helper->CreateIpForwardEntry2({luid, 0, prefix("::/0"), ip("::"), 0}));
  struct Refusal {
    IpForwardRow row;
    std::uint32_t code;
  };
  // Each row breaks one rule: a destination and next hop already present, where metric 9 instead
  // of 5 does not make it a new route; host bits set beyond the /8; a next hop of the other
  // family; and a LUID that no adapter has.
  for (const Refusal& r :
       {Refusal{{luid, 0, prefix("0.0.0.0/0"), ip("0.0.0.0"), 9}, winerr::kObjectAlreadyExists},
        Refusal{{luid, 0, prefix("10.1.2.3/8"), ip("0.0.0.0"), 0}, winerr::kInvalidParameter},
        Refusal{{luid, 0, prefix("10.0.0.0/8"), ip("::"), 0}, winerr::kInvalidParameter},
        Refusal{{77, 0, prefix("10.0.0.0/8"), ip("0.0.0.0"), 0}, winerr::kNotFound}}) {
    auto st = helper->CreateIpForwardEntry2(r.row);
    ASSERT_FALSE(st) << r.row.destination.toString();
    EXPECT_EQ(systemErrorCode(st.error()), r.code) << r.row.destination.toString();
  }
  auto routes6 = helper->GetIpForwardTable2(kAfInet6);
  ASSERT_TRUE(routes6);
  EXPECT_EQ(*routes6, (std::vector<IpForwardRow>{{luid, 12, prefix("::/0"), ip("::"), 0}}));
  // kAfUnspec returns both families. A count of two also shows that the four refused rows left
  // nothing behind.
  auto all = helper->GetIpForwardTable2(kAfUnspec);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  // A row read from the table can be handed back as the key for deletion, and it works only once.
  ASSERT_TRUE(helper->DeleteIpForwardEntry2((*routes6)[0]));
  EXPECT_FALSE(helper->DeleteIpForwardEntry2((*routes6)[0]));

  // DNS per family; an empty list clears.
  ASSERT_TRUE(helper->SetInterfaceDnsSettings(luid, kAfInet, {{ip("10.8.0.1")}, {"corp.example"}}));
  ASSERT_TRUE(
      helper->SetInterfaceDnsSettings(luid, kAfInet6, {{ip("fd00::53")}, {"corp.example"}}));
  // The first has an IPv6 server under IPv4, the second a search name with a comma in it. Both are
  // refused, and the checks below show that the earlier settings stay.
  for (const InterfaceDnsSettings& bad :
       {InterfaceDnsSettings{{ip("fd00::53")}, {}}, InterfaceDnsSettings{{}, {"a.example,b"}}}) {
    auto st = helper->SetInterfaceDnsSettings(luid, kAfInet, bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(systemErrorCode(st.error()), winerr::kInvalidParameter);
  }
  auto adapters = net.adapters();
  ASSERT_TRUE(adapters);
  const NetworkAdapter& a = (*adapters)[0];
  EXPECT_EQ(a.dnsServers, std::vector<std::string>{"10.8.0.1"});
  EXPECT_EQ(a.ipv6DnsServers, std::vector<std::string>{"fd00::53"});
  EXPECT_EQ(a.ipv4.dnsSearch, std::vector<std::string>{"corp.example"});
  // Addresses keep the order in which they were added, across both families.
  EXPECT_EQ(a.addresses,
            (std::vector<std::string>{"10.0.0.2/24", "fd00::2/64", "192.168.1.20/24"}));

  // The adapter list of one family shows only that family's addresses.
  auto listed = helper->GetAdaptersAddresses(kAfInet6, 0, 1 << 20);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->adapters.size(), 2u);
  EXPECT_EQ(listed->adapters[0].addresses, std::vector<std::string>{"fd00::2/64"});
  // An adapter with no address of the family asked for stays in the list, with an empty address
  // list.
  EXPECT_TRUE(listed->adapters[1].addresses.empty());

  // Flushes are counted in the shared model, so net sees those made through the helper.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(helper->DnsFlushResolverCache());
  auto flushes = net.dnsCacheFlushes();
  ASSERT_TRUE(flushes);
  EXPECT_EQ(*flushes, 2u);
}

// Collects notifications from their threads.
template <class Row>
class Inbox {
 public:
  // Runs on the notifying thread, whose id is stored along with the row for the later check that
  // it is not the test's own.
  void put(const Row& row, int type) {
    std::lock_guard g(mu_);
    got_.push_back({row, type});
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  // Waits until n notifications arrived (bounded, so a lost one fails the
  // test instead of hanging it).
  std::vector<std::pair<Row, int>> waitFor(std::size_t n) {
    std::unique_lock g(mu_);
    // After the time limit it returns what there is, which may be fewer than n, and it may also
    // return more. Callers must check the size before they index.
    cv_.wait_for(g, std::chrono::seconds(20), [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard g(mu_);
    return threads_;
  }

 private:
  // Guards both vectors. They grow together under it, so entry i of each belongs to the same
  // notification, and readers get copies.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Row, int>> got_;
  std::vector<std::thread::id> threads_;
};

TEST(SimulatedIpHelper, ChangesByAnyProcessAreNotifiedOnTheirOwnThread) {
  testing::TempDir dir;
  ASSERT_TRUE(SimulatedNetwork(dir.path()).putAdapter(ethernet()));
  // The second process is forked before any notification thread exists: a
  // child forked beside running threads may inherit a lock one of them held
  // (the allocator's, under the sanitizers) and hang. It waits for a byte on
  // a pipe before it changes the model.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char byte = 0;
    // If the parent gives up and closes its end, read returns 0 and the child exits. That works
    // only because the child has closed its own copy of the write end.
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    auto st = makeSimulatedIpHelper(dir.path())
                  ->CreateIpForwardEntry2({0x1111, 0, prefix("0.0.0.0/0"), ip("192.168.1.1"), 0});
    ::_exit(st ? 0 : 1);
  }
  ::close(go[0]);
  // Closed on every way out, so a child never waits for a test that failed.
  struct Starter {
    int fd;
    ~Starter() {
      if (fd >= 0) ::close(fd);
    }
  } starter{go[1]};
  auto watcher = makeSimulatedIpHelper(dir.path());
  auto other = makeSimulatedIpHelper(dir.path());  // another user of the same model

  // The callbacks hold references to these inboxes, so they are declared before the registrations
  // and destroyed after them.
  Inbox<IpForwardRow> routes;
  Inbox<IpInterfaceRow> interfaces;
  auto routeReg = watcher->NotifyRouteChange2(
      kAfUnspec, [&](const IpForwardRow& r, int type) { routes.put(r, type); });
  ASSERT_TRUE(routeReg);
  auto ifReg = watcher->NotifyIpInterfaceChange(
      kAfInet, [&](const IpInterfaceRow& r, int type) { interfaces.put(r, type); });
  ASSERT_TRUE(ifReg);

  // The second process adds a default route.
  ASSERT_EQ(::write(starter.fd, "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto got = routes.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, kMibAddInstance);
  // A default route has a prefix length of 0.
  EXPECT_EQ(got[0].first.destination.bits(), 0);
  EXPECT_EQ(got[0].first.index, 3u);

  // This process's other helper changes the interface row, then removes the
  // route.
  auto row = other->GetIpInterfaceEntry(kAfInet, 0x1111);
  ASSERT_TRUE(row);
  row->nlMtu = 1400;
  ASSERT_TRUE(other->SetIpInterfaceEntry(*row));
  auto changed = interfaces.waitFor(1);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].second, kMibParameterNotification);
  EXPECT_EQ(changed[0].first.nlMtu, 1400u);
  // Uses the notified row itself as the key, which shows that it carries enough to find the route
  // again.
  ASSERT_TRUE(other->DeleteIpForwardEntry2(got[0].first));
  got = routes.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].second, kMibDeleteInstance);
  for (auto id : routes.threads()) EXPECT_NE(id, std::this_thread::get_id());

  // A DNS change is no route or interface change; a cancelled registration
  // hears nothing more.
  ASSERT_TRUE(other->SetInterfaceDnsSettings(0x1111, kAfInet, {{ip("1.1.1.1")}, {}}));
  ASSERT_TRUE((*routeReg)->Cancel());
  ASSERT_TRUE(other->CreateIpForwardEntry2({0x1111, 0, prefix("10.0.0.0/8"), ip("0.0.0.0"), 0}));
  // Made directly on the model and not through a helper, yet the watcher must still report the
  // interface as deleted.
  auto removed = SimulatedNetwork(dir.path()).removeAdapter(3);
  ASSERT_TRUE(removed);
  auto deleted = interfaces.waitFor(2);
  // Exactly two: the MTU change and this deletion. The DNS change in between added none.
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted[1].second, kMibDeleteInstance);
  // Two entries are already there, so this returns at once. The new route and its loss with the
  // adapter both came after Cancel and must not have been added.
  EXPECT_EQ(routes.waitFor(2).size(), 2u);
}

}  // namespace
}  // namespace qm::platform
