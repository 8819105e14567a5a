/*
 * Turns the host's raw app records into a clean list for display. Each record passes validation
 * and label cleaning, then duplicates are dropped, the list is capped and the rest is sorted. The
 * host pointer is not owned, so the channel must outlive a running request.
 */
#include "client/app/features/settings/application/app_inventory_service.hpp"

#include <QSet>

#include <algorithm>

#include "client/app/core/runtime/app_split_tunnel_config.hpp"
#include "client/tunnel_api/host_api_error.hpp"
#include "client/tunnel_api/tunnel_api.hpp"

namespace qm::client::settings {

namespace {

constexpr qsizetype kMaxLabelLength = 80;

// Covers the ASCII control characters, zero-width characters, and the marks, embeddings, overrides
// and isolates that steer text direction.
bool isLabelControl(char16_t c) {
  return c <= 0x1F || c == 0x7F || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F);
}

// Host labels may carry bidirectional marks, zero-width and control
// characters; a label left blank shows the package name instead.
QString normalizeLaunchableAppLabel(const QString& label, const QString& packageName) {
  QString cleaned = label;
  for (QChar& c : cleaned) {
    // Replaced by a space rather than removed, so words they separated stay apart; simplified()
    // then collapses runs and trims the ends.
    if (isLabelControl(c.unicode())) c = QLatin1Char(' ');
  }
  cleaned = cleaned.simplified();
  if (cleaned.isEmpty()) return packageName;
  // The cut at 80 UTF-16 units can fall right after a space, hence the second trim.
  if (cleaned.size() > kMaxLabelLength) cleaned = cleaned.left(kMaxLabelLength).trimmed();
  return cleaned;
}

// Takes the host by value: the service may be a temporary that is gone
// before the reply comes.
QCoro::Task<QList<InstalledAppInfo>> listFromHost(tunnel_api::BinaryMessenger* host,
                                                  std::optional<QString> platform) {
  // The comparison is exact: no platform, or another spelling such as "Android", gives an empty
  // list.
  if (platform != u"android" || !host) co_return QList<InstalledAppInfo>();
  std::vector<std::optional<tunnel_api::LaunchableAppInfo>> records;
  try {
    tunnel_api::AppInventoryApi api(*host);
    records = co_await api.listLaunchableApps();
  } catch (const tunnel_api::HostApiError&) {
    // Only host errors become an empty list; other exceptions reach the caller.
    co_return QList<InstalledAppInfo>();
  }
  QList<InstalledAppInfo> apps;
  QSet<QString> seen;
  for (const auto& record : records) {
    // The cap counts accepted apps, so invalid and repeated records use up no place. It applies
    // before sorting: the first 512 in the host's order are kept.
    if (apps.size() >= AppInventoryService::kMaxApps) break;
    auto app = InstalledAppInfo::fromLaunchableApp(record);
    // The first record of a package wins, compared by its trimmed name.
    if (!app || seen.contains(app->packageName)) continue;
    seen.insert(app->packageName);
    apps.append(std::move(*app));
  }
  // Labels "Maps" and "maps" tie and fall back to the package name, which is unique here, so the
  // order is fully determined.
  std::stable_sort(apps.begin(), apps.end(),
                   [](const InstalledAppInfo& a, const InstalledAppInfo& b) {
                     const QString la = a.label.toLower();
                     const QString lb = b.label.toLower();
                     if (la != lb) return la < lb;
                     return a.packageName < b.packageName;
                   });
  co_return apps;
}

}  // namespace

std::optional<InstalledAppInfo> InstalledAppInfo::fromLaunchableApp(
    const std::optional<tunnel_api::LaunchableAppInfo>& record) {
  if (!record) return std::nullopt;
  const QString packageName = record->packageName.trimmed();
  if (!runtime::AppSplitTunnelConfig::isValidAndroidPackageId(packageName)) return std::nullopt;
  return InstalledAppInfo{packageName, normalizeLaunchableAppLabel(record->label, packageName)};
}

QCoro::Task<QList<InstalledAppInfo>> AppInventoryService::listLaunchableApps(
    std::optional<QString> platform) const {
  return listFromHost(host_, std::move(platform));
}

const Provider<AppInventoryService> appInventoryServiceProvider{
    "appInventoryServiceProvider", [](Ref) { return AppInventoryService(); }};

}  // namespace qm::client::settings
