// The connect road's runtime bundle, fetched or taken from the offline
// cache, and the host hand-off built from it.

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/runtime/runtime_config.hpp"
#include "client/app/features/catalog/data/routing_asset_repository.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/vpn/application/host_handoff.hpp"
#include "client/app/features/vpn/application/runtime_bundle_cache.hpp"
#include "client/app/features/vpn/application/tunnel_connect_steps.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/tunnel_phase_rules.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::vpn {

using runtime::RoutingMode;
using Changes = TunnelSnapshot::Changes;
using namespace connect_steps;

// ---------------------------------------------------------------------------
// Runtime bundle fetch and offline cache

QCoro::Task<bool> TunnelController::cacheRuntimeBundleIfValid(QString bundleJson, QString protocol,
                                                              QString routingMode,
                                                              QString serverId) {
  // Storing is best effort: an exception from the vault or the cache becomes false, so a bundle
  // that was fetched successfully still reaches the connect. The co_await has to sit inside the
  // try, because returning the inner task unawaited would let its exception escape this catch.
  try {
    RuntimeBundleCache cache(ref_->read(secure_storage::secureVaultProvider),
                             [this] { return nowUtc(); });
    co_return co_await cache.storeIfValid(bundleJson, protocol, routingMode, serverId);
  } catch (...) {
    co_return false;
  }
}

// Every failure reads as a cache miss. The fallback in fetchRuntimeBundle relies on this: a broken
// vault must not replace the network error it is about to rethrow.
QCoro::Task<std::optional<QString>> TunnelController::readValidCachedRuntimeBundle(
    QString protocol, QString serverId, std::optional<QString> routingMode) {
  try {
    RuntimeBundleCache cache(ref_->read(secure_storage::secureVaultProvider),
                             [this] { return nowUtc(); });
    co_return co_await cache.readValid(protocol, serverId, routingMode);
  } catch (...) {
    co_return std::nullopt;
  }
}

QCoro::Task<bool> TunnelController::hasValidCachedRuntimeBundleForTarget(QString protocol,
                                                                         QString serverId) {
  // An empty routing mode is passed on to the cache lookup, so this asks about protocol and server
  // alone, whereas the fallback in fetchRuntimeBundle names the exact mode.
  const std::optional<QString> anyRoutingMode;
  const auto found = co_await readValidCachedRuntimeBundle(protocol, serverId, anyRoutingMode);
  co_return found.has_value();
}

// One request with no retry and no caching, which belong to fetchRuntimeBundle. The reply is
// parsed only to check its transport; the caller gets the text exactly as received.
QCoro::Task<QString> TunnelController::fetchOnce(Attempt& a, QString accessToken,
                                                 std::optional<QString> publicKey, RoutingMode mode,
                                                 const settings::SettingsSnapshot& settings) {
  network::RuntimeBundleRequest request;
  request.accessToken = accessToken;
  request.serverId = a.req.serverId;
  request.protocol = a.req.protocol;
  request.routingMode = mode.wireName();
  request.clientPlatform = ref_->read(platform::clientPlatformProvider);
  request.clientPublicKey = publicKey;
  request.allowLan = settings.allowLanAccess;
  // The request carries a plain yes or no, so every kill switch mode other than off is sent as
  // true.
  request.killSwitchRequested = settings.killSwitch != settings::KillSwitchMode::off;
  request.transportRescue = a.req.transportRescue;
  const auto client = ref_->read(network::controlPlaneClientProvider);
  const auto response = co_await client->fetchRuntimeBundle(request);
  const QString text = response.bundleJson();
  const auto config = parseRuntimeBundleText(text);
  const bool xhttp =
      config.xray() && config.xray()->transport().network() == QLatin1String("xhttp");
  // The check works both ways. With rescue "xhttp" requested and another network returned, true !=
  // false throws; with no rescue requested and xhttp returned, false != true throws as well. An
  // empty optional compares unequal to the string, so an ordinary connect counts as false.
  if ((a.req.transportRescue == QStringLiteral("xhttp")) != xhttp) {
    throw FormatException(QStringLiteral("transport_rescue_not_granted"));
  }
  co_return text;
}

