/*
 * Holds the catalogue as a list of servers, reads and writes its cache form, and groups the
 * servers into one location per country. Cache text goes first through CacheTextReader, a strict
 * single-pass parser; when that gives up, or an id repeats, the text is decoded again into a JSON
 * tree and fromJson decides. Each server is classified as it is built, and locations() relies on
 * those verdicts to choose a location's status and the servers its figures come from. Locations
 * are worked out anew on each call and are not stored in the snapshot.
 */
#include "client/app/features/catalog/domain/vpn_catalog_snapshot.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include <QHash>
#include <QSet>
#include <nlohmann/json.hpp>

#include "client/app/core/network/catalog_records.hpp"
#include "client/app/core/network/json_reading.hpp"
#include "client/core/errors.hpp"
#include "client/core/unicode_text.hpp"
#include "common/text/text.hpp"

namespace qm::client::catalog {
namespace {

using Json = nlohmann::ordered_json;

// The names locations sort by, the same in every interface language.
QString countryDisplayName(const QString& code) {
  static const std::pair<const char16_t*, const char16_t*> kNames[] = {
      {u"LV", u"Латвия"}, {u"DE", u"Германия"},  {u"NL", u"Нидерланды"}, {u"RU", u"Россия"},
      {u"PL", u"Польша"}, {u"FI", u"Финляндия"}, {u"US", u"США"},        {u"GB", u"Великобритания"},
  };
  for (const auto& [known, name] : kNames) {
    if (code == QStringView(known)) return QString::fromUtf16(name);
  }
  // An unlisted code stands as its own name: "FR" is shown as "FR" and, being Latin, sorts ahead
  // of the Cyrillic names.
  return code;
}

// An absent value leaves best alone, so best stays empty only when no server gave a number.
void keepLowest(std::optional<std::int64_t>& best, const std::optional<std::int64_t>& value) {
  if (value && (!best || *value < *best)) best = value;
}

// Flags that are off are passed over, so a name listed as off gives the same answer as one not
// listed. The wanted names must be lower case, since the stored name is lower-cased before the
// compare.
bool hasActiveFlag(const vpn::VpnCapabilityMap& capabilities,
                   std::initializer_list<const char16_t*> names) {
  for (const auto& [name, enabled] : capabilities) {
    if (!enabled) continue;
    const QString key = trimUnicode(name).toLower();
    for (const char16_t* n : names) {
      if (key == QStringView(n)) return true;
    }
  }
  return false;
}

// One server's fields as the cache text gives them, under the same field
// rules as VpnCatalogServer::fromJson.
struct CachedServerFields {
  QString id;
  QString displayName;
  QString countryCode;
  QString city;
  std::optional<std::int64_t> latencyHintMs;
  std::optional<std::int64_t> loadPercent;
  std::optional<std::int64_t> availableSlots;
  std::optional<std::int64_t> capacityRemainingPercent;
  std::optional<QString> healthStatus;
  QStringList protocols;
  std::optional<QString> recommendedProtocol;
  vpn::VpnCapabilityMap capabilities;
};

// Reads the cache text in one pass straight into the servers' fields,
// without building a JSON tree first (building and freeing it was most of
// the cost of reading a large catalogue). It takes only the form toJson
// writes: one "servers" member, each server with its twelve keys once,
// integers without fraction or exponent, strings without escapes. Anything
// else (an escape, a repeated or unknown key, a real number, a broken rule,
// a JSON error) makes it give up, and the general decoding then reads the
// text and gives the verdict, so what is accepted and every error stay the
// general reader's.
class CacheTextReader {
 public:
  // The text is borrowed, not copied, and the slots of shared_ keep views into it, so it must
  // outlive the reader.
  explicit CacheTextReader(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  // Hands each server's fields to sink in order; false where it gives up.
  template <typename Sink>
  bool read(Sink&& sink) {
    // sink may already have run for earlier servers when a later one fails, so on false the caller
    // must drop what it has gathered.
    std::string_view name;
    bool ascii = true;
    if (!take('{') || !string(name, ascii) || name != "servers" || !take(':') || !take('[')) {
      return false;
    }
    if (!take(']')) {
      qsizetype count = 0;
      do {
        // Tested before the next server is parsed: exactly kMaxCatalogServers are accepted, and
        // one more sends the text to fromJson, which words the error.
        if (count == kMaxCatalogServers) return false;
        ++count;
        CachedServerFields fields;
        if (!server(fields)) return false;
        sink(std::move(fields));
      } while (take(','));
      if (!take(']')) return false;
    }
    // Only white space may follow the closing brace; trailing text makes the reader give up
    // although the servers themselves were read.
    if (!take('}')) return false;
    skipSpace();
    return p_ == end_;
  }

 private:
  // These values index kNames in keyIndex and serve as bit positions in server(), so their order
  // must match kNames and kKeyCount must stay last.
  enum Key : int {
    kId,
    kDisplayName,
    kCountryCode,
    kCity,
    kLatency,
    kLoad,
    kSlots,
    kCapacity,
    kHealth,
    kProtocols,
    kRecommended,
    kCapabilities,
    kKeyCount
  };

  static int keyIndex(std::string_view name) {
    static constexpr std::string_view kNames[kKeyCount] = {"id",
                                                           "display_name",
                                                           "country_code",
                                                           "city",
                                                           "latency_hint_ms",
                                                           "load_percent",
                                                           "available_slots",
                                                           "capacity_remaining_percent",
                                                           "health_status",
                                                           "protocols",
                                                           "recommended_protocol",
                                                           "capabilities"};
    for (int i = 0; i < kKeyCount; ++i) {
      if (kNames[i] == name) return i;
    }
    return -1;
  }

  bool server(CachedServerFields& f) {
    if (!take('{')) return false;
    unsigned seen = 0;
    do {
      std::string_view name;
      bool ascii = true;
      if (!string(name, ascii) || !take(':')) return false;
      const int key = keyIndex(name);
      // seen has one bit per key read. After "id" (bit 0) and "city" (bit 3) it is 1 + 8 = 9, and
      // a second "id" finds bit 0 set and gives up. Keys may come in any order.
      if (key < 0 || (seen & (1u << key)) != 0) return false;
      seen |= 1u << key;
      bool ok = false;
      switch (key) {
        case kId:
          ok = catalogText(f.id, false, 256);
          break;
        case kDisplayName:
          ok = catalogText(f.displayName, false, 256);
          break;
        case kCountryCode:
          ok = catalogText(f.countryCode, false, 16, true);
          // Upper-cased after the length check, the same order as in VpnCatalogServer::fromJson.
          f.countryCode = std::move(f.countryCode).toUpper();
          break;
        case kCity:
          ok = catalogText(f.city, true, 256, true);
          break;
        case kLatency:
          ok = rangedInt(f.latencyHintMs, 600000);
          break;
        case kLoad:
          ok = rangedInt(f.loadPercent, 100);
          break;
        case kSlots:
          ok = rangedInt(f.availableSlots, 1000000);
          break;
        case kCapacity:
          ok = rangedInt(f.capacityRemainingPercent, 100);
          break;
        case kHealth:
          ok = singleLineText(f.healthStatus);
          break;
        case kProtocols:
          ok = protocols(f.protocols);
          break;
        case kRecommended:
          ok = singleLineText(f.recommendedProtocol);
          break;
        case kCapabilities:
          ok = capabilities(f.capabilities);
          break;
        default:
          break;
      }
      if (!ok) return false;
    } while (take(','));
    // With twelve keys the full mask is (1 << 12) - 1 = 4095. A missing key leaves its bit clear
    // and makes the reader give up, even for a field that may be null.
    return take('}') && seen == (1u << kKeyCount) - 1;
  }

  // A string value trimmed as trimUnicode trims it. raw gets the untrimmed
  // text when it may hold a line break (never for ASCII: JSON has no raw
  // control characters). shared: the value repeats across servers (codes,
  // cities, protocols, flag names), so equal texts share one string.
  bool trimmedText(QString& out, QString* raw = nullptr, bool shared = false) {
    std::string_view bytes;
    bool ascii = true;
    if (!string(bytes, ascii)) return false;
    // Callers consult this right after the call to skip the line-break scan. Reading another
    // string in between would make it describe the wrong text.
    lastAscii_ = ascii;
    if (ascii) {
      // The only trimmed character among printable ASCII is the space.
      while (!bytes.empty() && bytes.front() == ' ') bytes.remove_prefix(1);
      while (!bytes.empty() && bytes.back() == ' ') bytes.remove_suffix(1);
      if (shared) {
        out = sharedText(bytes);
      } else {
        out = QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
      }
      return true;
    }
    QString decoded = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    out = trimUnicode(decoded);
    if (raw != nullptr) *raw = std::move(decoded);
    return true;
  }

  // The string for ASCII bytes, shared with the last equal text that fell
  // into the same slot of a small table.
  const QString& sharedText(std::string_view bytes) {
    std::uint32_t hash = 2166136261u;
    for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    // The hash only picks the slot and the bytes are compared before reuse, so two texts that meet
    // in one slot replace each other and merely lose the sharing. The returned reference is good
    // until a later call refills that slot, so callers copy the string at once.
    SharedSlot& slot = shared_[hash % kSharedSlots];
    if (!slot.text.has_value() || slot.bytes != bytes) {
      slot.bytes = bytes;
      slot.text = QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
    }
    return *slot.text;
  }

  bool catalogText(QString& out, bool allowEmpty, qsizetype maxLength, bool shared = false) {
    QString raw;
    if (!trimmedText(out, &raw, shared)) return false;
    if (out.isEmpty() && !allowEmpty) return false;
    // Length is judged on the trimmed text but line breaks on the untrimmed one, so a break at
    // either end is not hidden by the trimming. For ASCII raw stays empty, as string() has already
    // refused control characters.
    return utf16Length(out) <= maxLength && !network::hasLineBreak(raw);
  }

  bool singleLineText(std::optional<QString>& out) {
    if (literal("null")) return true;
    QString trimmed;
    if (!trimmedText(trimmed, nullptr, true)) return false;
    // A blank string counts as no value, the same as null: out is left unset and the read goes on.
    if (trimmed.isEmpty()) return true;
    if (utf16Length(trimmed) > 64 || (!lastAscii_ && network::hasLineBreak(trimmed))) return false;
    out = std::move(trimmed);
    return true;
  }

  // Null leaves out unset. "85" is built as 8, then 8 * 10 + 5 = 85. "-5" is read in full and then
  // fails the range test, while "-0" comes out as 0.
  bool rangedInt(std::optional<std::int64_t>& out, std::int64_t max) {
    if (literal("null")) return true;
    skipSpace();
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    std::int64_t value = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      // Eighteen digits cannot overflow; longer numbers go to the general
      // reader.
      if (p_ - digits == 18) return false;
      value = value * 10 + (*p_ - '0');
      ++p_;
    }
    // Refuses a number with no digits and one with a leading zero, such as "07", neither of which
    // JSON allows; a lone "0" passes.
    if (p_ == digits || (*digits == '0' && p_ - digits > 1)) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (negative) value = -value;
    if (value < 0 || value > max) return false;
    out = value;
    return true;
  }

