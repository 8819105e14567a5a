/*
 * Answers the client's HTTP calls from an in-memory state of lanes, accounts and sessions, for
 * local development. At start the lane fixtures are read and re-issued for both tunnel modes, the
 * accounts are set up, and a kept state file, if there is one, replaces the changeable part. A
 * request is routed by path and method, and most calls first pass a bearer-token check that hands
 * the handler its session. Handlers change the shared state directly; after the reply is built,
 * the state is written out again if its text has changed. Accounts are looked up by name from
 * sessions, so a session's account must exist.
 */
#include "tools/dev_backend/dev_backend_defaults.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/crypto/crypto.hpp"
#include "common/json/json.hpp"
#include "qm/build_settings.hpp"
#include "tools/bundle_signer/bundle_signer.hpp"
#include "tools/dev_backend/private_files.hpp"

namespace qm::dev_backend {

namespace {

// "1.4.0" for "1.3.7": the next minor version (a version that does not read
// as major.minor.patch gives one far above any build).
std::string nextMinorVersion(const std::string& version) {
  // The nine-digit limit keeps both numbers far inside a 64-bit integer, so adding one cannot
  // overflow. A text such as "1.3" lacks the second dot and takes the fallback.
  static const QRegularExpression form(QStringLiteral("^([0-9]{1,9})\\.([0-9]{1,9})\\."));
  const auto match = form.match(QString::fromStdString(version));
  if (!match.hasMatch()) return "999.0.0";
  return match.captured(1).toStdString() + "." +
         std::to_string(match.captured(2).toLongLong() + 1) + ".0";
}

using Json = nlohmann::ordered_json;

// Lifetimes in seconds. The access lifetime goes into both the token's "exp" claim and the
// session's own expiry; authed checks the latter.
constexpr qint64 kAccessTtlSeconds = 3600;
constexpr qint64 kRefreshTtlSeconds = 30 * 24 * 3600;
constexpr qint64 kBundleTtlSeconds = 12 * 3600;
constexpr qint64 kDay = 24 * 3600;
constexpr qsizetype kMaxFixtureBytes = 4 * 1024 * 1024;
constexpr qsizetype kMaxSupportBundleBytes = 10485760;
constexpr char kStandardPlan[] = "standard-30";
constexpr char kFamilyPlan[] = "family-30";
constexpr char kTrialPlan[] = "trial";
constexpr char kAddonPackage[] = "slots-1";

QByteArray randomBytes(int count) {
  // The bytes start uninitialised, which is fine because the system generator fills the whole
  // range before the array is returned.
  QByteArray out(count, Qt::Uninitialized);
  QRandomGenerator::system()->generate(out.begin(), out.end());
  return out;
}

// Without padding, 32 bytes become 43 characters that can stand in a URL or a JWT part as they
// are.
QByteArray base64Url(const QByteArray& bytes) {
  return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// The argument counts bytes, not characters: randomHex(12) gives 24 hex digits.
QByteArray randomHex(int bytes) {
  return randomBytes(bytes).toHex();
}

// Whole seconds in UTC, the form used in replies. The state file uses keptTime instead, which
// keeps the milliseconds.
std::string iso(const QDateTime& time) {
  return time.toUTC().toString(Qt::ISODate).toStdString();
}

DevBackendReply jsonReply(int status, const Json& body) {
  return DevBackendReply::json(status, QByteArray::fromStdString(body.dump()));
}

// The code is sent under both "code" and "error", so a reader of either member finds it.
DevBackendReply errorReply(int status, const char* code, const std::string& message) {
  Json body;
  body["code"] = code;
  body["error"] = code;
  body["message"] = message;
  return jsonReply(status, body);
}

std::optional<Json> jsonObjectBody(const HttpRequest& request) {
  // With exceptions turned off, malformed text comes back as a discarded value. That way broken
  // JSON and a JSON list or number end in the same empty result, and the handlers answer 400.
  Json body = Json::parse(request.body.constBegin(), request.body.constEnd(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

// A non-empty string member, or none.
std::optional<std::string> text(const Json& object, const char* key) {
  // An absent member, one of another type and an empty string all give none, so a caller cannot
  // tell them apart. A handler that must accept an empty string has to look the member up itself,
  // as issueNativeConfig does for the label.
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

// Tells whether the member is present as a boolean, not what it holds; logout reads the value
// separately after this check.
bool boolean(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean();
}

QByteArray sha256Hex(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// An address on the maker's web site: https on the web domain the client is
// built with, the only pages its link allow-list opens, so every page this
// backend names (support, account management, referral, news) opens from
// the client as it would in a release.
std::string webPage(std::string_view path) {
  return "https://" + std::string(qm::build::kClientWebDomain) + std::string(path);
}

constexpr char kFullTunnel[] = "full_tunnel";
// The platform the catalogue describes its servers' engines for: the
// product's own.
constexpr char kCatalogPlatform[] = "windows";
constexpr char kSmartTunnel[] = "smart_tunnel";

// One lane fixture: the unsigned bundle for each routing mode it serves, the
// fixture's own mode first.
struct Lane {
  QByteArray fileName;
  std::vector<std::pair<std::string, std::string>> bundles;  // mode -> unsigned text
  std::string serverId;
  std::string displayName;
  std::string protocol;
  std::string routingMode;
  // The engine capabilities its bundles require ("awg_smart_core_v1" for a
  // Smart AWG bundle), each once.
  std::vector<std::string> requiredCapabilities;

  // The pointer leads into the lane's own storage. Lanes are filled in create and not changed
  // afterwards, so it stays valid for the length of a request. The mode must already be trimmed
  // and in lower case.
  const std::string* bundleFor(const std::string& mode) const {
    for (const auto& [m, text] : bundles) {
      if (m == mode) return &text;
    }
    return nullptr;
  }
};

// Brings protocol and mode names into one form, so that " AmneziaWG" in a request matches
// "amneziawg" in a lane.
std::string lowerTrimmed(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
      .trimmed()
      .toLower()
      .toStdString();
}

// Replaces the text of the top-level string members named in `values`, so
// the rest of the fixture keeps its bytes exactly.
std::optional<std::string> withMembers(
    const std::string& bundle, const std::vector<std::pair<std::string, std::string>>& values) {
  auto document = qm::json::parse(bundle);
  if (!document || !document->root().isObject()) return std::nullopt;
  struct Splice {
    std::size_t offset;
    std::size_t length;
    std::string text;
  };
  std::vector<Splice> splices;
  for (const auto& [name, value] : values) {
    const qm::json::Value* member = document->root().find(name);
    // A name the bundle does not have is skipped, not added, so a fixture without "expires_at"
    // stays without it.
    if (!member) continue;
    splices.push_back(
        {member->offset(), member->rawText().size(), qm::json::quoteValueString(value)});
  }
  // The splices run from the end of the text to its start, because a replacement of another length
  // moves what follows it. In {"a":"x","b":"y"} the values start at 5 and 13; changing the one at
  // 13 first leaves 5 correct.
  std::sort(splices.begin(), splices.end(),
            [](const Splice& a, const Splice& b) { return a.offset > b.offset; });
  std::string out = bundle;
  for (const Splice& s : splices) out.replace(s.offset, s.length, s.text);
  return out;
}

// Routing members that only smart routing may carry: the domestic bypass
// and the material it is built from.
constexpr const char* kSmartOnlyRouting[] = {"domestic_bypass_default",
                                             "domestic_domain_suffixes",
                                             "domestic_exception_hosts",
                                             "domestic_ip_cidrs",
                                             "geo_assets",
                                             "geo_rule_sets"};

bool nonEmptyList(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_array() && !it->empty();
}

// Whether a routing block has something to route a smart tunnel by.
bool smartRoutingMaterial(const Json& routing) {
  // An object under "geo_assets" counts even when it is empty, while the domestic lists must have
  // an entry. The bypass flag alone does not count as material.
  const auto geo = routing.find("geo_assets");
  return nonEmptyList(routing, "domestic_domain_suffixes") ||
         nonEmptyList(routing, "domestic_exception_hosts") ||
         nonEmptyList(routing, "domestic_ip_cidrs") || (geo != routing.end() && geo->is_object());
}

// A fixture's bundle re-issued for `mode`, as the service issues one lane in
// both routing modes. A smart bundle needs domestic selectors (or downloadable
// geo assets) to route by, so one without any gets a development selector
// that matches nothing real; an AmneziaWG lane in smart mode runs inside the
// Xray core (the signed Smart AWG execution, which needs the kill switch and
// IPv4 only), and in full mode on the plain AmneziaWG device. The fixture's
// other members are kept.
std::optional<std::string> bundleInMode(const std::string& fixture, const std::string& protocol,
                                        const std::string& mode) {
  Json bundle = Json::parse(fixture, nullptr, false);
  if (bundle.is_discarded() || !bundle.is_object()) return std::nullopt;
  // Indexing adds a null member when "routing" is absent, so the check below refuses both an
  // absent block and one of the wrong type.
  Json& routing = bundle["routing"];
  if (!routing.is_object()) return std::nullopt;
  routing["mode"] = mode;
  const bool awg = protocol == "amneziawg";
  if (mode == kSmartTunnel) {
    // Selectors the fixture brings are left alone; the development ones go in just when there is
    // nothing to route by.
    if (!smartRoutingMaterial(routing)) {
      routing["domestic_bypass_default"] = true;
      routing["domestic_domain_suffixes"] = Json::array({"domestic.test"});
    }
    if (awg) {
      // The default route added below is IPv4 alone, which agrees with IPv6 being off. A fixture's
      // own "allowed_ips" list is kept.
      routing["ipv6"] = false;
      // The routes the tunnel takes: a client that asks the service to prove
      // the routes it applied needs the bundle to name them.
      if (!routing.contains("allowed_ips")) routing["allowed_ips"] = Json::array({"0.0.0.0/0"});
      // `policy` must be used before "execution" is added. The ordered JSON type stores members in
      // a vector, so adding one can move the others and leave this reference dangling.
      Json& policy = bundle["policy"];
      if (!policy.is_object()) return std::nullopt;
      policy["kill_switch"] = true;
      bundle["execution"] = {{"contract", "quellmark.runtime-execution.v1"},
                             {"engine", "xray-awg"},
                             {"required_capability", "awg_smart_core_v1"}};
    }
  } else {
    // Erasing a name that is not there does nothing, so the whole list can be run over any routing
    // block.
    for (const char* key : kSmartOnlyRouting) routing.erase(key);
    // "execution" names the engine for smart mode, so the full-tunnel copy must not carry it on.
    if (awg) bundle.erase("execution");
  }
  // The copy is written afresh with a two-space indent, so its bytes differ from the fixture's
  // even where the values are the same. create keeps the fixture's own text for its own mode where
  // it can.
  return bundle.dump(2) + "\n";
}

// One sign-in of one device. The session id stays the same through token refreshes, and a device
// that signs in twice has two sessions that share a clientDeviceId.
struct Session {
  std::string account;  // the fixture the session signed in to
  QByteArray sessionId;
  QByteArray deviceId;
  // Derived from deviceId by signIn, so it is the same at each sign-in of a device. This is the
  // ref under which the device holds a place on its account.
  QByteArray clientDeviceId;
  QByteArray platform;
  QByteArray deviceName;
  QByteArray accessToken;
  QByteArray refreshToken;
  QDateTime accessExpiresAt;
  QDateTime refreshExpiresAt;
  QDateTime lastSeenAt;
  // The access token a refresh replaced. It stays good until its own expiry,
  // as a signed bearer token would: requests a client sent just before its
  // refresh still arrive with it. Only the refresh token is single-use.
  QByteArray previousAccessToken;
  // Holds an invalid time, and the token beside it is empty, until the first refresh.
  QDateTime previousAccessExpiresAt;
};

// A router configuration of one subscription. Revoking changes `status` and leaves the slot in the
// list, because the addresses of AmneziaWG slots follow from their position among the account's
// slots.
struct NativeConfigSlot {
  std::string slotRef;
  std::string subscriptionId;
  std::string label;
  std::string protocol;
  std::string status;
  std::string createdAt;
  // Unique together with the subscription id; two accounts may use the same key for different
  // slots.
  std::string idempotencyKey;
};

// A device that holds a place on a fixture account without ever signing in
// here (the account's other computers and phones).
struct OtherDevice {
  std::string ref;
  std::string name;
  std::string deviceClass;
};

// Prices in minor units per currency.
struct Price {
  std::int64_t rub, usd, byn;
  // Anything other than RUB or USD gives the BYN amount, so the code has to be checked with
  // isCurrency, or come from a fixed list, before this is called.
  std::int64_t in(const std::string& currency) const {
    return currency == "RUB" ? rub : currency == "USD" ? usd : byn;
  }
};

constexpr Price kStandardPrice{29900, 399, 1290};
constexpr Price kFamilyPrice{49900, 649, 2190};
constexpr Price kAddonPrice{9900, 149, 490};

// A trial plan would get the standard price here. The quotes that use this function are made after
// needsPaidPlan has turned trial accounts away.
Price planPrice(const std::string& plan) {
  return plan == kFamilyPlan ? kFamilyPrice : kStandardPrice;
}

// The family plan has 10 devices, the trial 1, and any other name 5. Account::deviceLimit starts
// from this number but can differ from it through a fixture or an add-on.
int planDevices(const std::string& plan) {
  return plan == kFamilyPlan ? 10 : plan == kTrialPlan ? 1 : 5;
}

// One development account, named after its fixture.
struct Account {
  // Also the key under which the account stands in State::accounts, and the value that sessions
  // and read marks refer to it by.
  std::string name;
  std::string userId;
  std::string subscriptionId;
  // The plan, when the account has one; `active` false for one that lapsed.
  std::optional<std::string> plan;
  // Kept apart from `plan`, so that a lapsed account can still say which plan it had and when it
  // ended.
  bool active = false;
  QDateTime planStartedAt;
  QDateTime planExpiresAt;
  // The number of places, which can be below the plan's count (the device_limit fixture) or above
  // it (after an add-on).
  int deviceLimit = 0;
  std::map<std::string, std::int64_t> balance;  // minor units per currency
  bool trialOffered = false;                    // a 1-day trial while it has no plan
  bool trialUsed = false;
  // Empty until the trial is used, and also when it was activated without a key. An empty key in a
  // request reads as none, so it cannot match this by accident.
  std::string trialKey;  // the idempotency key that activated the trial
  bool purchaseAllowed = true;
  // Device refs holding a place, in the order they took it.
  std::vector<std::string> places;
  std::vector<OtherDevice> otherDevices;
  // Moves with every plan change, so older quote signatures go stale.
  int planVersion = 0;
  bool dnsFilteringAds = false;            // the account's DNS filtering: ads, or off
  QHash<QByteArray, Json> planExecutions;  // idempotency key -> reply
  QHash<QByteArray, Json> addonPurchases;  // idempotency key -> reply
  QHash<QByteArray, Json> releases;        // idempotency key -> reply

  bool holdsPlace(const std::string& ref) const {
    return std::find(places.begin(), places.end(), ref) != places.end();
  }
  // Gives `ref` a place when it has none and one is free.
  void takePlaceIfFree(const std::string& ref) {
    // cmp_less compares the unsigned size with the signed limit by value; a plain comparison would
    // turn a negative limit into a huge one. A device that already holds a place is not added
    // again, so repeated sign-ins cost nothing.
    if (!holdsPlace(ref) && std::cmp_less(places.size(), deviceLimit)) places.push_back(ref);
  }
};

// The documented activation codes, one per fixture.
struct FixtureCode {
  const char* code;
  const char* account;
};
// A well-formed code outside this table signs in to the default account. accountFixtureNames lists
// the accounts in the order of this table.
constexpr FixtureCode kFixtureCodes[] = {
    {"QM-DEV0-0000-0000-0001", "active"},       {"QM-DEV0-0000-0000-0002", "never_subscribed"},
    {"QM-DEV0-0000-0000-0003", "restore_only"}, {"QM-DEV0-0000-0000-0004", "device_limit"},
    {"QM-DEV0-0000-0000-0005", "low_balance"},
};

// The fixture accounts as a backend started at `startedAt` holds them.
std::map<std::string, Account> fixtureAccounts(const QDateTime& startedAt) {
  std::map<std::string, Account> out;
  int serial = 0;
  const auto add = [&](const char* name) -> Account& {
    // The ids follow the order of the add calls: "active" gets user-dev-0001 and
    // "never_subscribed" sub-dev-0002. Inserting an account in between renumbers those after it.
    ++serial;
    // References into a std::map stay valid when more entries are added, so the callers may go on
    // using theirs after later calls.
    Account& a = out[name];
    a.name = name;
    a.userId = "user-dev-000" + std::to_string(serial);
    a.subscriptionId = "sub-dev-000" + std::to_string(serial);
    a.planStartedAt = startedAt;
    // Set for accounts without a plan too. `me` leaves the dates out of its reply unless the
    // account has a plan.
    a.planExpiresAt = startedAt.addSecs(30 * kDay);
    a.balance = {{"RUB", 100000}, {"USD", 2000}, {"BYN", 5000}};
    return a;
  };
  const auto subscribed = [](Account& a, const char* plan) {
    a.plan = plan;
    a.active = true;
    a.deviceLimit = planDevices(plan);
  };
  subscribed(add("active"), kStandardPlan);

  // No plan and an unused trial: the one fixture for which the trial offer is open.
  Account& never = add("never_subscribed");
  never.trialOffered = true;
  never.deviceLimit = 1;

  Account& restore = add("restore_only");
  restore.plan = kStandardPlan;  // lapsed ten days ago
  // A 30-day plan that began 40 days ago ended 10 days ago. `active` keeps its default of false,
  // which makes the plan count as lapsed.
  restore.planStartedAt = startedAt.addSecs(-40 * kDay);
  restore.planExpiresAt = startedAt.addSecs(-10 * kDay);
  restore.trialUsed = true;
  restore.purchaseAllowed = false;
  restore.deviceLimit = planDevices(kStandardPlan);

  Account& limited = add("device_limit");
  subscribed(limited, kStandardPlan);
  // Below the standard plan's 5. Two places are already taken by devices that have no session
  // here, so the first computer to sign in gets the third place and the next one is told
  // DEVICE_LIMIT_EXCEEDED.
  limited.deviceLimit = 3;
  limited.otherDevices = {{"dev-ref-phone", "Phone", "ANDROID"},
                          {"dev-ref-laptop", "Laptop", "MACOS"}};
  for (const OtherDevice& d : limited.otherDevices) limited.places.push_back(d.ref);

  Account& low = add("low_balance");
  subscribed(low, kStandardPlan);
  // Too little for any purchase on offer: an upgrade to family costs 20000 in RUB minor units and
  // an add-on 9900, against 500 here.
  low.balance = {{"RUB", 500}, {"USD", 1}, {"BYN", 10}};
  return out;
}

struct Article {
  const char* id;
  const char* slug;
  const char* title;
  const char* excerpt;
  const char* content;
  const char* coverPath;  // on the web site; null: no cover
  // Counted back from the backend's start, not from the request, so dates do not drift while it
  // runs or after a restart with a state file.
  int daysAgo;
};

// Newest first.
constexpr Article kArticles[] = {
    {"news-dev-0003", "faster-connects", "Faster connects",
     "Connecting takes less time than before.",
     "The client now tries the best route first, so most connects finish in about a second.",
     "/media/news/faster-connects.png", 0},
    {"news-dev-0002", "new-locations", "New locations", "Two more server locations are available.",
     "Riga and Amsterdam joined the location list.", nullptr, 1},
    {"news-dev-0001", "welcome", "Welcome", "What the development backend offers.",
     "This feed is served by the local development backend.", nullptr, 2},
};

// The news feed comes in pages of at most this many articles, whatever the
// client's limit, so that paging shows with this short feed.
constexpr int kNewsPageSize = 2;

struct Notice {
  const char* id;
  const char* category;
  const char* priority;
  const char* title;
  const char* body;
  const char* targetPath;  // on the web site; null: no link
  int hoursAgo;
};

// Every account gets these; each account keeps its own read marks.
constexpr Notice kNotices[] = {
    {"notice-dev-0002", "account", "high", "Check your devices",
     "See which devices use your plan on the account page.", "/account", 1},
    {"notice-dev-0001", "service", "normal", "Development backend",
     "Replies come from the local development backend.", nullptr, 2},
};

}  // namespace

// Everything the handlers share. `options` and `lanes` are set once at start and come from the
// command and the fixtures; the members that requests change, together with the start time and
// token key, go into the state file.
struct DefaultBackend::State {
  DefaultBackendOptions options;
  std::vector<Lane> lanes;
  QDateTime startedAt;
  // Keys the quote signatures, the router keys and the access-token MACs. A fresh random value
  // would make open quotes stale and change the text of existing router configurations, which is
  // why it is kept in the state file.
  QByteArray tokenKey = randomBytes(32);
  // Handlers receive references into this vector. Adding or erasing a session can move the others,
  // so such a reference must not be used after either.
  std::vector<Session> sessions;
  std::map<std::string, Account> accounts;
  std::vector<NativeConfigSlot> nativeConfigs;
  // Event ids seen so far, shared by all accounts; used to mark a repeated event as a duplicate.
  QSet<QByteArray> observedEvents;
  QSet<QByteArray> supportBundles;
  QSet<QByteArray> readNotices;
  QHash<QByteArray, QByteArray> deviceAuthorizations;  // selector -> activation code
  QHash<QByteArray, QByteArray> emailChallenges;       // device id -> code challenge
  // The state file's text as last read or written.
  QByteArray savedText;

  QDateTime now() const {
    // The one clock for expiry checks and dates in replies. With options.now set, a caller
    // controls when tokens expire.
    return options.now ? options.now().toUTC() : QDateTime::currentDateTimeUtc();
  }
};

namespace {

// The state file: one JSON document of everything a request may change, so
// that a backend started again on it signs in the same sessions, knows the
// same accounts and quotes with the same key. Texts are kept as they came.
constexpr qsizetype kMaxStateBytes = 64 * 1024 * 1024;
// load accepts no other number, so raising it turns away older files. Members added later without
// raising it must be optional when read, as "dns_filtering_ads" and "previous_access_token" are.
constexpr int kStateVersion = 1;

std::string keptTime(const QDateTime& time) {
  // Milliseconds are kept so that a token expires at the same moment after a restart. A time that
  // was not set becomes an empty text, which timeOf turns back into an invalid time.
  return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs).toStdString() : std::string();
}

QDateTime timeOf(const Json& value) {
  // Text that is no date gives an invalid time and no error; a value that is not a string throws,
  // and load reports it.
  QDateTime time =
      QDateTime::fromString(QString::fromStdString(value.get<std::string>()), Qt::ISODateWithMs);
  return time.isValid() ? time.toUTC() : time;
}

QByteArray bytesOf(const Json& value) {
  return QByteArray::fromStdString(value.get<std::string>());
}

// Sets and maps in a fixed order, so an unchanged state is the same text.
Json keptSet(const QSet<QByteArray>& set) {
  QList<QByteArray> items(set.begin(), set.end());
  // The order of a QSet can differ between runs. save compares whole texts, so without the sort it
  // would rewrite the file when nothing had changed.
  std::sort(items.begin(), items.end());
  Json out = Json::array();
  for (const QByteArray& item : items) out.push_back(item.toStdString());
  return out;
}

QSet<QByteArray> setOf(const Json& value) {
  QSet<QByteArray> out;
  for (const Json& item : value) out.insert(bytesOf(item));
  return out;
}

// `valueJson` turns one value into JSON: the reply maps pass their values through as they are, and
// the maps of byte strings convert theirs to text.
template <typename V, typename F>
Json keptMap(const QHash<QByteArray, V>& map, F&& valueJson) {
  QList<QByteArray> keys = map.keys();
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const QByteArray& key : keys) out[key.toStdString()] = valueJson(map.value(key));
  return out;
}

QHash<QByteArray, Json> jsonMapOf(const Json& value) {
  QHash<QByteArray, Json> out;
  for (const auto& [key, item] : value.items()) out.insert(QByteArray::fromStdString(key), item);
  return out;
}

// The counterpart of sessionOf. A field added to Session needs a line in both, and sessionOf must
// cope with its absence in files already written.
Json keptSession(const Session& s) {
  return {{"account", s.account},
          {"session_id", s.sessionId.toStdString()},
          {"device_id", s.deviceId.toStdString()},
          {"client_device_id", s.clientDeviceId.toStdString()},
          {"platform", s.platform.toStdString()},
          {"device_name", s.deviceName.toStdString()},
          {"access_token", s.accessToken.toStdString()},
          {"refresh_token", s.refreshToken.toStdString()},
          {"access_expires_at", keptTime(s.accessExpiresAt)},
          {"refresh_expires_at", keptTime(s.refreshExpiresAt)},
          {"last_seen_at", keptTime(s.lastSeenAt)},
          {"previous_access_token", s.previousAccessToken.toStdString()},
          {"previous_access_expires_at", keptTime(s.previousAccessExpiresAt)}};
}

Session sessionOf(const Json& j) {
  // at() throws when a member is absent and get() when it has another type. Neither is handled
  // here; load catches both and turns them into a message.
  Session s;
  s.account = j.at("account").get<std::string>();
  s.sessionId = bytesOf(j.at("session_id"));
  s.deviceId = bytesOf(j.at("device_id"));
  s.clientDeviceId = bytesOf(j.at("client_device_id"));
  s.platform = bytesOf(j.at("platform"));
  s.deviceName = bytesOf(j.at("device_name"));
  s.accessToken = bytesOf(j.at("access_token"));
  s.refreshToken = bytesOf(j.at("refresh_token"));
  s.accessExpiresAt = timeOf(j.at("access_expires_at"));
  s.refreshExpiresAt = timeOf(j.at("refresh_expires_at"));
  s.lastSeenAt = timeOf(j.at("last_seen_at"));
  // Files written before the previous token was kept have neither member.
  if (j.contains("previous_access_token")) {
    s.previousAccessToken = bytesOf(j.at("previous_access_token"));
    s.previousAccessExpiresAt = timeOf(j.at("previous_access_expires_at"));
  }
  return s;
}

Json keptAccount(const Account& a) {
  // The remembered replies are JSON already, so they are stored unchanged.
  const auto same = [](const Json& value) { return value; };
  Json others = Json::array();
  for (const OtherDevice& d : a.otherDevices) {
    others.push_back({{"ref", d.ref}, {"name", d.name}, {"device_class", d.deviceClass}});
  }
  // The name is not among these members, because it is the key under which the account is stored;
  // restoredAccount gets it as an argument.
  return {{"user_id", a.userId},
          {"dns_filtering_ads", a.dnsFilteringAds},
          {"subscription_id", a.subscriptionId},
          {"plan", a.plan ? Json(*a.plan) : Json(nullptr)},
          {"active", a.active},
          {"plan_started_at", keptTime(a.planStartedAt)},
          {"plan_expires_at", keptTime(a.planExpiresAt)},
          {"device_limit", a.deviceLimit},
          {"balance", a.balance},
          {"trial_offered", a.trialOffered},
          {"trial_used", a.trialUsed},
          {"trial_key", a.trialKey},
          {"purchase_allowed", a.purchaseAllowed},
          {"places", a.places},
          {"other_devices", others},
          {"plan_version", a.planVersion},
          {"plan_executions", keptMap(a.planExecutions, same)},
          {"addon_purchases", keptMap(a.addonPurchases, same)},
          {"releases", keptMap(a.releases, same)}};
}

Account restoredAccount(const std::string& name, const Json& j) {
  Account a;
  a.name = name;
  a.userId = j.at("user_id").get<std::string>();
  // Absent from state kept before accounts had their own filtering: off.
  a.dnsFilteringAds = j.value("dns_filtering_ads", false);
  a.subscriptionId = j.at("subscription_id").get<std::string>();
  // null stands for an account that never had a plan and leaves the optional empty.
  if (!j.at("plan").is_null()) a.plan = j.at("plan").get<std::string>();
  a.active = j.at("active").get<bool>();
  a.planStartedAt = timeOf(j.at("plan_started_at"));
  a.planExpiresAt = timeOf(j.at("plan_expires_at"));
  a.deviceLimit = j.at("device_limit").get<int>();
  a.balance = j.at("balance").get<std::map<std::string, std::int64_t>>();
  a.trialOffered = j.at("trial_offered").get<bool>();
  a.trialUsed = j.at("trial_used").get<bool>();
  a.trialKey = j.at("trial_key").get<std::string>();
  a.purchaseAllowed = j.at("purchase_allowed").get<bool>();
  a.places = j.at("places").get<std::vector<std::string>>();
  for (const Json& d : j.at("other_devices")) {
    a.otherDevices.push_back({d.at("ref").get<std::string>(), d.at("name").get<std::string>(),
                              d.at("device_class").get<std::string>()});
  }
  a.planVersion = j.at("plan_version").get<int>();
  a.planExecutions = jsonMapOf(j.at("plan_executions"));
  a.addonPurchases = jsonMapOf(j.at("addon_purchases"));
  a.releases = jsonMapOf(j.at("releases"));
  return a;
}

Json keptSlot(const NativeConfigSlot& c) {
  return {{"slot_ref", c.slotRef},
          {"subscription_id", c.subscriptionId},
          {"label", c.label},
          {"protocol", c.protocol},
          {"status", c.status},
          {"created_at", c.createdAt},
          {"idempotency_key", c.idempotencyKey}};
}

NativeConfigSlot slotOf(const Json& j) {
  // These values fill the fields by position, so their order must follow the declaration of
  // NativeConfigSlot. All of them are strings, so the compiler would not notice two swapped ones.
  return {j.at("slot_ref").get<std::string>(),       j.at("subscription_id").get<std::string>(),
          j.at("label").get<std::string>(),          j.at("protocol").get<std::string>(),
          j.at("status").get<std::string>(),         j.at("created_at").get<std::string>(),
          j.at("idempotency_key").get<std::string>()};
}

}  // namespace

// Turns the state into the file's text and back. Both directions must name the same members;
// options, lanes and the saved text itself are left out, since they belong to the running program.
struct DefaultBackend::Kept {
  static QByteArray text(const State& s) {
    Json sessions = Json::array();
    for (const Session& session : s.sessions) sessions.push_back(keptSession(session));
    Json accounts = Json::object();
    for (const auto& [name, account] : s.accounts) accounts[name] = keptAccount(account);
    Json configs = Json::array();
    for (const NativeConfigSlot& slot : s.nativeConfigs) configs.push_back(keptSlot(slot));
    // A conversion for the two maps whose values are byte strings. It hides the name of the
    // enclosing function, which is not called from here.
    const auto text = [](const QByteArray& value) { return value.toStdString(); };
    const Json kept = {{"version", kStateVersion},
                       {"started_at", keptTime(s.startedAt)},
                       {"token_key", s.tokenKey.toBase64().toStdString()},
                       {"sessions", sessions},
                       {"accounts", accounts},
                       {"native_configs", configs},
                       {"observed_events", keptSet(s.observedEvents)},
                       {"support_bundles", keptSet(s.supportBundles)},
                       {"read_notices", keptSet(s.readNotices)},
                       {"device_authorizations", keptMap(s.deviceAuthorizations, text)},
                       {"email_challenges", keptMap(s.emailChallenges, text)}};
    // Texts that are not UTF-8 (only a request could have brought one) are
    // kept with replacement characters rather than failing the write.
    return QByteArray::fromStdString(kept.dump(1, ' ', false, Json::error_handler_t::replace)) +
           '\n';
  }

  // Replaces the fixtures' state with the file's; none, or why it cannot.
  static std::optional<QString> load(State& s, const QByteArray& bytes) {
    // Parsing reports bad text by a discarded value; the exceptions caught further down come from
    // reading members.
    const Json kept = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (kept.is_discarded() || !kept.is_object()) return QStringLiteral("not a JSON object");
    try {
      if (kept.at("version").get<int>() != kStateVersion) {
        return QStringLiteral("written by another version of this program");
      }
      // The file is read into a separate state first. A refusal halfway through then leaves `s` as
      // it was, without a mix of fixtures and file contents.
      State loaded;
      loaded.startedAt = timeOf(kept.at("started_at"));
      loaded.tokenKey = QByteArray::fromBase64(bytesOf(kept.at("token_key")));
      // Accounts come before sessions, because each session is checked against them.
      for (const auto& [name, account] : kept.at("accounts").items()) {
        loaded.accounts[name] = restoredAccount(name, account);
      }
      for (const Json& session : kept.at("sessions")) {
        Session restored = sessionOf(session);
        // A session is only ever of a known account: the handlers look it up.
        if (!loaded.accounts.contains(restored.account)) {
          return QStringLiteral("a session of the unknown account %1")
              .arg(QString::fromStdString(restored.account));
        }
        loaded.sessions.push_back(std::move(restored));
      }
      for (const Json& slot : kept.at("native_configs"))
        loaded.nativeConfigs.push_back(slotOf(slot));
      loaded.observedEvents = setOf(kept.at("observed_events"));
      loaded.supportBundles = setOf(kept.at("support_bundles"));
      loaded.readNotices = setOf(kept.at("read_notices"));
      for (const auto& [key, value] : kept.at("device_authorizations").items()) {
        loaded.deviceAuthorizations.insert(QByteArray::fromStdString(key), bytesOf(value));
      }
      for (const auto& [key, value] : kept.at("email_challenges").items()) {
        loaded.emailChallenges.insert(QByteArray::fromStdString(key), bytesOf(value));
      }
      // Neither reader throws on bad content: a broken date gives an invalid time and broken
      // base64 a key of another length. Both are therefore checked here by result.
      if (!loaded.startedAt.isValid() || loaded.tokenKey.size() != 32) {
        return QStringLiteral("no valid start time or token key");
      }
      // Moved one by one instead of assigning the whole state, which would overwrite the options
      // and lanes that create has already put into `s`.
      s.startedAt = loaded.startedAt;
      s.tokenKey = loaded.tokenKey;
      s.sessions = std::move(loaded.sessions);
      s.accounts = std::move(loaded.accounts);
      s.nativeConfigs = std::move(loaded.nativeConfigs);
      s.observedEvents = std::move(loaded.observedEvents);
      s.supportBundles = std::move(loaded.supportBundles);
      s.readNotices = std::move(loaded.readNotices);
      s.deviceAuthorizations = std::move(loaded.deviceAuthorizations);
      s.emailChallenges = std::move(loaded.emailChallenges);
    } catch (const Json::exception& e) {
      return QString::fromUtf8(e.what());
    }
    return std::nullopt;
  }
};

DefaultBackend::DefaultBackend(std::unique_ptr<State> state) : state_(std::move(state)) {}
DefaultBackend::~DefaultBackend() = default;

std::variant<std::unique_ptr<DefaultBackend>, QString> DefaultBackend::create(
    DefaultBackendOptions options) {
  auto state = std::make_unique<State>();
  const QDir dir(options.bundleDirectory);
  // Sorted by name, so the order of the lanes does not depend on the file system. The catalogue's
  // load and latency numbers follow from that order.
  const QStringList files = dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
  if (files.isEmpty()) {
    return QStringLiteral("no lane fixture (*.json) in %1").arg(options.bundleDirectory);
  }
  for (const QString& name : files) {
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::ReadOnly))
      return QStringLiteral("cannot read %1").arg(file.fileName());
    // Asks for one byte more than the limit; getting it shows that the file is too large without
    // reading the rest.
    const QByteArray bytes = file.read(kMaxFixtureBytes + 1);
    if (bytes.size() > kMaxFixtureBytes) return QStringLiteral("%1 is too large").arg(name);
    Lane lane;
    lane.fileName = name.toUtf8();
    const std::string fixture = bytes.toStdString();
    // This parser keeps the position and the raw text of values, which withMembers needs. The mode
    // changes further down use the other JSON type, which can be edited.
    auto document = qm::json::parse(fixture);
    if (!document || !document->root().isObject()) {
      return QStringLiteral("%1 is not a JSON object").arg(name);
    }
    const qm::json::Value& root = document->root();
    const qm::json::Value* server = root.find("server");
    const qm::json::Value* serverId = server ? server->find("server_id") : nullptr;
    const qm::json::Value* displayName = server ? server->find("display_name") : nullptr;
    const qm::json::Value* protocol = root.find("protocol");
    const qm::json::Value* routing = root.find("routing");
    const qm::json::Value* mode = routing ? routing->find("mode") : nullptr;
    if (!serverId || !serverId->isString() || !protocol || !protocol->isString() || !mode ||
        !mode->isString()) {
      return QStringLiteral("%1 lacks server.server_id, protocol or routing.mode").arg(name);
    }
    lane.serverId = serverId->string();
    // A fixture without a display name is shown under its server id.
    lane.displayName =
        displayName && displayName->isString() ? displayName->string() : serverId->string();
    lane.protocol = lowerTrimmed(protocol->string());
    lane.routingMode = lowerTrimmed(mode->string());
    // The fixture serves its own mode as it is written, unless it is a smart
    // bundle without anything to route by; a lane of either tunnel mode also
    // serves the other one.
    const bool tunnelMode = lane.routingMode == kFullTunnel || lane.routingMode == kSmartTunnel;
    // For a fixture that is in neither tunnel mode this says full tunnel, but the value is then
    // not used: such a lane serves its own mode alone.
    const std::string otherMode = lane.routingMode == kFullTunnel ? kSmartTunnel : kFullTunnel;
    std::optional<std::string> own = fixture;
    if (lane.routingMode == kSmartTunnel) {
      const Json parsed = Json::parse(fixture, nullptr, false);
      // A document that is not an object gives the end iterator, so the next test covers that case
      // together with an absent "routing" member.
      const auto routingBlock = parsed.is_object() ? parsed.find("routing") : parsed.end();
      if (routingBlock == parsed.end() || !routingBlock->is_object() ||
          !smartRoutingMaterial(*routingBlock)) {
        // Re-issued in the mode it already has, just to gain the development selector.
        own = bundleInMode(fixture, lane.protocol, kSmartTunnel);
      }
    }
    std::optional<std::string> copy;
    if (tunnelMode) copy = bundleInMode(fixture, lane.protocol, otherMode);
    // A fixture that cannot be re-issued stops the start with its name, instead of failing later
    // at the first request for that mode.
    if (!own || (tunnelMode && !copy)) {
      return QStringLiteral("%1 cannot be issued in both routing modes").arg(name);
    }
    // The fixture's own mode goes in first. laneSummaries and the message about unavailable modes
    // list them in this order.
    lane.bundles.emplace_back(lane.routingMode, std::move(*own));
    if (copy) lane.bundles.emplace_back(otherMode, std::move(*copy));
    for (const auto& [laneMode, text] : lane.bundles) {
      // Both texts are searched, because the requirement may exist in just one of them. A
      // full-tunnel AmneziaWG fixture names no engine, but its smart copy asks for
      // "awg_smart_core_v1".
      const Json parsed = Json::parse(text, nullptr, false);
      const auto execution = parsed.is_object() ? parsed.find("execution") : parsed.end();
      if (execution == parsed.end() || !execution->is_object()) continue;
      const auto required = execution->find("required_capability");
      if (required == execution->end() || !required->is_string()) continue;
      const std::string capability = lowerTrimmed(required->get<std::string>());
      if (!capability.empty() &&
          std::find(lane.requiredCapabilities.begin(), lane.requiredCapabilities.end(),
                    capability) == lane.requiredCapabilities.end()) {
        lane.requiredCapabilities.push_back(capability);
      }
    }
    // Server ids must be unique, since a bundle request finds its lane by the id alone.
    for (const Lane& other : state->lanes) {
      if (other.serverId == lane.serverId) {
        return QStringLiteral("%1 serves server %2 again").arg(name, lane.serverId.c_str());
      }
    }
    state->lanes.push_back(std::move(lane));
  }
  // The options are moved here, after the loop and its messages are done with them. From this
  // point on they are read through `state`.
  state->options = std::move(options);
  if (state->options.defaultAccount.empty()) state->options.defaultAccount = "active";
  // Left unset, the manifest is "current". A name that was given but is blank is an error below,
  // so a mistake in the setting does not pass for the default.
  if (!state->options.updateManifest) state->options.updateManifest = "current";
  const QString manifestName = QString::fromStdString(*state->options.updateManifest);
  if (manifestName.trimmed().isEmpty()) {
    return QStringLiteral("the update manifest fixture name is empty; the fixtures are %1")
        .arg(updateManifestFixtureNames().join(QStringLiteral(", ")));
  }
  if (!updateManifestFixtureNames().contains(manifestName)) {
    return QStringLiteral("no update manifest fixture %1; the fixtures are %2")
        .arg(manifestName, updateManifestFixtureNames().join(QStringLiteral(", ")));
  }
  // Taken after the options are in place, because now() asks the clock they may carry.
  state->startedAt = state->now();
  state->accounts = fixtureAccounts(state->startedAt);
  if (!state->options.stateFile.isEmpty()) {
    const QString& file = state->options.stateFile;
    auto read = readPrivateFile(file, kMaxStateBytes);
    // The read has three outcomes: a problem that stops the start, the file's bytes, or neither,
    // in which case the fixture accounts stay as they are.
    if (const QString* problem = std::get_if<QString>(&read)) return *problem;
    if (const QByteArray* bytes = std::get_if<QByteArray>(&read)) {
      if (auto problem = Kept::load(*state, *bytes)) {
        return QStringLiteral("the state file %1 cannot be read (%2); remove it to start afresh")
            .arg(file, *problem);
      }
      // Remembers the bytes as they are in the file. If the state gives the same text again, the
      // save below writes nothing.
      state->savedText = *bytes;
    }
  }
  // Checked after the file is loaded, because its accounts replace the fixtures and they are the
  // ones sign-ins will look up.
  if (!state->accounts.contains(state->options.defaultAccount)) {
    return QStringLiteral("no account fixture %1")
        .arg(QString::fromStdString(state->options.defaultAccount));
  }
  auto backend = std::unique_ptr<DefaultBackend>(new DefaultBackend(std::move(state)));
  // A new file holds the fixtures from the start.
  if (auto problem = backend->save()) return *problem;
  return backend;
}

QList<QByteArray> DefaultBackend::laneSummaries() const {
  QList<QByteArray> out;
  for (const Lane& lane : state_->lanes) {
    // One line per lane, such as "nl-1 amneziawg full_tunnel smart_tunnel", with the fixture's own
    // mode first.
    std::string line = lane.serverId + ' ' + lane.protocol;
    for (const auto& [mode, text] : lane.bundles) line += ' ' + mode;
    out.append(QByteArray::fromStdString(line));
  }
  return out;
}

namespace {

// The request handlers, over the backend's state.
class Handlers {
 public:
  // Holds nothing but a reference to the state, so a new object for each request costs little and
  // carries nothing over.
  explicit Handlers(DefaultBackend::State& s) : s_(s) {}

  DevBackendReply handle(const HttpRequest& r) {
    if (!r.path.startsWith("/v1/")) return notFound(r);
    // "/v1/client/me" becomes "/client/me", and `seg` is then "client", "me". Handlers that split
    // the whole path themselves count two positions further, for the leading empty part and "v1":
    // seg[2] here is their index 4.
    const QByteArray path = r.path.mid(3);
    const QList<QByteArray> seg = path.mid(1).split('/');
    const QByteArray& m = r.method;

    // Calls made without a session.
    if (path == "/client/auth/activate") return post(m, [&] { return activate(r); });
    if (path == "/client/auth/refresh") return post(m, [&] { return refresh(r); });
    if (path == "/client/auth/test-login") return post(m, [&] { return testLogin(r); });
    // Both exchanges share one handler; the argument is the name of the body member that must
    // carry the grant.
    if (path == "/mobile-auth/exchange") return post(m, [&] { return exchange(r, "code"); });
    if (path == "/mobile-auth/exchange-by-state") {
      return post(m, [&] { return exchange(r, "state"); });
    }
    if (path == "/client/auth/device-authorizations") {
      return post(m, [&] { return createDeviceAuthorization(r); });
    }
    if (path == "/client/auth/device-authorizations/poll") {
      return post(m, [&] { return pollDeviceAuthorization(r); });
    }
    if (path == "/client/trial/email/request") return post(m, [&] { return requestTrialEmail(r); });
    if (path == "/client/trial/email/activate")
      return post(m, [&] { return activateEmailTrial(r); });
    if (path == "/plans/availability") return get(m, [&] { return planCatalog(); });

    // Calls whose path carries a name or an identifier.
    if (seg.size() == 4 && seg[0] == "client" && seg[1] == "updates") {
      return get(m, [&] { return manifest(seg[2], seg[3]); });
    }
    // Another last part, such as ".../slot-1/other", falls through the later tests and ends as
    // 404.
    if (seg.size() == 4 && seg[0] == "client" && seg[1] == "native-configs") {
      if (seg[3] == "revoke")
        return post(m, [&] { return authed(r, &Handlers::revokeNativeConfig); });
      if (seg[3] == "payload") {
        return get(m, [&] { return authed(r, &Handlers::nativeConfigPayload); });
      }
    }
    // Matches a single article. The feed itself has two parts and is found in the table below.
    if (seg.size() == 3 && seg[0] == "client" && seg[1] == "news") {
      return get(m, [&] { return authed(r, &Handlers::newsArticle); });
    }
    if (seg.size() == 5 && seg[0] == "client" && seg[1] == "notifications" && seg[2] == "inbox" &&
        seg[4] == "read") {
      return post(m, [&] { return authed(r, &Handlers::markRead); });
    }
    if (seg.size() == 4 && seg[0] == "client" && seg[1] == "diagnostics" &&
        seg[2] == "support-bundles") {
      if (m != "DELETE") return notAllowed();
      return authed(r, &Handlers::deleteSupportBundle);
    }

    // The calls at a fixed path that need a signed-in session; a path that
    // is listed but not with the request's method is not allowed.
    struct Route {
      const char* method;
      const char* path;
      Authed handler;
    };
    // A path may stand here several times with different methods. Paths are compared whole, so a
    // path with an identifier in it has to be matched above.
    static constexpr Route kAuthedRoutes[] = {
        {"POST", "/client/auth/logout", &Handlers::logout},
        {"POST", "/client/vpn/session", &Handlers::bundle},
        {"GET", "/client/vpn/catalog", &Handlers::catalog},
        {"GET", "/client/native-configs", &Handlers::listNativeConfigs},
        {"POST", "/client/native-configs", &Handlers::issueNativeConfig},
        {"GET", "/client/settings", &Handlers::settings},
        {"PUT", "/client/settings", &Handlers::putSettings},
        {"GET", "/client/news", &Handlers::news},
        {"GET", "/client/notifications/inbox", &Handlers::inbox},
        {"POST", "/client/diagnostics/events", &Handlers::observabilityEvent},
        {"POST", "/client/network-diagnosis", &Handlers::diagnosis},
        {"POST", "/client/recovery-diagnosis", &Handlers::diagnosis},
        {"POST", "/client/diagnostics/support-bundles", &Handlers::uploadSupportBundle},
        {"GET", "/client/me", &Handlers::me},
        {"GET", "/client/trial", &Handlers::trialOffer},
        {"POST", "/client/trial/activate", &Handlers::activateTrial},
        {"GET", "/client/subscription/plan-change/quote", &Handlers::planChangeQuote},
        {"POST", "/client/subscription/plan-change/schedule", &Handlers::schedulePlanChange},
        {"POST", "/client/subscription/plan-change/execute", &Handlers::executePlanChange},
        {"GET", "/client/devices", &Handlers::devices},
        {"POST", "/client/devices/release", &Handlers::releaseDevice},
        {"GET", "/client/subscription/device-addon/packages", &Handlers::addonPackages},
        {"POST", "/client/subscription/device-addon/quote", &Handlers::addonQuote},
        {"POST", "/client/subscription/device-addon", &Handlers::addonPurchase},
        {"GET", "/client/referral", &Handlers::referral},
    };
    // Tells 405 from 404. DELETE on "/client/native-configs" meets its GET and POST rows, runs
    // neither, and leaves this true.
    bool knownPath = false;
    for (const Route& route : kAuthedRoutes) {
      if (path != route.path) continue;
      if (m == route.method) return authed(r, route.handler);
      knownPath = true;
    }
    if (knownPath) return notAllowed();
    return notFound(r);
  }

 private:
  using Authed = DevBackendReply (Handlers::*)(const HttpRequest&, Session&);

  template <typename F>
  DevBackendReply post(const QByteArray& method, F&& f) {
    // `f` is called after the method has been accepted, so a handler that changes state does not
    // run for a wrong method.
    return method == "POST" ? f() : notAllowed();
  }
  template <typename F>
  DevBackendReply get(const QByteArray& method, F&& f) {
    return method == "GET" ? f() : notAllowed();
  }
  static DevBackendReply notAllowed() {
    return errorReply(405, "METHOD_NOT_ALLOWED", "method not allowed on this path");
  }
  static DevBackendReply notFound(const HttpRequest& r) {
    return errorReply(404, "NOT_FOUND",
                      "no endpoint " + r.method.toStdString() + ' ' + r.path.toStdString());
  }
  static DevBackendReply badRequest(const std::string& message) {
    return errorReply(400, "INVALID_REQUEST", message);
  }

  // Runs `handler` for the session of the request's bearer token.
  DevBackendReply authed(const HttpRequest& r, Authed handler) {
    const QByteArray header = r.header("authorization");
    // The scheme name is case-insensitive.
    if (header.size() <= 7 || header.left(7).compare("bearer ", Qt::CaseInsensitive) != 0) {
      return errorReply(401, "UNAUTHORIZED", "a bearer token is required");
    }
    // Skips the seven characters of "Bearer "; further spaces around the token are trimmed.
    const QByteArray token = header.mid(7).trimmed();
    for (Session& session : s_.sessions) {
      // The token is matched against the current one first, then against the one before it. The
      // test for an empty previous token keeps a session that was never refreshed from matching on
      // it.
      const bool current = session.accessToken == token;
      const bool previous = !current && !session.previousAccessToken.isEmpty() &&
                            session.previousAccessToken == token;
      if (!current && !previous) continue;
      // The two tokens have their own expiry times, so a replaced token ends when it would have
      // ended without the refresh.
      const QDateTime& expiresAt =
          current ? session.accessExpiresAt : session.previousAccessExpiresAt;
      // The moment of expiry itself counts as expired. The code differs from that of an unknown
      // token, so a client can tell that a refresh may help.
      if (s_.now() >= expiresAt) {
        return errorReply(401, "ACCESS_TOKEN_EXPIRED", "the access token has expired");
      }
      // Set before the handler runs, so a call that the handler refuses still counts as activity.
      session.lastSeenAt = s_.now();
      // The handler gets a reference into the session list and may erase that very session.
      // Returning at once means the loop does not touch the list again.
      return (this->*handler)(r, session);
    }
    return errorReply(401, "UNAUTHORIZED", "the access token is not valid");
  }

  // ---- Sessions ----------------------------------------------------------

  QByteArray accessToken(const std::string& userId, const QByteArray& sessionId,
                         const QDateTime& now) {
    Json header;
    header["alg"] = "HS256";
    header["typ"] = "JWT";
    Json payload;
    payload["sub"] = userId;
    // Carries the session id, which a refresh does not change, so tokens from before and after it
    // name the same session.
    payload["sid"] = sessionId.toStdString();
    payload["scp"] = {"vpn:session", "vpn:catalog"};
    payload["iat"] = now.toSecsSinceEpoch();
    payload["exp"] = now.toSecsSinceEpoch() + kAccessTtlSeconds;
    // Two tokens issued to a session within one second would otherwise be identical, since the
    // other claims count whole seconds.
    payload["jti"] = randomHex(8).toStdString();
    // The usual JWT form: the MAC covers the two encoded parts with the dot between them, and is
    // then added as a third part.
    const QByteArray signingInput = base64Url(QByteArray::fromStdString(header.dump())) + '.' +
                                    base64Url(QByteArray::fromStdString(payload.dump()));
    return signingInput + '.' +
           base64Url(QMessageAuthenticationCode::hash(signingInput, s_.tokenKey,
                                                      QCryptographicHash::Sha256));
  }

  void issueTokens(Session& session) {
    const QDateTime now = s_.now();
    // The outgoing token is saved before it is overwritten. There is room for one: after a second
    // refresh the first token stops working, even if its hour is not over.
    session.previousAccessToken = session.accessToken;
    session.previousAccessExpiresAt = session.accessExpiresAt;
    // Needs session.account to be set and known; at() throws for an unknown account, and
    // Kept::load refuses such sessions for that reason.
    session.accessToken =
        accessToken(s_.accounts.at(session.account).userId, session.sessionId, now);
    // Carries no content of its own, so it means something just through the session that stores
    // it.
    session.refreshToken = base64Url(randomBytes(32));
    session.accessExpiresAt = now.addSecs(kAccessTtlSeconds);
    session.refreshExpiresAt = now.addSecs(kRefreshTtlSeconds);
    session.lastSeenAt = now;
  }

  static Json sessionJson(const Session& session) {
    Json body;
    body["access_token"] = session.accessToken.toStdString();
    body["refresh_token"] = session.refreshToken.toStdString();
    body["token_type"] = "Bearer";
    body["expires_in"] = kAccessTtlSeconds;
    body["refresh_expires_at"] = iso(session.refreshExpiresAt);
    body["session"] = {{"session_id", session.sessionId.toStdString()},
                       {"client_device_id", session.clientDeviceId.toStdString()}};
    body["scopes"] = {"vpn:session", "vpn:catalog"};
    return body;
  }

  DevBackendReply signIn(const QByteArray& deviceId, const QByteArray& platform,
                         const QByteArray& deviceName, const std::string& account) {
    Session session;
    // The account has to be filled in before issueTokens, which looks up its user id for the
    // token.
    session.account = account;
    session.sessionId = "ses-" + randomHex(12);
    session.deviceId = deviceId;
    // The first 24 of the hash's 64 hex digits. The same device id gives the same ref, so signing
    // in again uses the place the device already has.
    session.clientDeviceId = "cd-" + sha256Hex(deviceId).left(24);
    session.platform = platform;
    session.deviceName = deviceName;
    issueTokens(session);
    // Signing in succeeds even when no place is free. The device then has a session, and `me`
    // reports DEVICE_LIMIT_EXCEEDED.
    s_.accounts.at(account).takePlaceIfFree(session.clientDeviceId.toStdString());
    // Earlier sessions of the device are kept; deviceSessions later shows them as one device.
    s_.sessions.push_back(session);
    return jsonReply(200, sessionJson(session));
  }

  // The `device` object of activation and the browser exchanges.
  DevBackendReply signInWithDevice(const Json& body, const std::string& account) {
    const auto device = body.find("device");
    if (device == body.end() || !device->is_object()) return badRequest("device is required");
    const auto deviceId = text(*device, "device_id");
    if (!deviceId) return badRequest("device.device_id is required");
    return signIn(QByteArray::fromStdString(*deviceId),
                  QByteArray::fromStdString(text(*device, "platform").value_or("WINDOWS")),
                  QByteArray::fromStdString(text(*device, "device_name").value_or("")), account);
  }

  static bool isActivationCode(const std::string& code) {
    // "QM" and four groups of four capitals or digits. This accepts more letters than
    // newActivationCode uses.
    static const QRegularExpression pattern(QStringLiteral("^QM-[A-Z0-9]{4}(?:-[A-Z0-9]{4}){3}$"));
    return pattern.match(QString::fromStdString(code)).hasMatch();
  }

  static QByteArray newActivationCode() {
    // 32 characters, without I, L, O and U. The result fits the form that isActivationCode asks
    // for.
    static const char kAlphabet[] = "ABCDEFGHJKMNPQRSTVWXYZ0123456789";
    QByteArray code = "QM";
    for (int group = 0; group < 4; ++group) {
      code += '-';
      for (int i = 0; i < 4; ++i) {
        // The size of the array counts the closing zero byte, so one is taken off to keep it from
        // being drawn.
        code += kAlphabet[QRandomGenerator::system()->bounded(int(sizeof(kAlphabet) - 1))];
      }
    }
    return code;
  }

  DevBackendReply activate(const HttpRequest& r) {
    const auto body = jsonObjectBody(r);
    if (!body) return badRequest("the body must be a JSON object");
    const auto code = text(*body, "activation_code");
    if (!code || !isActivationCode(*code)) {
      return errorReply(400, "INVALID_ACTIVATION_CODE",
                        "activation codes look like QM-XXXX-XXXX-XXXX-XXXX");
    }
    // The default stands for any well-formed code that is not in the fixture table, including the
    // codes this backend hands out for pairings and e-mail trials.
    std::string account = s_.options.defaultAccount;
    for (const FixtureCode& fixture : kFixtureCodes) {
      if (*code == fixture.code) account = fixture.account;
    }
    return signInWithDevice(*body, account);
  }

  DevBackendReply refresh(const HttpRequest& r) {
    const auto body = jsonObjectBody(r);
    if (!body) return badRequest("the body must be a JSON object");
    const auto token = text(*body, "refresh_token");
    if (!token) return badRequest("refresh_token is required");
    for (Session& session : s_.sessions) {
      if (session.refreshToken.toStdString() != *token) continue;
      // An expired refresh token leaves the loop and gets the same answer as an unknown one, and
      // the session is left unchanged.
      if (s_.now() >= session.refreshExpiresAt) break;
      issueTokens(session);  // the old refresh token stops working
      // A device without a place takes one that has come free.
      s_.accounts.at(session.account).takePlaceIfFree(session.clientDeviceId.toStdString());
      return jsonReply(200, sessionJson(session));
    }
    return errorReply(401, "INVALID_REFRESH_TOKEN", "the refresh token is not valid");
  }

  DevBackendReply logout(const HttpRequest& r, Session& session) {
    const auto body = jsonObjectBody(r);
    if (!body || !boolean(*body, "all_devices")) return badRequest("all_devices is required");
    const bool all = body->at("all_devices").get<bool>();
    const QByteArray sessionId = session.sessionId;  // `session` dies below
    // Copied for the same reason as the id: the erase below compares against it while sessions are
    // being moved and destroyed.
    const std::string account = session.account;
    // "All devices" are this account's: other accounts keep their sessions.
    std::erase_if(s_.sessions, [&](const Session& s) {
      return s.sessionId == sessionId || (all && s.account == account);
    });
    // The device keeps its place on the account after signing out; releaseDevice is what frees
    // one.
    return DevBackendReply::empty(204);
  }

  DevBackendReply testLogin(const HttpRequest& r) {
    const QByteArray secret = r.header("x-client-test-login-auth");
    // Checked before the comparison, so that with no secret set a request without the header
    // cannot count as a match.
    if (s_.options.testLoginSecret.isEmpty()) {
      return errorReply(403, "TEST_LOGIN_DISABLED",
                        "test login needs DEV_TEST_LOGIN_SECRET in the backend's environment");
    }
    if (!qm::crypto::constantTimeEqual(secret.toStdString(),
                                       s_.options.testLoginSecret.toStdString())) {
      return errorReply(401, "TEST_LOGIN_DENIED", "the test-login secret does not match");
    }
    const auto body = jsonObjectBody(r);
    if (!body) return badRequest("the body must be a JSON object");
    const auto ref = text(*body, "external_ref");
    const auto deviceId = text(*body, "device_id");
    if (!ref || !deviceId) return badRequest("external_ref and device_id are required");
    return signIn(QByteArray::fromStdString(*deviceId),
                  QByteArray::fromStdString(text(*body, "platform").value_or("WINDOWS")),
                  QByteArray::fromStdString(text(*body, "device_name").value_or("")),
                  s_.options.defaultAccount);
  }

  DevBackendReply exchange(const HttpRequest& r, const char* grant) {
    const auto body = jsonObjectBody(r);
    if (!body) return badRequest("the body must be a JSON object");
    // Both values just have to be present. No browser flow ran here that would give something to
    // compare them with, so the development account is signed in.
    if (!text(*body, grant) || !text(*body, "code_verifier")) {
      return badRequest(std::string(grant) + " and code_verifier are required");
    }
    return signInWithDevice(*body, s_.options.defaultAccount);
  }

  DevBackendReply createDeviceAuthorization(const HttpRequest& r) {
    const auto body = jsonObjectBody(r);
    if (!body || !text(*body, "device_id") || !text(*body, "platform")) {
      return badRequest("device_id and platform are required");
    }
    static const char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    QByteArray userCode;
    for (int i = 0; i < 8; ++i) {
      // Puts the dash in the middle, which makes nine characters such as "AB12-CD34".
      if (i == 4) userCode += '-';
      userCode += kAlphabet[QRandomGenerator::system()->bounded(int(sizeof(kAlphabet) - 1))];
    }
    const QByteArray selector = base64Url(randomBytes(32));  // 43 characters
    // The activation code is made now and waits under the selector until the client polls.
    s_.deviceAuthorizations.insert(selector, newActivationCode());
    Json reply;
    reply["selector"] = selector.toStdString();
    reply["user_code"] = userCode.toStdString();
    // A path without a host, with the user code written without its dash: "AB12-CD34" becomes
    // "/tv?code=AB12CD34".
    reply["verification_uri_complete"] =
        "/tv?code=" + QByteArray(userCode).replace("-", "").toStdString();
    reply["expires_at"] = iso(s_.now().addSecs(600));
    reply["interval"] = 5;
    return jsonReply(200, reply);
  }

  // A known selector is authorised at its first poll: the development
  // account confirms every pairing.
  DevBackendReply pollDeviceAuthorization(const HttpRequest& r) {
    const auto body = jsonObjectBody(r);
    const auto selector = body ? text(*body, "selector") : std::nullopt;
    if (!selector) return badRequest("selector is required");
    // Taking the entry removes it, so a selector gives its code once and a second poll gets 404.
    // An unknown selector gives an empty code and the same answer.
    const QByteArray code = s_.deviceAuthorizations.take(QByteArray::fromStdString(*selector));
    if (code.isEmpty())
      return errorReply(404, "DEVICE_AUTHORIZATION_NOT_FOUND", "unknown selector");
    Json reply;
    reply["status"] = "authorized";
    reply["activation_code"] = code.toStdString();
    return jsonReply(200, reply);
  }

  // ---- VPN ---------------------------------------------------------------

  DevBackendReply bundle(const HttpRequest& r, Session&) {
    const auto body = jsonObjectBody(r);
    if (!body) return badRequest("the body must be a JSON object");
    const auto serverId = text(*body, "server_id");
    const auto protocol = text(*body, "protocol");
    const auto routingMode = text(*body, "routing_mode");
    if (!serverId || !protocol || !routingMode) {
      return badRequest("server_id, protocol and routing_mode are required");
    }
    const Lane* lane = nullptr;
    for (const Lane& candidate : s_.lanes) {
      // The loop runs to the end without harm, because create refuses two lanes with the same
      // server id.
      if (candidate.serverId == *serverId) lane = &candidate;
    }
    if (!lane) return errorReply(404, "SERVER_NOT_FOUND", "no server " + *serverId);
    // A known server with the wrong protocol is a conflict and not "not found"; the message names
    // the protocol that would work.
    if (lane->protocol != lowerTrimmed(*protocol)) {
      return errorReply(409, "PROTOCOL_UNAVAILABLE",
                        *serverId + " serves only the protocol " + lane->protocol);
    }
    const std::string* fixture = lane->bundleFor(lowerTrimmed(*routingMode));
    if (!fixture) {
      std::string modes;
      for (const auto& [mode, text] : lane->bundles) modes += (modes.empty() ? "" : ", ") + mode;
      return errorReply(409, "ROUTING_MODE_UNAVAILABLE",
                        *serverId + " serves only the routing modes " + modes);
    }
    const QDateTime now = s_.now();
    // Stamped at each request, so a bundle is valid for twelve hours from when it was asked for.
    // The fixture in the lane is not changed.
    const auto dated = withMembers(
        *fixture, {{"issued_at", iso(now)}, {"expires_at", iso(now.addSecs(kBundleTtlSeconds))}});
    if (!dated) return errorReply(500, "BUNDLE_FIXTURE_INVALID", "the lane fixture cannot be read");
    qm::bundle_signer::SigningOptions signing;
    // No HMAC secret is given, so the bundle gets the Ed25519 block alone. The context prefix is
    // the built-in default of SigningOptions.
    signing.seed = s_.options.signingSeed;
    signing.keyId = s_.options.signingKeyId;
    auto signedBundle = qm::bundle_signer::signBundle(*dated, signing);
    if (!signedBundle) return errorReply(500, "BUNDLE_SIGNING_FAILED", signedBundle.error().text());
    // Joined as text instead of going through the JSON type, so the signed bundle reaches the
    // client exactly as the signer wrote it.
    return DevBackendReply::json(200,
                                 "{\"bundle\":" + QByteArray::fromStdString(*signedBundle) + "}");
  }

  Json catalogServers() const {
    Json servers = Json::array();
    int index = 0;
    for (const Lane& lane : s_.lanes) {
      QString city = QString::fromStdString(lane.displayName);
      // Drops a number at the end together with the space before it: "Riga 2" becomes "Riga".
      city.remove(QRegularExpression(QStringLiteral("\\s*\\d+$")));
      Json server;
      server["id"] = lane.serverId;
      server["display_name"] = lane.displayName;
      // The first two characters of the server id are taken for the country: "nl-1" gives "NL".
      server["country_code"] =
          QString::fromStdString(lane.serverId).left(2).toUpper().toStdString();
      server["city"] = city.toStdString();
      // Made-up figures that grow with the position, so that servers can be told apart: the first
      // has 20 ms and 20 percent load, the second 30 ms and 25 percent.
      server["latency_hint_ms"] = 20 + 10 * index;
      server["load_percent"] = 20 + 5 * index;
      server["available_slots"] = 500;
      server["capacity_remaining_percent"] = 80 - 5 * index;
      server["health_status"] = "healthy";
      // The braces make a list with one entry, where a plain assignment would make a string.
      server["protocols"] = {lane.protocol};
      server["recommended_protocol"] = lane.protocol;
      // Connectable, and offering every engine its bundles need on the
      // client's platform ("<capability>_windows"): a client connects a
      // Smart AWG lane only on a server that says so.
      Json capabilities = {{"connectable", true}};
      for (const std::string& required : lane.requiredCapabilities) {
        // For example "awg_smart_core_v1_windows". A lane whose bundles need no special engine has
        // "connectable" alone.
        capabilities[required + "_" + kCatalogPlatform] = true;
      }
      server["capabilities"] = capabilities;
      servers.push_back(server);
      ++index;
    }
    return servers;
  }

  DevBackendReply catalog(const HttpRequest& r, Session&) {
    const Json servers = catalogServers();
    // Made from the server list alone. The list follows from the lanes, so the tag stays the same
    // until the fixtures differ.
    const QByteArray etag =
        "\"" + sha256Hex(QByteArray::fromStdString(servers.dump())).left(32) + "\"";
    // The header is compared as a whole, quotes included; a list of several tags does not match
    // and gets the full reply.
    if (r.header("if-none-match") == etag) {
      DevBackendReply reply = DevBackendReply::empty(304);
      reply.headers.append(qMakePair(QByteArray("etag"), etag));
      return reply;
    }
    Json body;
    body["servers"] = servers;
    body["etag"] = etag.toStdString();
    body["updated_at"] = iso(s_.startedAt);
    DevBackendReply reply = jsonReply(200, body);
    reply.headers.append(qMakePair(QByteArray("etag"), etag));
    return reply;
  }

  DevBackendReply manifest(const QByteArray& platform, const QByteArray& channel) {
    // Any platform and channel of this form gets a manifest, and both names are repeated in the
    // reply; others get 404.
    static const QRegularExpression token(QStringLiteral("^[a-z0-9][a-z0-9._-]*$"));
    if (!token.match(QString::fromUtf8(platform)).hasMatch() ||
        !token.match(QString::fromUtf8(channel)).hasMatch()) {
      return errorReply(404, "UPDATE_CHANNEL_NOT_FOUND", "unknown platform or channel");
    }
    Json body;
    body["schema"] = "quellmark.client-update-manifest.v1";
    body["platform"] = platform.toStdString();
    body["channel"] = channel.toStdString();
    const std::string build(qm::build::kVersion);
    const std::string& fixture = s_.options.updateManifest.value();
    const bool offered = fixture == "available" || fixture == "required";
    const std::string next = offered ? nextMinorVersion(build) : build;
    body["latestVersion"] = next;
    // For a build 1.3.7, "current" gives latest and minimum 1.3.7, "available" latest 1.4.0 with
    // minimum 1.3.7, and "required" 1.4.0 for both, which puts the running build below the
    // minimum.
    body["minSupportedVersion"] = fixture == "required" ? next : build;
    body["blockedVersions"] = Json::array();
    body["forceUpdate"] = false;
    body["rollout"] = {{"percent", 100}};
    // With nothing newer on offer, the manifest has no download members.
    if (offered) {
      // A Windows installer that passes every trust check of the client.
      const std::string host = "download." + std::string(qm::build::kClientTrustedUpdateDomain);
      const std::string file = "Quellmark-" + next + ".msi";
      body["downloadUrl"] = "https://" + host + "/windows/" + file;
      body["downloadHost"] = host;
      body["sha256"] = std::string(64, 'a');
      body["expectedPublisher"] = "CN=" + std::string(qm::build::kClientTrustedPublisherCommonName);
      body["artifactKind"] = "windows_msi";
      body["installMode"] = "verified_helper";
      body["artifactMetadata"] = {{"fileName", file}, {"sizeBytes", 104857600}};
    }
    return jsonReply(200, body);
  }

  // ---- Router configurations ---------------------------------------------

  static Json nativeConfigJson(const NativeConfigSlot& slot) {
    Json out;
    out["slot_ref"] = slot.slotRef;
    out["subscription_id"] = slot.subscriptionId;
    out["label"] = slot.label;
    out["created_at"] = slot.createdAt;
    out["retry_required"] = false;
    out["protocol"] = slot.protocol;
    out["status"] = slot.status;
    return out;
  }

  // The asking account's own configuration; another account's is unknown.
  NativeConfigSlot* findSlot(const QByteArray& slotRef, const Session& session) {
    // The subscription id stands for the owner, since slots do not carry the account's name.
    const std::string& owner = s_.accounts.at(session.account).subscriptionId;
    for (NativeConfigSlot& slot : s_.nativeConfigs) {
      // The pointer is into the vector and holds until a slot is added. Callers use it within the
      // same request.
      if (slot.slotRef == slotRef.toStdString() && slot.subscriptionId == owner) return &slot;
    }
    return nullptr;
  }

  DevBackendReply listNativeConfigs(const HttpRequest&, Session& session) {
    const std::string& owner = s_.accounts.at(session.account).subscriptionId;
    Json configs = Json::array();
    for (const NativeConfigSlot& slot : s_.nativeConfigs) {
      // Revoked slots stay in the state but are not listed.
      if (slot.status == "ACTIVE" && slot.subscriptionId == owner) {
        configs.push_back(nativeConfigJson(slot));
      }
    }
    Json body;
    body["configs"] = configs;
    return jsonReply(200, body);
  }

  DevBackendReply issueNativeConfig(const HttpRequest& r, Session& session) {
    const auto body = jsonObjectBody(r);
    if (!body) return badRequest("the body must be a JSON object");
    const auto protocol = text(*body, "protocol");
    const auto key = text(*body, "idempotency_key");
    const auto label = body->find("label");
    if (!protocol || (*protocol != "awg" && *protocol != "vless")) {
      return badRequest("protocol must be awg or vless");
    }
    if (!key) return badRequest("idempotency_key is required");
    // Looked up directly because a label may be empty, which text() would report as absent.
    if (label == body->end() || !label->is_string()) return badRequest("label must be a string");
    const std::string& owner = s_.accounts.at(session.account).subscriptionId;
    for (const NativeConfigSlot& slot : s_.nativeConfigs) {
      // A repeated key gives the slot made the first time, with 200 where the first reply had 201.
      // If it has been revoked since, the reply says so and no new slot is made.
      if (slot.idempotencyKey == *key && slot.subscriptionId == owner) {
        return jsonReply(200, nativeConfigJson(slot));
      }
    }
    // Filled by position, so the order follows the fields of NativeConfigSlot.
    NativeConfigSlot slot{"slot-" + randomHex(8).toStdString(),
                          owner,
                          label->get<std::string>(),
                          *protocol,
                          "ACTIVE",
                          iso(s_.now()),
                          *key};
    s_.nativeConfigs.push_back(slot);
    return jsonReply(201, nativeConfigJson(slot));
  }

  DevBackendReply revokeNativeConfig(const HttpRequest& r, Session& session) {
    // In "/v1/client/native-configs/slot-1/revoke" the split gives an empty part, "v1", "client",
    // "native-configs" and then the slot at index 4.
    NativeConfigSlot* slot = findSlot(r.path.split('/').value(4), session);
    if (!slot) return errorReply(404, "NATIVE_CONFIG_NOT_FOUND", "unknown configuration");
    // Revoking twice gives the same reply. The slot is not erased, since that would shift the
    // addresses of the account's later slots.
    slot->status = "REVOKED";
    return jsonReply(200, nativeConfigJson(*slot));
  }

  // A key of the configuration: the same at every download of the slot.
  QByteArray slotKey(const NativeConfigSlot& slot, const char* role) const {
    // A MAC over "<slot>|<role>" gives 32 bytes, the size of such a key, without storing anything.
    // The role keeps the two values of a slot apart.
    return QMessageAuthenticationCode::hash(QByteArray::fromStdString(slot.slotRef) + '|' + role,
                                            s_.tokenKey, QCryptographicHash::Sha256)
        .toBase64();
  }

  // Placeholder configurations with documentation addresses: they have the
  // shape of real ones and reach nothing, and a slot's text never changes.
  // An account's routers alternate: the first, third, ... have one IPv4
  // address, the second, fourth, ... an IPv4 and an IPv6 one.
  DevBackendReply nativeConfigPayload(const HttpRequest& r, Session& session) {
    const NativeConfigSlot* slot = findSlot(r.path.split('/').value(4), session);
    if (!slot || slot->status != "ACTIVE") {
      return errorReply(404, "NATIVE_CONFIG_NOT_FOUND", "unknown configuration");
    }
    DevBackendReply reply;
    reply.headers.append(
        qMakePair(QByteArray("content-type"), QByteArray("text/plain; charset=utf-8")));
    if (slot->protocol == "awg") {
      int ordinal = 0;
      for (const NativeConfigSlot& other : s_.nativeConfigs) {
        // Counts the account's AmneziaWG slots up to and including this one, revoked ones too, so
        // a slot's number does not change once it has been given.
        if (other.subscriptionId == slot->subscriptionId && other.protocol == "awg") ++ordinal;
        if (&other == slot) break;
      }
      // The first slot gets host 2, since 1 is the DNS address, and the 250th gets 251. The next
      // one starts at 2 again, which keeps the number inside one address byte.
      const QByteArray host = QByteArray::number(2 + (ordinal - 1) % 250);
      const bool dual = ordinal % 2 == 0;
      reply.body =
          "[Interface]\nPrivateKey = " + slotKey(*slot, "private") + "\nAddress = 10.66.0." + host +
          "/32" + (dual ? ", fd66::" + host + "/128" : QByteArray()) +
          "\nDNS = 10.66.0.1\n\n[Peer]\nPublicKey = " + slotKey(*slot, "public") +
          "\nAllowedIPs = 0.0.0.0/0" + (dual ? ", ::/0" : "") + "\nEndpoint = 192.0.2.30:51820\n";
    } else {
      // The label goes into the part after "#", so spaces and special characters in it have to be
      // percent-encoded.
      reply.body = "vless://" + QByteArray::fromStdString(slot->slotRef) +
                   "@192.0.2.40:443?security=reality&type=tcp#" +
                   QUrl::toPercentEncoding(QString::fromStdString(slot->label));
    }
    return reply;
  }

  // ---- Settings, news and notices ----------------------------------------

  // Each account keeps its own filtering; an account that never had a plan
  // or a trial cannot use it.
  static Json settingsJson(const Account& a) {
    Json body;
    // A lapsed plan still counts, because the account once had it; so does a used trial.
    body["dns_filtering_available"] = a.plan.has_value() || a.trialUsed;
    body["dns_filtering"] = a.dnsFilteringAds ? "ads" : "off";
    body["dns_filtering_mask"] = a.dnsFilteringAds ? 1 : 0;
    return body;
  }

  DevBackendReply settings(const HttpRequest&, Session& session) {
    return jsonReply(200, settingsJson(accountOf(session)));
  }

  DevBackendReply putSettings(const HttpRequest& r, Session& session) {
    const auto body = jsonObjectBody(r);
    // A body that is not JSON and one without the member end in the same refusal.
    const auto value = body ? text(*body, "dns_filtering") : std::nullopt;
    if (!value || (*value != "ads" && *value != "off")) {
      return badRequest("dns_filtering must be ads or off");
    }
    Account& account = accountOf(session);
    account.dnsFilteringAds = *value == "ads";
    return jsonReply(200, settingsJson(account));
  }

  Json articleJson(const Article& a, bool full) const {
    Json out;
    out["id"] = a.id;
    out["slug"] = a.slug;
    out["title"] = a.title;
    out["excerpt"] = a.excerpt;
    out["publishedAt"] = iso(s_.startedAt.addSecs(-a.daysAgo * kDay));
    if (a.coverPath != nullptr) out["coverMedia"] = Json::object({{"url", webPage(a.coverPath)}});
    // The feed leaves the text out; a client gets it by asking for the one article.
    if (full) out["content"] = a.content;
    return out;
  }

  // Pages of the feed: the cursor is "after-<n>", the number of articles
  // already given; an unknown cursor is refused.
  DevBackendReply news(const HttpRequest& r, Session&) {
    const QUrlQuery query(QString::fromUtf8(r.query));
    int start = 0;
    if (query.hasQueryItem(QStringLiteral("cursor"))) {
      const QString cursor = query.queryItemValue(QStringLiteral("cursor"));
      bool ok = false;
      // "after-2" gives 2. Without the prefix `ok` stays false, so the test below refuses the
      // cursor.
      start = cursor.startsWith(QStringLiteral("after-")) ? cursor.mid(6).toInt(&ok) : 0;
      // Zero is refused as well, since a first page is asked for without a cursor. A position at
      // or past the end cannot have come from an earlier reply.
      if (!ok || start <= 0 || start >= static_cast<int>(std::size(kArticles))) {
        return badRequest("unknown cursor");
      }
    }
    bool limitOk = false;
    const int limit = query.queryItemValue(QStringLiteral("limit")).toInt(&limitOk);
    // A limit that is absent, zero, negative or not a number gives the page size, and a larger one
    // is cut down to it.
    const int size = limitOk && limit > 0 ? std::min(limit, kNewsPageSize) : kNewsPageSize;
    const int end = std::min(start + size, static_cast<int>(std::size(kArticles)));
    Json items = Json::array();
    for (int i = start; i < end; ++i) items.push_back(articleJson(kArticles[i], false));
    Json body;
    body["items"] = items;
    // With three articles the first page ends at 2 and carries "after-2"; the second gives the
    // last article and no cursor, which tells the client to stop.
    if (end < static_cast<int>(std::size(kArticles))) {
      body["nextCursor"] = "after-" + std::to_string(end);
    }
    return jsonReply(200, body);
  }

  DevBackendReply newsArticle(const HttpRequest& r, Session&) {
    const QByteArray id = r.path.split('/').value(4);
    for (const Article& a : kArticles) {
      if (id == a.id) return jsonReply(200, articleJson(a, true));
    }
    return errorReply(404, "NEWS_ARTICLE_NOT_FOUND", "unknown article");
  }

  // Read marks are kept per account as "<account>/<notice id>".
  static QByteArray readKey(const Session& session, const char* noticeId) {
    // The account's name is part of the key, so one account's read mark does not show in another's
    // inbox. Its sessions share the mark.
    return QByteArray::fromStdString(session.account) + '/' + noticeId;
  }

  Json noticeJson(const Notice& n, const Session& session) const {
    Json out;
    out["id"] = n.id;
    out["category"] = n.category;
    out["priority"] = n.priority;
    out["title"] = n.title;
    out["body"] = n.body;
    out["createdAt"] = iso(s_.startedAt.addSecs(-n.hoursAgo * 3600));
    if (n.targetPath != nullptr) out["targetUrl"] = webPage(n.targetPath);
    if (s_.readNotices.contains(readKey(session, n.id))) out["readAt"] = iso(s_.now());
    return out;
  }

  DevBackendReply inbox(const HttpRequest&, Session& session) {
    Json items = Json::array();
    int unread = 0;
    for (const Notice& n : kNotices) {
      items.push_back(noticeJson(n, session));
      if (!s_.readNotices.contains(readKey(session, n.id))) ++unread;
    }
    Json body;
    body["items"] = items;
    body["unreadCount"] = unread;
    return jsonReply(200, body);
  }

  DevBackendReply markRead(const HttpRequest& r, Session& session) {
    // Index 5, one further than for other paths, because "inbox" stands between "notifications"
    // and the id.
    const QByteArray id = r.path.split('/').value(5);
    for (const Notice& n : kNotices) {
      if (id != n.id) continue;
      // Marked before the reply is built, so that the notice in the reply already counts as read.
      // Marking it again changes nothing.
      s_.readNotices.insert(readKey(session, n.id));
      Json body;
      body["notification"] = noticeJson(n, session);
      return jsonReply(200, body);
    }
    return errorReply(404, "NOTICE_NOT_FOUND", "unknown notice");
  }

  // ---- Diagnostics -------------------------------------------------------

  DevBackendReply observabilityEvent(const HttpRequest& r, Session&) {
    const auto body = jsonObjectBody(r);
    const auto id = body ? text(*body, "event_id") : std::nullopt;
    if (!id) return badRequest("event_id is required");
    const QByteArray eventId = QByteArray::fromStdString(*id);
    Json ack;
    ack["format"] = "quellmark.client-observability-event-ack.v1";
    ack["status"] = "accepted";
    // Asked before the id is inserted; the other way round, each event would be called a
    // duplicate. A repeated event is still accepted with 202.
    ack["duplicate"] = s_.observedEvents.contains(eventId);
    s_.observedEvents.insert(eventId);
    return jsonReply(202, ack);
  }

  DevBackendReply diagnosis(const HttpRequest& r, Session&) {
    if (!jsonObjectBody(r)) return badRequest("the body must be a JSON object");
    return jsonReply(201, Json::object({{"recorded", true}}));
  }

  // The file part of a multipart/form-data body, or none.
  static std::optional<QByteArray> filePart(const HttpRequest& r) {
    const QByteArray type = r.header("content-type");
    if (!type.toLower().startsWith("multipart/form-data")) return std::nullopt;
    QByteArray boundary;
    for (const QByteArray& param : type.split(';')) {
      const QByteArray p = param.trimmed();
      // The parameter name is compared in lower case, but the value is taken from the original
      // text, because a boundary is case-sensitive.
      if (p.toLower().startsWith("boundary=")) boundary = p.mid(9);
    }
    // The value may be quoted. The length test keeps a single quote character from being taken for
    // both ends.
    if (boundary.size() >= 2 && boundary.startsWith('"') && boundary.endsWith('"')) {
      boundary = boundary.mid(1, boundary.size() - 2);
    }
    if (boundary.isEmpty() || boundary.size() > 200) return std::nullopt;
    const QByteArray delimiter = "--" + boundary;
    qsizetype pos = r.body.indexOf(delimiter);
    while (pos >= 0) {
      const qsizetype headStart = pos + delimiter.size() + 2;  // past CRLF
      // A delimiter that opens a part is followed by a line end, while the closing one is followed
      // by two dashes. Reaching that one means no part had a file name, so there is no file.
      if (r.body.mid(pos + delimiter.size(), 2) != "\r\n") return std::nullopt;
      const qsizetype headEnd = r.body.indexOf("\r\n\r\n", headStart);
      if (headEnd < 0) return std::nullopt;
      // The search starts right after the blank line. For an empty file the next delimiter is
      // found at once and the content has length zero, which the caller reports as an empty
      // packet.
      const qsizetype next = r.body.indexOf("\r\n" + delimiter, headEnd + 4);
      if (next < 0) return std::nullopt;
      // Lowered for the search alone; the content is cut from the original body, so its bytes are
      // unchanged.
      const QByteArray head = r.body.mid(headStart, headEnd - headStart).toLower();
      if (head.contains("filename=")) return r.body.mid(headEnd + 4, next - headEnd - 4);
      // The match began at the line end before the delimiter. Skipping those two characters puts
      // `pos` on the delimiter itself, where the loop expects it.
      pos = next + 2;
    }
    return std::nullopt;
  }

  DevBackendReply uploadSupportBundle(const HttpRequest& r, Session&) {
    const auto file = filePart(r);
    if (!file) return badRequest("a multipart/form-data body with one file part is required");
    if (file->isEmpty()) return badRequest("the support packet is empty");
    if (file->size() > kMaxSupportBundleBytes) {
      return errorReply(413, "SUPPORT_BUNDLE_TOO_LARGE", "support packets hold at most 10 MiB");
    }
    const QByteArray attachmentId = "att_" + randomHex(12);
    // The id is remembered so that it can be deleted later; the file's bytes are not kept.
    s_.supportBundles.insert(attachmentId);
    Json receipt;
    receipt["format"] = "quellmark.client-diagnostics-upload-receipt.v1";
    receipt["status"] = "accepted";
    receipt["attachment_id"] = attachmentId.toStdString();
    receipt["ticket_id"] = "tkt_" + randomHex(6).toStdString();
    receipt["checksum_sha256"] = sha256Hex(*file).toStdString();
    receipt["expires_at"] = iso(s_.now().addSecs(30 * kDay));
    receipt["retention_days"] = 30;
    receipt["delete_supported"] = true;
    receipt["support_tag"] = "DEV-" + randomHex(3).toUpper().toStdString();
    return jsonReply(201, receipt);
  }

  DevBackendReply deleteSupportBundle(const HttpRequest& r, Session&) {
    const QByteArray id = r.path.split('/').value(5);
    // remove() says whether the id was there, so deleting the same attachment twice gives 404 the
    // second time.
    if (!s_.supportBundles.remove(id)) {
      return errorReply(404, "SUPPORT_BUNDLE_NOT_FOUND", "unknown attachment");
    }
    Json receipt;
    receipt["format"] = "quellmark.client-diagnostics-delete-receipt.v1";
    receipt["status"] = "deleted";
    receipt["attachment_id"] = id.toStdString();
    return jsonReply(200, receipt);
  }

  // ---- Account ------------------------------------------------------------

  Account& accountOf(const Session& session) { return s_.accounts.at(session.account); }

  // The account's signed-in devices, one entry per device.
  std::vector<const Session*> deviceSessions(const std::string& account) const {
    std::vector<const Session*> out;
    for (const Session& s : s_.sessions) {
      if (s.account != account) continue;
      // The first session of a device in the list stands for it, so its name and last-seen time
      // are those shown. The pointers hold until the session list changes.
      const bool seen = std::any_of(out.begin(), out.end(),
                                    [&](const Session* o) { return o->deviceId == s.deviceId; });
      if (!seen) out.push_back(&s);
    }
    return out;
  }

  // Both parts matter: "restore_only" has a plan that is not active, and "never_subscribed" has
  // none at all.
  static bool hasActivePlan(const Account& a) { return a.plan && a.active; }

  // The direct channel's statement: external account management, unless
  // the territory is blocked or the account may only restore.
  static Json commerceAuthority(const HttpRequest& r, const Account& account) {
    static const QSet<QByteArray> kDirect = {"android_direct", "macos_direct", "windows_direct"};
    const QByteArray channelHeader = r.header("x-quellmark-compiled-channel");
    const QByteArray territoryHeader = r.header("x-quellmark-client-territory");
    // A header with another value, or none, counts as the Windows channel; likewise an unlisted
    // territory below becomes GLOBAL.
    const std::string channel =
        kDirect.contains(channelHeader) ? channelHeader.toStdString() : "windows_direct";
    const std::string territory = territoryHeader == "RU" || territoryHeader == "BY"
                                      ? territoryHeader.toStdString()
                                      : "GLOBAL";
    // The territory decides before the account does. An account that may not buy is told
    // "territory_blocked" in BY and "provider_unavailable" elsewhere.
    const char* reason = territory == "BY"          ? "territory_blocked"
                         : !account.purchaseAllowed ? "provider_unavailable"
                                                    : "external_account_available";
    const bool allowed = territory != "BY" && account.purchaseAllowed;
    Json out;
    out["schema"] = "quellmark.client-commerce-authority.v1";
    out["territory"] = territory;
    out["compiled_channel"] = channel;
    // A blocked territory does not make the provider unavailable, so the two causes can be told
    // apart. Restoring stays allowed in both.
    out["provider_availability"] =
        territory != "BY" && !account.purchaseAllowed ? "unavailable" : "available";
    out["receipt_readiness"] = "not_required";
    out["purchase"] = {{"allowed", allowed}, {"reason_code", reason}};
    out["restore"] = {{"allowed", true}, {"reason_code", "restore_available"}};
    out["external_management"] = {{"allowed", allowed}, {"reason_code", reason}};
    out["reason_codes"] = {reason, "restore_available"};
    return out;
  }

  DevBackendReply me(const HttpRequest& r, Session& session) {
    const Account& a = accountOf(session);
    const bool planActive = hasActivePlan(a);
    const bool hasPlace = a.holdsPlace(session.clientDeviceId.toStdString());
    // Counts places and not sessions: devices that have not signed in here or have signed out
    // still use theirs.
    const int used = static_cast<int>(a.places.size());
    Json state;
    state["schema"] = "quellmark.subscription-state.v1";
    if (planActive) {
      state["traffic"] = {{"state", "UNLIMITED"}, {"used_bytes", 0}, {"lifetime_used_bytes", 0}};
      state["expiry"] = {{"state", "ACTIVE"}, {"expires_at", iso(a.planExpiresAt)}};
    } else {
      // Expired traffic carries no byte counts: a record with them is
      // contradictory, and the client refuses the whole reply.
      state["traffic"] = {{"state", "EXPIRED"}};
      state["expiry"] = {{"state", "EXPIRED"}};
      // An account that never had a plan has no date to report, so the member is left out.
      if (a.plan) state["expiry"]["expires_at"] = iso(a.planExpiresAt);
    }

    Json body;
    body["account"] = {{"user_id", a.userId}, {"email", a.name + "@quellmark.example"}};
    body["support"] = {{"help_url", webPage("/support")}, {"manage_url", webPage("/account")}};
    body["session"] = {{"client_device_id", session.clientDeviceId.toStdString()},
                       {"platform", session.platform.toStdString()},
                       {"device_name", session.deviceName.toStdString()}};
    Json access;
    access["admitted"] = planActive && hasPlace;
    // The plan is looked at before the place, so a device with neither hears about the
    // subscription first. An admitted device gets no reason code.
    if (!planActive) {
      access["reason_code"] = "SUBSCRIPTION_INACTIVE";
    } else if (!hasPlace) {
      access["reason_code"] = "DEVICE_LIMIT_EXCEEDED";
    }
    body["runtime_access"] = access;
    Json subscription;
    // A lapsed plan is expired; an account that never had one is expired
    // with neither plan nor dates.
    subscription["status"] = planActive ? "active" : "expired";
    subscription["plan_code"] = a.plan ? Json(*a.plan) : Json();
    subscription["currency"] = "RUB";
    if (a.plan) {
      subscription["started_at"] = iso(a.planStartedAt);
      subscription["expires_at"] = iso(a.planExpiresAt);
    }
    subscription["device_limit"] = a.deviceLimit;
    subscription["active_device_count"] = used;
    subscription["can_connect"] = planActive && hasPlace;
    subscription["traffic_unlimited"] = planActive;
    subscription["subscription_state"] = state;
    body["subscription"] = subscription;
    Json devices = Json::array();
    // Lists the devices with a session, including those without a place. The `devices` handler
    // lists the places instead, so the two can differ.
    for (const Session* s : deviceSessions(a.name)) {
      Json device;
      device["client_device_id"] = s->clientDeviceId.toStdString();
      device["device_id"] = s->deviceId.toStdString();
      device["platform"] = s->platform.toStdString();
      device["device_name"] = s->deviceName.toStdString();
      device["last_seen_at"] = iso(s->lastSeenAt);
      devices.push_back(device);
    }
    body["devices"] = devices;
    body["subscription_usage"] = {{"source", "REMNAWAVE_HWID"},
                                  {"device_limit", a.deviceLimit},
                                  {"active_device_count", used},
                                  {"degraded", false},
                                  {"subscription_state", state}};
    body["commerce_authority"] = commerceAuthority(r, a);
    return jsonReply(200, body);
  }

  // ---- Trial --------------------------------------------------------------

  static bool trialAvailable(const Account& a) {
    // The plan test is needed besides the flags: an account that was offered a trial but holds an
    // active plan cannot start one.
    return a.trialOffered && !a.trialUsed && !hasActivePlan(a);
  }

  static const char* trialRefusal(const Account& a) {
    return hasActivePlan(a) ? "subscription_active" : "trial_already_used";
  }

  DevBackendReply trialOffer(const HttpRequest&, Session& session) {
    const Account& a = accountOf(session);
    const bool available = trialAvailable(a);
    Json body;
    body["available"] = available;
    body["duration_days"] = available ? 1 : 0;
    body["device_limit"] = available ? planDevices(kTrialPlan) : 0;
    // An open offer gives null here; otherwise the reason is an active plan, or else
    // "trial_already_used".
    body["reason_unavailable"] = available ? Json() : Json(trialRefusal(a));
    return jsonReply(200, body);
  }

  // The trial is a day of the trial plan, once per account.
  // A retry with the activating key (its reply lost on the way) answers as
  // the first time did.
  DevBackendReply activateTrial(const HttpRequest& r, Session& session) {
    Account& a = accountOf(session);
    const auto body = jsonObjectBody(r);
    const auto key = body ? text(*body, "idempotency_key") : std::nullopt;
    // Must come before the availability test, because the first activation has made the trial
    // unavailable and a retry would get 409.
    if (key && a.trialUsed && *key == a.trialKey) return trialActivated();
    if (!trialAvailable(a)) return errorReply(409, "TRIAL_UNAVAILABLE", trialRefusal(a));
    a.trialUsed = true;
    // Without a key the trial still starts, but a retry cannot be recognised and gets 409.
    a.trialKey = key.value_or("");
    a.plan = kTrialPlan;
    a.active = true;
    a.planStartedAt = s_.now();
    a.planExpiresAt = s_.now().addSecs(kDay);
    a.deviceLimit = planDevices(kTrialPlan);
    // After the limit is set, so the place is judged by the trial's count. If another device has
    // the one place, this one goes without.
    a.takePlaceIfFree(session.clientDeviceId.toStdString());
    // Makes quote signatures from before the trial stale, as after any change of plan.
    ++a.planVersion;
    return trialActivated();
  }

  static DevBackendReply trialActivated() {
    return jsonReply(200, Json::object({{"activated", true}, {"plan_code", kTrialPlan}}));
  }

  DevBackendReply requestTrialEmail(const HttpRequest& r) {
    const auto body = jsonObjectBody(r);
    if (!body) return badRequest("the body must be a JSON object");
    const auto email = text(*body, "email");
    const auto challenge = text(*body, "code_challenge");
    const auto deviceId = text(*body, "device_id");
    if (!email || !challenge || !deviceId || !text(*body, "platform")) {
      return badRequest("email, code_challenge, device_id and platform are required");
    }
    // One challenge per device; a new request replaces the old one, and a verifier for the earlier
    // challenge then no longer matches.
    s_.emailChallenges.insert(QByteArray::fromStdString(*deviceId),
                              QByteArray::fromStdString(*challenge));
    return jsonReply(200, Json::object({{"sent", true}}));
  }

  // Any e-mail token is taken (no mail is sent); the verifier must answer
  // the challenge of the device's request (S256).
  DevBackendReply activateEmailTrial(const HttpRequest& r) {
    const auto body = jsonObjectBody(r);
    if (!body) return badRequest("the body must be a JSON object");
    const auto verifier = text(*body, "code_verifier");
    const auto deviceId = text(*body, "device_id");
    if (!text(*body, "token") || !verifier || !deviceId || !text(*body, "idempotency_key")) {
      return badRequest("token, code_verifier, idempotency_key and device_id are required");
    }
    const QByteArray expected = s_.emailChallenges.value(QByteArray::fromStdString(*deviceId));
    // The S256 form: base64url without padding over the SHA-256 of the verifier's characters.
    const QByteArray answer = base64Url(
        QCryptographicHash::hash(QByteArray::fromStdString(*verifier), QCryptographicHash::Sha256));
    // An empty value means the device made no request. A mismatch leaves the challenge in place,
    // so the device can try again.
    if (expected.isEmpty() || answer != expected) {
      return errorReply(409, "EMAIL_TRIAL_UNAVAILABLE", "verifier_mismatch");
    }
    // Used up on success, so the same verifier cannot get a second activation code.
    s_.emailChallenges.remove(QByteArray::fromStdString(*deviceId));
    Json reply;
    reply["activated"] = true;
    reply["activation_code"] = newActivationCode().toStdString();
    return jsonReply(200, reply);
  }

  // ---- Plans --------------------------------------------------------------

  static Json currencies(const std::optional<Price>& price) {
    Json out = Json::array();
    // No price gives an empty list, which is how the trial shows that it is not for sale.
    if (!price) return out;
    for (const char* code : {"RUB", "USD", "BYN"}) {
      out.push_back(
          {{"currencyCode", code}, {"available", true}, {"amountMinor", price->in(code)}});
    }
    return out;
  }

  static Json offer(const char* id, const char* title, int days,
                    const std::optional<Price>& price) {
    Json out;
    out["id"] = id;
    out["title"] = title;
    out["durationDays"] = days;
    out["deviceLimit"] = planDevices(id);
    out["currencies"] = currencies(price);
    return out;
  }

  DevBackendReply planCatalog() {
    Json trial = offer(kTrialPlan, "Trial", 1, std::nullopt);
    trial["kind"] = "MICRO_TEST";
    Json body;
    body["tariffs"] = {trial, offer(kStandardPlan, "Standard", 30, kStandardPrice),
                       offer(kFamilyPlan, "Family", 30, kFamilyPrice)};
    return jsonReply(200, body);
  }

  // A plan change goes to the other paid plan.
  static std::string targetPlan(const Account& a) {
    // From standard to family and from family to standard. An account without a plan would get
    // family, but needsPaidPlan turns it away before a target matters.
    return a.plan == kFamilyPlan ? kStandardPlan : kFamilyPlan;
  }

  // Signs what the quote promises, including the plan version, so a quote
  // made before a plan change no longer matches after it.
  QByteArray quoteSignature(const Account& a, const std::string& currency) const {
    // For the "active" fixture at the start, with roubles, the text is
    // "plan-change|active|standard-30|family-30|RUB|0". The bars keep neighbouring fields from
    // running together.
    const std::string signed_ = "plan-change|" + a.name + '|' + a.plan.value_or("") + '|' +
                                targetPlan(a) + '|' + currency + '|' +
                                std::to_string(a.planVersion);
    return base64Url(QMessageAuthenticationCode::hash(QByteArray::fromStdString(signed_),
                                                      s_.tokenKey, QCryptographicHash::Sha256));
  }

  Json quote(const Account& a, const std::string& currency) const {
    const QDateTime now = s_.now();
    const std::string target = targetPlan(a);
    const std::int64_t current = planPrice(a.plan.value_or(kStandardPlan)).in(currency);
    const std::int64_t next = planPrice(target).in(currency);
    Json q;
    q["changeKind"] = "immediate";
    q["retainedDeviceSlotRequired"] = false;
    q["subscriptionId"] = a.subscriptionId;
    q["currentPlanId"] = a.plan.value_or("");
    q["targetPlanId"] = target;
    q["currencyCode"] = currency;
    // From standard to family in roubles this is 49900 - 29900 = 20000. The other way the
    // difference is negative and becomes 0, so a cheaper plan costs nothing today and pays nothing
    // back.
    q["amountToday"] = std::max<std::int64_t>(0, next - current);
    q["currentUnusedCredit"] = current;
    q["targetProratedCharge"] = next;
    q["shortfall"] = 0;
    q["nextRenewalCharge"] = next;
    q["effectiveAt"] = iso(now);
    q["billingAnchor"] = iso(a.planExpiresAt);
    q["quotedAt"] = iso(now);
    q["quoteExpiresAt"] = iso(now.addSecs(900));
    q["quoteSignature"] = quoteSignature(a, currency).toStdString();
    q["deviceLimit"] = planDevices(target);
    q["canonicalDurationDays"] = 30;
    return q;
  }

  static bool isCurrency(const std::string& code) {
    return code == "RUB" || code == "USD" || code == "BYN";
  }

  static std::optional<DevBackendReply> needsPaidPlan(const Account& a) {
    // A trial is an active plan too, but it has no price to change from.
    if (hasActivePlan(a) && a.plan != kTrialPlan) return std::nullopt;
    return errorReply(409, "SUBSCRIPTION_REQUIRED", "a plan change needs an active paid plan");
  }

  DevBackendReply planChangeQuote(const HttpRequest& r, Session& session) {
    const Account& a = accountOf(session);
    const QUrlQuery query(QString::fromUtf8(r.query));
    const std::string currency = query.queryItemValue(QStringLiteral("currencyCode")).toStdString();
    // The currency is checked first, so a bad one gives 400 even for an account that would be
    // refused with 409.
    if (!isCurrency(currency)) return badRequest("currencyCode must be RUB, USD or BYN");
    if (auto refused = needsPaidPlan(a)) return *refused;
    Json body;
    body["subscriptionId"] = a.subscriptionId;
    body["options"] = Json::array({quote(a, currency)});
    return jsonReply(200, body);
  }

  // The action of schedule and execute, checked against the current quote;
  // the refusal codes are those the client maps.
  std::optional<DevBackendReply> checkAction(const Account& a,
                                             const std::optional<Json>& body) const {
    if (!body) return badRequest("the body must be a JSON object");
    const auto target = text(*body, "targetPlanId");
    const auto currency = text(*body, "currencyCode");
    const auto signature = text(*body, "quoteSignature");
    if (!target || !currency || !signature || !text(*body, "idempotencyKey")) {
      return badRequest(
          "targetPlanId, currencyCode, quoteSignature and idempotencyKey are required");
    }
    // Comes before the signature test, so an account without a paid plan hears the real reason and
    // not that its quote is stale.
    if (auto refused = needsPaidPlan(a)) return refused;
    // The signature is worked out again from the account as it is now. After a plan change the
    // version and the plans differ, so an older quote fails here, as does one made for another
    // currency.
    if (*target != targetPlan(a) || !isCurrency(*currency) ||
        *signature != quoteSignature(a, *currency).toStdString()) {
      return errorReply(409, "plan_change_quote_stale", "plan_change_quote_stale");
    }
    return std::nullopt;
  }

  DevBackendReply schedulePlanChange(const HttpRequest& r, Session& session) {
    const Account& a = accountOf(session);
    const auto body = jsonObjectBody(r);
    // Nothing on the account changes after this check: the reply names the end of the current
    // period as the effective date, and the same quote can still be executed.
    if (auto refused = checkAction(a, body)) return *refused;
    Json reply;
    reply["id"] = "pc-" + randomHex(6).toStdString();
    reply["status"] = "PENDING";
    reply["subscriptionId"] = a.subscriptionId;
    reply["targetPlanId"] = targetPlan(a);
    reply["effectiveAt"] = iso(a.planExpiresAt);
    return jsonReply(200, reply);
  }

  // Runs once per idempotency key: a repeated key gets the first reply
  // again, marked replayed, even after the plan has moved on.
  DevBackendReply executePlanChange(const HttpRequest& r, Session& session) {
    Account& a = accountOf(session);
    const auto body = jsonObjectBody(r);
    const auto key = body ? text(*body, "idempotencyKey") : std::nullopt;
    // Looked up before the quote is checked. The first run raised the plan version, so the retry's
    // signature would be refused as stale.
    if (key && a.planExecutions.contains(QByteArray::fromStdString(*key))) {
      // A copy, so the stored reply keeps "replayed" as false.
      Json replay = a.planExecutions.value(QByteArray::fromStdString(*key));
      replay["replayed"] = true;
      return jsonReply(200, replay);
    }
    if (auto refused = checkAction(a, body)) return *refused;
    const std::string currency = body->at("currencyCode").get<std::string>();
    // Must be made before the plan changes, because target and price are worked out from the
    // current plan.
    Json reply = quote(a, currency);
    const std::int64_t charge = reply["amountToday"].get<std::int64_t>();
    // A currency the account has no entry for starts at zero here, so a charge above zero is
    // refused.
    std::int64_t& balance = a.balance[currency];
    if (balance < charge) {
      return errorReply(409, "insufficient_funds", "insufficient_funds");
    }
    balance -= charge;
    reply["replayed"] = false;
    // The key is known to be present, as checkAction refuses a body without it.
    a.planExecutions.insert(QByteArray::fromStdString(*key), reply);
    a.plan = targetPlan(a);
    // The limit does not shrink. Standard with one add-on has 6 places and family gives 10; going
    // back to standard keeps 10, so no device loses its place.
    a.deviceLimit = std::max(a.deviceLimit, planDevices(*a.plan));
    ++a.planVersion;
    return jsonReply(200, reply);
  }

  // ---- Devices ------------------------------------------------------------

  // The devices holding a place: the account's other devices and its
  // signed-in ones, in the order they took their place.
  DevBackendReply devices(const HttpRequest&, Session& current) {
    const Account& a = accountOf(current);
    const auto sessions = deviceSessions(a.name);
    Json list = Json::array();
    for (const std::string& ref : a.places) {
      Json device;
      device["device_ref"] = ref;
      const auto other = std::find_if(a.otherDevices.begin(), a.otherDevices.end(),
                                      [&](const OtherDevice& d) { return d.ref == ref; });
      const auto signedIn = std::find_if(sessions.begin(), sessions.end(), [&](const Session* s) {
        return s->clientDeviceId.toStdString() == ref;
      });
      const bool isCurrent = ref == current.clientDeviceId.toStdString();
      // Used for devices without a session here; a signed-in device shows its own last activity.
      QDateTime lastSeen = s_.startedAt.addSecs(-kDay);
      // The account's other devices come first, then signed-in ones. A ref found in neither list
      // belongs to a device that has signed out and kept its place.
      if (other != a.otherDevices.end()) {
        device["name"] = other->name;
        device["device_class"] = other->deviceClass;
      } else if (signedIn != sessions.end()) {
        const Session* s = *signedIn;
        device["name"] = s->deviceName.isEmpty() ? Json() : Json(s->deviceName.toStdString());
        device["device_class"] = s->platform.toUpper().toStdString();
        lastSeen = s->lastSeenAt;
      } else {
        device["name"] = nullptr;  // signed out, still holding its place
        device["device_class"] = "WINDOWS";
      }
      device["model"] = nullptr;
      device["last_activity_at"] = iso(lastSeen);
      device["is_current"] = isCurrent;
      // Agrees with releaseDevice, which refuses the device that asks.
      device["can_release"] = !isCurrent;
      device["apps"] = Json::array({{{"app", "quellmark"},
                                     {"app_label", "Quellmark"},
                                     {"app_version", std::string(qm::build::kVersion)},
                                     {"last_activity_at", iso(lastSeen)}}});
      list.push_back(device);
    }
    const int occupied = static_cast<int>(a.places.size());
    Json body;
    body["device_limit"] = a.deviceLimit;
    body["occupied"] = occupied;
    // Held at zero when more places are taken than the limit allows.
    body["available"] = std::max(0, a.deviceLimit - occupied);
    body["allocation_state"] = "READY";
    body["devices"] = list;
    return jsonReply(200, body);
  }

  // Frees a place once per idempotency key; releasing a signed-in device
  // ends its sessions.
  DevBackendReply releaseDevice(const HttpRequest& r, Session& current) {
    Account& a = accountOf(current);
    const auto body = jsonObjectBody(r);
    const auto ref = body ? text(*body, "device_ref") : std::nullopt;
    const auto key = body ? text(*body, "idempotency_key") : std::nullopt;
    if (!ref || !key) return badRequest("device_ref and idempotency_key are required");
    const QByteArray keyBytes = QByteArray::fromStdString(*key);
    // Answers a retry before the other tests. The key alone decides, so reusing one with another
    // device gives the first reply and releases nothing.
    if (a.releases.contains(keyBytes)) return jsonReply(200, a.releases.value(keyBytes));
    // Refused before anything changes and without storing the key, so the client may use it again.
    if (*ref == current.clientDeviceId.toStdString()) {
      return errorReply(409, "DEVICE_IS_CURRENT", "the asking device cannot release itself");
    }
    // Read before the erase, because it decides what the reply says. A ref without a place is no
    // error but "already_released".
    const bool held = a.holdsPlace(*ref);
    std::erase(a.places, *ref);
    const std::string account = a.name;
    // Ends the device's sessions, so its tokens stop working and it cannot take the place back by
    // a refresh. `current` must not be used after this line, since erasing can move the sessions.
    std::erase_if(s_.sessions, [&](const Session& s) {
      return s.account == account && s.clientDeviceId.toStdString() == *ref;
    });
    Json reply;
    reply["released"] = held;
    reply["outcome"] = held ? "released" : "already_released";
    a.releases.insert(keyBytes, reply);
    return jsonReply(200, reply);
  }

  static Json addonPackage() {
    Json out;
    out["packageCode"] = kAddonPackage;
    out["deviceSlots"] = 1;
    out["name"] = "One more device";
    out["currencies"] = currencies(kAddonPrice);
    return out;
  }

  DevBackendReply addonPackages(const HttpRequest&, Session&) {
    Json body;
    body["packages"] = Json::array({addonPackage()});
    return jsonReply(200, body);
  }

  // The shared part of quote and purchase, so both show the same amount. A bad body, an unknown
  // package and an unknown currency all give none.
  static std::optional<Json> addonPriced(const std::optional<Json>& body) {
    if (!body) return std::nullopt;
    const auto package = text(*body, "packageCode");
    const auto currency = text(*body, "currencyCode");
    if (!package || *package != kAddonPackage || !currency || !isCurrency(*currency)) {
      return std::nullopt;
    }
    Json out;
    out["packageCode"] = kAddonPackage;
    out["deviceSlots"] = 1;
    out["currencyCode"] = *currency;
    out["amountMinor"] = kAddonPrice.in(*currency);
    return out;
  }

  DevBackendReply addonQuote(const HttpRequest& r, Session&) {
    auto priced = addonPriced(jsonObjectBody(r));
    if (!priced)
      return badRequest("packageCode slots-1 with currencyCode RUB, USD or BYN is required");
    (*priced)["baseAmountMinor"] = priced->at("amountMinor");
    (*priced)["quotedAt"] = iso(s_.now());
    (*priced)["expiresAt"] = iso(s_.now().addSecs(900));
    return jsonReply(200, *priced);
  }

  // Paid from the account's balance in the asked currency, once per
  // idempotency key; the device limit grows by the package's places.
  DevBackendReply addonPurchase(const HttpRequest& r, Session& session) {
    Account& a = accountOf(session);
    const auto body = jsonObjectBody(r);
    auto priced = addonPriced(body);
    const auto key = body ? text(*body, "idempotencyKey") : std::nullopt;
    if (!priced || !key) {
      return badRequest("packageCode, currencyCode and idempotencyKey are required");
    }
    const QByteArray keyBytes = QByteArray::fromStdString(*key);
    // Before the plan and balance tests, so a retry is not charged again and succeeds even if the
    // money has run out since.
    if (a.addonPurchases.contains(keyBytes))
      return jsonReply(200, a.addonPurchases.value(keyBytes));
    if (!hasActivePlan(a)) {
      return errorReply(409, "SUBSCRIPTION_REQUIRED", "add-ons need an active plan");
    }
    const std::int64_t price = priced->at("amountMinor").get<std::int64_t>();
    // A reference, so taking the price off below changes the account itself.
    std::int64_t& balance = a.balance[priced->at("currencyCode").get<std::string>()];
    if (balance < price) return errorReply(409, "insufficient_funds", "insufficient_funds");
    // With 100000 in roubles and a price of 9900, 90100 remain. Money and limit change together,
    // after the last test that can refuse.
    balance -= price;
    a.deviceLimit += 1;
    Json reply;
    reply["purchased"] = true;
    // Copies what was priced into the reply, so it names the same package, currency and amount
    // that were charged.
    for (const auto& [name, value] : priced->items()) reply[name] = value;
    reply["expiresAt"] = iso(a.planExpiresAt);
    a.addonPurchases.insert(keyBytes, reply);
    return jsonReply(200, reply);
  }

  DevBackendReply referral(const HttpRequest&, Session&) {
    Json body;
    body["code"] = "QMDEV1";
    body["web_link"] = webPage("/r/QMDEV1");
    body["total_referrals"] = 0;
    body["rewarded_invite_count"] = 0;
    return jsonReply(200, body);
  }

  // Must outlive this object. DefaultBackend::handle makes the object for one call on a state that
  // it owns.
  DefaultBackend::State& s_;
};

}  // namespace

QStringList updateManifestFixtureNames() {
  // create checks the chosen name against this list. A new name also needs its case in
  // Handlers::manifest, which otherwise answers as for "current".
  return {QStringLiteral("current"), QStringLiteral("available"), QStringLiteral("required")};
}

QStringList accountFixtureNames() {
  QStringList out;
  for (const FixtureCode& fixture : kFixtureCodes) out.append(QString::fromLatin1(fixture.account));
  return out;
}

DevBackendReply DefaultBackend::handle(const HttpRequest& request) {
  // The reply is complete before the state is written, so a failed write does not change what the
  // client gets.
  DevBackendReply reply = Handlers(*state_).handle(request);
  // A state that cannot be kept still answers: the next start then knows
  // less, which the message says.
  if (auto problem = save()) {
    std::fprintf(stderr, "quellmark-dev-backend: %s\n", problem->toUtf8().constData());
  }
  return reply;
}

std::optional<QString> DefaultBackend::save() {
  if (state_->options.stateFile.isEmpty()) return std::nullopt;
  const QByteArray text = Kept::text(*state_);
  // Compares the whole text. A signed-in call moves the session's last-seen time, so it normally
  // leads to a write; a catalogue of plans or a manifest does not.
  if (text == state_->savedText) return std::nullopt;
  if (auto problem = writePrivateFile(state_->options.stateFile, text)) return problem;
  // Set after the write has succeeded. After a failure the texts still differ, so the next request
  // tries again.
  state_->savedText = text;
  return std::nullopt;
}

}  // namespace qm::dev_backend