// Tries the network first, then takes one of three ways on failure: a pending device allocation
// gets one delayed retry, a transport error may use the cache, and the rest is rethrown.
QCoro::Task<QString> TunnelController::fetchRuntimeBundle(
    Attempt& a, QString accessToken, std::optional<QString> publicKey, RoutingMode mode,
    const settings::SettingsSnapshot& settings) {
  std::exception_ptr error;
  try {
    const auto text = co_await fetchOnce(a, accessToken, publicKey, mode, settings);
    // The cache is addressed by protocol, routing mode and server, with nothing to mark a rescue.
    // A stored rescue bundle could therefore be handed to a later ordinary connect, so it is kept
    // out.
    if (!a.req.transportRescue) {
      co_await cacheRuntimeBundleIfValid(text, a.req.protocol, mode.wireName(), a.req.serverId);
    }
    co_return text;
  } catch (...) {
    // C++ forbids co_await inside a catch handler. The exception is saved here so that the retry
    // delay and the cache read can run after the handler ends.
    error = std::current_exception();
  }
  if (const auto* refusal = as<network::ControlPlaneException>(error)) {
    // Other control plane refusals end here and never reach the cache branch, so a cached bundle
    // cannot stand in for an explicit answer from the server.
    if (!refusal->isRuntimeDeviceAllocationPending()) std::rethrow_exception(error);
    log().info(QStringLiteral("runtime device allocation pending (%1); retrying")
                   .arg(refusal->apiErrorCode().value_or(QStringLiteral("null"))));
    // The wait runs on the controller's clock and happens once. If the second fetch throws, even
    // with the same pending code, that error goes straight to the caller without a cache lookup.
    co_await sleepFor(clock(), std::chrono::milliseconds{1500});
    const auto text = co_await fetchOnce(a, accessToken, publicKey, mode, settings);
    if (!a.req.transportRescue) {
      co_await cacheRuntimeBundleIfValid(text, a.req.protocol, mode.wireName(), a.req.serverId);
    }
    co_return text;
  }
  // All three conditions must hold: no rescue requested, the attempt permits cached bundles, and
  // the error counts as a transport error. A miss falls through and rethrows the original network
  // error.
  if (!a.req.transportRescue && a.allowCachedFallback && isTransportError(error)) {
    const auto cached =
        co_await readValidCachedRuntimeBundle(a.req.protocol, a.req.serverId, mode.wireName());
    if (cached) {
      log().warning(QStringLiteral("fetchRuntimeBundle failed with transient transport error (%1); "
                                   "falling back to cached runtime bundle for server=%2 "
                                   "protocol=%3")
                        .arg(errorTypeName(error), a.req.serverId, a.req.protocol));
      co_return QString(*cached);
    }
  }
  std::rethrow_exception(error);
}

// Picks the effective routing mode, fetches for it, and checks that a smart tunnel bundle is
// usable on this platform. The returned mode is the one the text was last requested with, which
// may differ from the user's request.
QCoro::Task<TunnelController::FetchedBundle> TunnelController::fetchRuntimeBundleForHost(
    Attempt& a, QString accessToken, std::optional<QString> publicKey,
    const settings::SettingsSnapshot& settings) {
  RoutingMode mode = resolveEffectiveRoutingMode(a.req.protocol, a.req.routingMode);
  QString text = co_await fetchRuntimeBundle(a, accessToken, publicKey, mode, settings);
  std::optional<RoutingMode> fallback;
  if (mode == RoutingMode::smartTunnel) {
    const auto config = parseRuntimeBundleText(text);
    const auto& routing = config.routing();
    // A reply in another mode is an error, not a silent downgrade: asking for smart tunnel and
    // receiving full tunnel throws here, before any platform rule is looked at.
    if (routing.mode() != RoutingMode::smartTunnel) {
      throw FormatException(QStringLiteral("requested smart_tunnel but runtime returned %1")
                                .arg(routing.mode().wireName()));
    }
    const auto platform = clientPlatform();
    // Only logs the routing details; each caller below decides whether to throw or to fall back.
    // Absent optional values are printed as "null".
    const auto rejected = [&](const QString& reason) {
      const auto text = [](const std::optional<QString>& v) {
        return v ? *v : QStringLiteral("null");
      };
      log().warning(
          QStringLiteral("smart runtime rejected platform=%1 reason=%2 routing_mode=%3 "
                         "territory=%4 routing_support_level=%5 unavailable_reason=%6 "
                         "support_level=%7 inline_domains=%8 inline_hosts=%9 inline_cidrs=%10 "
                         "geo_asset_download=%11 geo_asset_launch_ready=%12")
              .arg(platform, reason, routing.mode().wireName(), text(routing.territory()),
                   text(routing.routingSupportLevel()), text(routing.unavailableReason()),
                   text(routing.supportLevel()))
              .arg(routing.domesticDomainSuffixes().size())
              .arg(routing.domesticExceptionHosts().size())
              .arg(routing.domesticIpCidrs().size())
              .arg(boolText(routing.geoAssets().downloadUrl().has_value()),
                   boolText(routing.geoAssets().isDownloadLaunchReady())));
    };
    // Apple platforms need selectors inside the bundle itself, so an unavailable flag or a lack of
    // selectors fails the connect. If both apply, the explicit flag is the reason logged.
    if (platform == QLatin1String("ios") || platform == QLatin1String("macos")) {
      const bool unavailable = routing.isSmartRoutingExplicitlyUnavailable();
      if (unavailable || !routing.hasDomesticBypassSelectors()) {
        rejected(unavailable ? QStringLiteral("apple_runtime_explicitly_unavailable")
                             : QStringLiteral("apple_missing_inline_rules_after_parse"));
        throw FormatException(QStringLiteral(
            "apple smart_tunnel requires inline domestic selectors; refusing to masquerade as "
            "full_tunnel"));
      }
    } else if (platform == QLatin1String("android") &&
               routing.isSmartRoutingExplicitlyUnavailable()) {
      // Android switches to full tunnel instead of failing, but only on the explicit flag; missing
      // inline selectors alone do not trigger it.
      rejected(QStringLiteral("android_runtime_explicitly_unavailable"));
      fallback = RoutingMode::fullTunnel;
    }
  }
  if (fallback) {
    log().info(QStringLiteral("smart runtime unavailable for platform=%1 server=%2 protocol=%3; "
                              "retrying with %4")
                   .arg(clientPlatform(), a.req.serverId, a.req.protocol, fallback->wireName()));
    // The text and the mode must change together, since fetchConnectBundle publishes this mode as
    // the one the host runs. The second fetch has the same retry and cache rules, now keyed to the
    // fallback mode.
    text = co_await fetchRuntimeBundle(a, accessToken, publicKey, *fallback, settings);
    mode = *fallback;
  }
  co_return FetchedBundle{text, mode};
}