  // An empty list gives up at once. Items are counted before repeats are dropped, so a ninth item
  // fails even if it repeats an earlier one, while ["UDP", "udp"] yields the single entry "udp".
  bool protocols(QStringList& out) {
    if (!take('[') || take(']')) return false;
    int items = 0;
    do {
      if (++items > 8) return false;
      QString value;
      if (!trimmedText(value, nullptr, true)) return false;
      value = std::move(value).toLower();
      if (value.isEmpty() || utf16Length(value) > 64 ||
          (!lastAscii_ && network::hasLineBreak(value))) {
        return false;
      }
      if (!out.contains(value)) out.push_back(std::move(value));
    } while (take(','));
    return take(']');
  }

  bool capabilities(vpn::VpnCapabilityMap& out) {
    // Null and an empty object both give an empty map.
    if (literal("null")) return true;
    if (!take('{')) return false;
    if (take('}')) return true;
    // The names seen, once there are many: a scan per flag would make a
    // large object quadratic.
    constexpr qsizetype kScanned = 8;
    QHash<QString, qsizetype> indexOf;
    do {
      QString trimmed;
      if (!trimmedText(trimmed, nullptr, true) || !take(':')) return false;
      const QString name = trimmed.toLower();
      if (trimmed.isEmpty() || utf16Length(name) > 64 ||
          (!lastAscii_ && network::hasLineBreak(name))) {
        return false;
      }
      bool enabled = false;
      if (literal("true")) {
        enabled = true;
      } else if (!literal("false")) {
        return false;
      }
      // A name seen before, in any case or spacing, goes to the general
      // reader: which value wins then depends on which keys repeat as given.
      bool repeated = false;
      // The first nine flags are checked by scanning out, which then holds at most eight names.
      // The tenth finds nine stored, fills indexOf from them and adds itself; from there on
      // indexOf must gain each name that out gains, or a repeat would slip through.
      if (out.size() <= kScanned) {
        for (const auto& entry : out) repeated = repeated || entry.first == name;
      } else {
        if (indexOf.isEmpty()) {
          for (qsizetype i = 0; i < out.size(); ++i) indexOf.insert(out[i].first, i);
        }
        repeated = indexOf.contains(name);
        indexOf.insert(name, out.size());
      }
      if (repeated) return false;
      out.append({name, enabled});
    } while (take(','));
    return take('}');
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool take(char c) {
    skipSpace();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // Nothing but white space is consumed on a mismatch, so the caller can try another form. The
  // character after the word is not looked at: "nullx" passes here and fails at the caller's next
  // take, which wants a comma or a closing brace.
  bool literal(std::string_view word) {
    skipSpace();
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A string token without escapes or control characters; ascii tells
  // whether it is all ASCII, else it must be valid UTF-8.
  bool string(std::string_view& out, bool& ascii) {
    if (!take('"')) return false;
    // The nearest quote is taken as the end without regard to escapes. That holds because an
    // escaped quote has its backslash inside the scanned range, and a backslash makes the scan
    // refuse the string. Bytes of multi-byte UTF-8 characters are 0x80 or above, so they cannot be
    // mistaken for a quote or a backslash.
    const void* close = std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_));
    if (close == nullptr) return false;
    const char* const last = static_cast<const char*>(close);
    // No early exit, so the scan runs over many bytes at a time.
    bool refused = false;
    bool high = false;
    for (const char* c = p_; c < last; ++c) {
      const auto u = static_cast<unsigned char>(*c);
      refused |= u == '\\' || u < 0x20;
      high |= u >= 0x80;
    }
    if (refused) return false;
    out = std::string_view(p_, static_cast<std::size_t>(last - p_));
    p_ = last + 1;
    ascii = !high;
    return !high || text::isValidUtf8(out);
  }

  const char* p_;
  const char* end_;
  // bytes is the text's source, meaningful once text is set.
  struct SharedSlot {
    std::string_view bytes;
    std::optional<QString> text;
  };
  static constexpr std::size_t kSharedSlots = 509;
  std::array<SharedSlot, kSharedSlots> shared_;
  // Whether the last string read was all ASCII, which holds no line break.
  bool lastAscii_ = true;
};

}  // namespace

// Makes codes comparable: " de " becomes "DE". Text that is blank, longer than 16 UTF-16 units
// after upper-casing, or broken over lines gives no value, and callers treat that as having no
// country.
std::optional<QString> normalizeVpnCountryCode(QStringView code) {
  QString normalized = trimUnicode(code).toUpper();
  if (normalized.isEmpty() || utf16Length(normalized) > 16 || network::hasLineBreak(normalized)) {
    return std::nullopt;
  }
  return normalized;
}

QString toString(VpnLocationStatus status) {
  switch (status) {
    case VpnLocationStatus::available:
      return QStringLiteral("VpnLocationStatus.available");
    case VpnLocationStatus::degraded:
      return QStringLiteral("VpnLocationStatus.degraded");
    case VpnLocationStatus::unavailable:
      break;
  }
  // Reached for unavailable and also for a value outside the enumeration, so the function returns
  // a string in either case.
  return QStringLiteral("VpnLocationStatus.unavailable");
}

// capabilities_ is the union built by locations(), so one contributing server with the flag on is
// enough for the whole location. The other supports methods work the same way.
bool VpnCatalogLocation::supportsStreaming() const {
  return hasActiveFlag(capabilities_, {u"streaming", u"media", u"netflix"});
}
bool VpnCatalogLocation::supportsGaming() const {
  return hasActiveFlag(capabilities_, {u"gaming", u"low_latency"});
}
bool VpnCatalogLocation::supportsIpv6() const {
  return hasActiveFlag(capabilities_, {u"ipv6", u"ip_v6"});
}
bool VpnCatalogLocation::supportsAi() const {
  return hasActiveFlag(capabilities_, {u"ai", u"chatgpt", u"llm"});
}

// The order of the tests fixes the order of the badges, whatever order the servers list their
// flags in.
QStringList VpnCatalogLocation::activeCapabilityBadges() const {
  QStringList badges;
  if (supportsStreaming()) badges.append(QStringLiteral("Streaming"));
  if (supportsGaming()) badges.append(QStringLiteral("Gaming"));
  if (supportsIpv6()) badges.append(QStringLiteral("IPv6"));
  if (supportsAi()) badges.append(QStringLiteral("AI"));
  return badges;
}

VpnCatalogSnapshot VpnCatalogSnapshot::fromClient(const network::ClientCatalogResponse& response) {
  VpnCatalogSnapshot snapshot;
  snapshot.servers.reserve(response.servers().size());
  for (const network::ClientCatalogServer& server : response.servers()) {
    // The constructor classifies the server, so the snapshot is ready for locations() as soon as
    // the loop ends.
    snapshot.servers.append(VpnCatalogServer(server));
  }
  return snapshot;
}

VpnCatalogSnapshot VpnCatalogSnapshot::fromJson(const Json& json) {
  const Json& root = network::readObjectMap(json, QStringLiteral("cached catalog"));
  if (!root.is_object()) network::raiseFormat(QStringLiteral("cached catalog must be an object"));
  const Json* list = network::member(root, "servers");
  if (list == nullptr || !list->is_array()) {
    network::raiseFormat(QStringLiteral("servers is required"));
  }
  // Checked before any server is parsed, so an oversized list is refused without that work; a list
  // of exactly kMaxCatalogServers passes.
  if (list->size() > static_cast<std::size_t>(kMaxCatalogServers)) {
    network::raiseFormat(QStringLiteral("cached catalog has too many servers"));
  }
  VpnCatalogSnapshot snapshot;
  snapshot.servers.reserve(static_cast<qsizetype>(list->size()));
  QSet<QString> seen;
  for (const Json& entry : *list) {
    if (!entry.is_object()) network::raiseFormat(QStringLiteral("server must be an object"));
    VpnCatalogServer server =
        VpnCatalogServer::fromJson(network::readObjectMap(entry, QStringLiteral("server")));
    // A repeated id fails the whole snapshot instead of dropping the later server. The compare
    // uses the id as fromJson stored it and is case-sensitive.
    if (seen.contains(server.id())) {
      network::raiseFormat(QStringLiteral("duplicate cached server id: ") + server.id());
    }
    seen.insert(server.id());
    snapshot.servers.append(std::move(server));
  }
  return snapshot;
}

// Servers gathered by a first pass that failed stay behind in the local snapshot; the fallback
// starts again from the beginning of the text and returns the separate snapshot that fromJson
// builds.
VpnCatalogSnapshot VpnCatalogSnapshot::fromCacheText(std::string_view text) {
  VpnCatalogSnapshot snapshot;
  QSet<QString> seen;
  const bool read = CacheTextReader(text).read([&](CachedServerFields&& f) {
    VpnCatalogServer s;
    s.id_ = std::move(f.id);
    s.displayName_ = std::move(f.displayName);
    s.countryCode_ = std::move(f.countryCode);
    s.city_ = std::move(f.city);
    s.latencyHintMs_ = f.latencyHintMs;
    s.loadPercent_ = f.loadPercent;
    s.availableSlots_ = f.availableSlots;
    s.capacityRemainingPercent_ = f.capacityRemainingPercent;
    s.healthStatus_ = std::move(f.healthStatus);
    s.protocols_ = std::move(f.protocols);
    s.recommendedProtocol_ = std::move(f.recommendedProtocol);
    s.capabilities_ = std::move(f.capabilities);
    // Must come after the last field is set: the default constructor leaves both verdicts false,
    // so without this call the server would count as unselectable.
    s.classify();
    // The id is recorded before s is moved into the list, since s.id_ cannot be relied on
    // afterwards. A repeat leaves seen smaller than the server list, which is how it is noticed
    // below.
    seen.insert(s.id_);
    snapshot.servers.append(std::move(s));
  });
  // A repeated id is an error the general reader words.
  if (read && seen.size() == snapshot.servers.size()) return snapshot;

  Json root;
  try {
    root = network::decodeOrderedJson(text);
  } catch (const Json::exception& e) {
    // Rethrown as FormatException so that callers need not know the JSON library's own exception
    // types.
    throw FormatException(QString::fromUtf8(e.what()));
  }
  return fromJson(root);
}

Json VpnCatalogSnapshot::toJson() const {
  Json list = Json::array();
  for (const VpnCatalogServer& server : servers) list.push_back(server.toJson());
  Json out = Json::object();
  out["servers"] = std::move(list);
  return out;
}

QList<VpnCatalogLocation> VpnCatalogSnapshot::locations() const {
  // Countries in the order their first server appears.
  QList<QString> codes;
  // Holds pointers into servers, which stay valid because nothing here changes that list. groupOf
  // gives the index shared by codes and groups: DE, NL, DE makes codes DE and NL, with two servers
  // in groups[0].
  QList<QList<const VpnCatalogServer*>> groups;
  QHash<QString, qsizetype> groupOf;
  for (const VpnCatalogServer& server : servers) {
    const auto code = normalizeVpnCountryCode(server.countryCode());
    // A server without a usable country code appears in no location and in no count.
    if (!code) continue;
    auto it = groupOf.constFind(*code);
    if (it == groupOf.cend()) {
      it = groupOf.insert(*code, codes.size());
      codes.append(*code);
      groups.append(QList<const VpnCatalogServer*>{});
    }
    groups[*it].append(&server);
  }

  QList<VpnCatalogLocation> out;
  out.reserve(codes.size());
  for (qsizetype i = 0; i < codes.size(); ++i) {
    const auto& group = groups[i];
    QList<const VpnCatalogServer*> selectable;
    bool limited = false;
    for (const VpnCatalogServer* s : group) {
      if (!s->isLocationSelectable()) continue;
      selectable.append(s);
      limited = limited || s->signalsLimitedLocation();
    }
    // With no selectable server the whole group stands in, so an unavailable location still shows
    // cities, load, latency and flags. Otherwise the servers that cannot be selected have no say
    // in those figures.
    const auto& basis = selectable.isEmpty() ? group : selectable;

    VpnCatalogLocation location;
    location.countryCode_ = codes[i];
    location.displayName_ = countryDisplayName(codes[i]);
    location.serverCount_ = static_cast<int>(group.size());
    location.selectableServerCount_ = static_cast<int>(selectable.size());
    QSet<QString> seenCities;
    // Position of each flag in the union; a server may carry many flags.
    QHash<QString, qsizetype> flagIndex;
    for (const VpnCatalogServer* s : basis) {
      const QString city = trimUnicode(s->city());
      if (!city.isEmpty() && !seenCities.contains(city)) {
        seenCities.insert(city);
        location.cities_.append(city);
      }
      keepLowest(location.bestLoadPercent_, s->loadPercent());
      keepLowest(location.bestLatencyMs_, s->latencyHintMs());
      for (const auto& flag : s->capabilities()) {
        const auto it = flagIndex.constFind(flag.first);
        if (it == flagIndex.cend()) {
          flagIndex.insert(flag.first, location.capabilities_.size());
          location.capabilities_.append(flag);
        } else if (flag.second) {
          // On wins over off: a flag that is off at the first server and on at the second ends up
          // on, in the place the first server gave it.
          location.capabilities_[*it].second = true;
        }
      }
    }
    std::sort(location.cities_.begin(), location.cities_.end());
    // Three servers of which two are selectable make the location degraded, as 2 < 3, even if
    // neither is limited. Available needs the whole group selectable and none of it limited.
    if (selectable.isEmpty()) {
      location.status_ = VpnLocationStatus::unavailable;
    } else if (limited || selectable.size() < group.size()) {
      location.status_ = VpnLocationStatus::degraded;
    } else {
      location.status_ = VpnLocationStatus::available;
    }
    out.append(std::move(location));
  }
  // Names compare by UTF-16 code units, not by the rules of a locale, and the stable sort keeps
  // locations with equal names in order of first appearance.
  std::stable_sort(out.begin(), out.end(),
                   [](const VpnCatalogLocation& a, const VpnCatalogLocation& b) {
                     return a.displayName() < b.displayName();
                   });
  return out;
}

// Builds the full location list on each call, so a caller with many codes to look up does better
// to keep the result of locations(). The argument gets the same normalization as the servers'
// codes, so "de" finds "DE"; an unusable code returns before any location is built.
std::optional<VpnCatalogLocation> VpnCatalogSnapshot::locationForCountryCode(
    QStringView code) const {
  const auto normalized = normalizeVpnCountryCode(code);
  if (!normalized) return std::nullopt;
  for (VpnCatalogLocation& location : locations()) {
    if (location.countryCode().toUpper() == *normalized) return std::move(location);
  }
  return std::nullopt;
}

}  // namespace qm::client::catalog