QCoro::Task<TunnelController::FetchedBundle> TunnelController::fetchConnectBundle(
    Attempt& a, std::optional<QString> publicKey, const settings::SettingsSnapshot& settings) {
  // Yields the runtime bundle and the routing mode the host will run, which
  // the snapshot then shows.
  const auto& req = a.req;
  // The session comes first because the bundle request needs its access token. A session without a
  // token still goes ahead, with an empty string.
  const auto fetchSession =
      co_await ensureAuthenticatedSession(a.allowCachedFallback, req.protocol, req.serverId);
  // Timing starts after the session step, so the figure leaves out authentication but includes any
  // 1500 ms allocation wait and a second fetch for the fallback mode.
  const auto stageStart = nowUtc();
  FetchedBundle fetched = co_await fetchRuntimeBundleForHost(
      a, fetchSession.accessToken.value_or(QString()), publicKey, settings);
  recordStage(a, QStringLiteral("fetch_runtime_bundle_ms"), stageStart);
  const auto hostMode = fetched.hostRoutingMode.wireName();
  // Publishes only on a real change, for example when smart tunnel was shown and Android fell back
  // to full tunnel.
  if (current().routingMode() != hostMode) {
    publish(QStringLiteral("connect_runtime_bundle_routing_mode"),
            current().copyWith(Changes{.routingMode = hostMode}));
  }
  // Reached only when the fetch succeeded; an exception above leaves the flag untouched.
  a.inFetchSteps = false;
  co_return fetched;
}

// ---------------------------------------------------------------------------
// Hand-off

void TunnelController::retainPreparedServerPresentation(const runtime::RuntimeConfig& config) {
  // A blank name does not overwrite the earlier value here, unlike the id and display name below,
  // which are handled as a pair.
  if (config.xray() && !config.xray()->serverName().trimmed().isEmpty()) {
    preparedServerName_ = config.xray()->serverName().trimmed();
  }
  const auto id = config.server().serverId().trimmed();
  const auto name = config.server().displayName().trimmed();
  // Both values must be non-blank after trimming. An id "s1" with a display name of only spaces
  // stores neither and takes the clearing branch, so an id is never paired with another server's
  // name.
  if (!id.isEmpty() && !name.isEmpty()) {
    preparedServerId_ = id;
    preparedServerDisplayName_ = name;
  } else {
    clearPreparedServerPresentation();
  }
}

// Applies local overrides, normalizes, parses, then wraps the text as needed. The order matters,
// as each step takes the text left by the one before. The parsed config is handed out through the
// last parameter.
QCoro::Task<QString> TunnelController::buildHostHandoff(
    Attempt& a, QString bundleText, const settings::SettingsSnapshot& settings,
    std::shared_ptr<runtime::RuntimeConfig>& parsed) {
  const auto stageStart = nowUtc();
  const auto platform = clientPlatform();
  // No installed-app inventory on this platform: the domestic app list is empty.
  const auto overrides = applyLocalRuntimeBundleOverrides(bundleText, settings, platform);
  QString text = normalizeRuntimeBundleForHost(overrides.text, a.connectStart, nowUtc(), platform);
  // Parsed after the overrides and normalization so the config reflects both. It is not parsed
  // again, so wrapping done further down changes the text only.
  parsed = std::make_shared<runtime::RuntimeConfig>(parseRuntimeBundleText(text));
  const auto& routing = parsed->routing();
  if (routing.mode() == RoutingMode::smartTunnel && routing.geoAssets().isDownloadLaunchReady()) {
    const auto repository = ref_->read(catalog::routingAssetRepositoryProvider);
    const auto prepared = co_await repository->prepareForRuntime(*parsed, true);
    // The result is checked before its rules are used. A result that passes without rules leaves
    // the text as it is.
    checkPreparedRoutingAsset(prepared);
    if (prepared.rules) text = wrapVerifiedRoutingAssetForHost(text, prepared, platform);
  }
  // Looks at the bundle as received, because the working text has by now been through overrides,
  // normalization and perhaps asset wrapping.
  const bool signedBundle = isSignedBundleText(bundleText);
  if (platform == QLatin1String("macos") && signedBundle) {
    text = hostHandoffForSignedBundle(text, a.connectStart, std::nullopt, std::nullopt);
  }
  // A signed bundle on Android takes this step even with no local rules; other platforms need app
  // or site rules for it. Unsigned bundles skip it everywhere.
  if ((platform == QLatin1String("android") || overrides.appRules || overrides.siteRules) &&
      signedBundle) {
    text =
        hostHandoffForSignedBundle(text, a.connectStart, overrides.appRules, overrides.siteRules);
  }
  const auto handoff = completeHostHandoff(text, *parsed, settings, platform, a.connectStart,
                                           a.req.initialAttemptId);
  // Runs after the hand-off is complete, so a failure in an earlier step leaves the previously
  // retained server names in place.
  retainPreparedServerPresentation(*parsed);
  recordStage(a, QStringLiteral("prepare_host_runtime_bundle_ms"), stageStart);
  co_return handoff;
}

// Starts a background asset preparation and returns without waiting. It runs only when inline
// selectors exist, since those keep smart routing working if the download fails.
void TunnelController::warmRoutingAssetCache(const runtime::RuntimeConfig& config) {
  const auto& routing = config.routing();
  if (routing.mode() != RoutingMode::smartTunnel || !routing.hasDomesticBypassSelectors() ||
      !routing.geoAssets().isDownloadLaunchReady()) {
    return;
  }
  // The lambda captures nothing on purpose. Its closure is gone once this function returns, while
  // the detached coroutine may still be running; parameters taken by value live in the coroutine's
  // own frame.
  auto task = [](std::shared_ptr<catalog::RoutingAssetRepository> repository,
                 std::shared_ptr<runtime::RuntimeConfig> config) -> QCoro::Task<void> {
    // No one awaits the detached task, so its failures are caught and logged inside it.
    try {
      const auto result = co_await repository->prepareForRuntime(*config, false);
      if (result.status == catalog::RoutingAssetPrepareStatus::unavailable) {
        log().info(
            QStringLiteral("routing asset warm cache unavailable; inline smart rules remain "
                           "active asset=%1 version=%2 error=%3")
                .arg(result.assetSetId.value_or(QStringLiteral("null")),
                     result.version ? QString::number(*result.version) : QStringLiteral("null"),
                     result.errorType.value_or(QStringLiteral("null"))));
      }
    } catch (...) {
      log().info(QStringLiteral("routing asset warm cache failed; inline smart rules remain "
                                "active error=%1")
                     .arg(errorTypeName(std::current_exception())));
    }
  };
  try {
    // The config is copied into shared ownership because the caller's reference may not outlive
    // the background work.
    detach(task(ref_->read(catalog::routingAssetRepositoryProvider),
                std::make_shared<runtime::RuntimeConfig>(config)));
  } catch (...) {
    // The warm-up is only a cache; nothing depends on it.
  }
}
}  // namespace qm::client::vpn
