/*
 * Decides whether a requested path may be shown or must be redirected, from the session, the
 * first-run state and the product contract. The providers reduce the two watched states to small
 * statuses and join them into one gate status, which clientRouteGateDestination turns into a
 * destination. sessionRedirect reaches the same decision from a set of flags, while
 * productContractRedirect judges the paths outside the gate by what the contract allows. In these
 * redirects an empty result means stay, and a path is not redirected to itself, since that would
 * loop.
 */
#include "client/app/app/route_guards.hpp"

#include <QUrl>

#include "client/app/features/onboarding/data/client_onboarding_state.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/session/application/session_services.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/core/redacted_presence.hpp"

namespace qm::client::app {

using product_truth::ClientDeepLinkId;
using product_truth::ClientRouteId;

namespace {

const QString kRoot = QStringLiteral("/");
const QString kOnboarding = QStringLiteral("/onboarding");
const QString kAuthLoading = QStringLiteral("/auth-loading");
const QString kHome = QStringLiteral("/home");

// Compares exactly, so "/onboarding/" does not count as a gate path until normalizedPath has
// dropped its slash.
bool isGatePath(const QString& path) {
  return path == kRoot || path == kOnboarding || path == kAuthLoading;
}

}  // namespace

// An authenticated value is looked for before the loading state, so a session that reloads while
// still offering its value stays signed in and the user is not sent to the waiting page. A failed
// session without such a value ends as signed out.
SessionRouteAuthStatus sessionRouteAuthStatusOf(const AsyncValue<session::SessionState>& session) {
  if (const auto* value = session.valueOrNull(); value && value->isAuthenticated()) {
    return SessionRouteAuthStatus::signedIn;
  }
  if (session.isLoading()) return SessionRouteAuthStatus::restoring;
  return SessionRouteAuthStatus::signedOut;
}

// The order is the same as for the session: an accepted disclosure wins over loading. An error
// without a value counts as required, so the disclosure is asked for rather than skipped.
ClientFirstRunRouteStatus clientFirstRunRouteStatusOf(
    const AsyncValue<session::ClientFirstRunState>& firstRun) {
  if (const auto* value = firstRun.valueOrNull();
      value && value->onboardingState.vpnDisclosureAccepted) {
    return ClientFirstRunRouteStatus::complete;
  }
  if (firstRun.isLoading()) return ClientFirstRunRouteStatus::restoring;
  return ClientFirstRunRouteStatus::required;
}

ClientRouteGateStatus clientRouteGateStatusOf(SessionRouteAuthStatus session,
                                              ClientFirstRunRouteStatus firstRun) {
  switch (session) {
    case SessionRouteAuthStatus::restoring:
      return ClientRouteGateStatus::sessionRestoring;
    case SessionRouteAuthStatus::signedOut:
      return ClientRouteGateStatus::signedOut;
    case SessionRouteAuthStatus::signedIn:
      break;
  }
  switch (firstRun) {
    case ClientFirstRunRouteStatus::complete:
      return ClientRouteGateStatus::ready;
    case ClientFirstRunRouteStatus::required:
      return ClientRouteGateStatus::firstRunRequired;
    case ClientFirstRunRouteStatus::restoring:
      break;
  }
  // The restoring case breaks out to this line, and so would a first-run value outside the listed
  // ones: the gate then waits instead of opening.
  return ClientRouteGateStatus::firstRunRestoring;
}

const Provider<SessionRouteAuthStatus> sessionRouteAuthStatusProvider{
    "sessionRouteAuthStatusProvider", [](Ref ref) {
      return sessionRouteAuthStatusOf(ref.watch(session::sessionControllerProvider));
    }};

const Provider<ClientFirstRunRouteStatus> clientFirstRunRouteStatusProvider{
    "clientFirstRunRouteStatusProvider", [](Ref ref) {
      return clientFirstRunRouteStatusOf(ref.watch(session::clientFirstRunControllerProvider));
    }};

const Provider<ClientRouteGateStatus> clientRouteGateStatusProvider{
    "clientRouteGateStatusProvider", [](Ref ref) {
      const auto session = ref.watch(sessionRouteAuthStatusProvider);
      // The first run matters only once signed in; it is not read before.
      if (session != SessionRouteAuthStatus::signedIn) {
        // The restoring argument is a filler, since clientRouteGateStatusOf returns on the session
        // alone unless it is signed in.
        return clientRouteGateStatusOf(session, ClientFirstRunRouteStatus::restoring);
      }
      return clientRouteGateStatusOf(session, ref.watch(clientFirstRunRouteStatusProvider));
    }};

// False covers a session still restoring as well as a signed-out one, so it must not be read as
// proof of being signed out.
bool isSignedInGate(ClientRouteGateStatus status) {
  return status == ClientRouteGateStatus::ready ||
         status == ClientRouteGateStatus::firstRunRequired ||
         status == ClientRouteGateStatus::firstRunRestoring;
}

std::optional<QString> clientRouteGateDestination(const QString& path,
                                                  ClientRouteGateStatus status) {
  switch (status) {
    case ClientRouteGateStatus::sessionRestoring:
    case ClientRouteGateStatus::firstRunRestoring:
      // Onboarding stays in place during a restore, so a reload does not pull its user to the
      // waiting page and back. Other paths wait, for example "/account" goes to "/auth-loading".
      if (path == kOnboarding || path == kAuthLoading) return std::nullopt;
      return kAuthLoading;
    case ClientRouteGateStatus::signedOut:
    case ClientRouteGateStatus::firstRunRequired:
      if (path == kOnboarding) return std::nullopt;
      return kOnboarding;
    case ClientRouteGateStatus::ready:
      // Once ready, the gate's own pages have nothing left to do: "/auth-loading" leads to
      // "/home", while "/settings" is left alone.
      if (isGatePath(path)) return kHome;
      return std::nullopt;
  }
  return std::nullopt;
}

// Either first-run flag comes with signedIn set, and ready is the state where signedIn is the only
// flag set. sessionRedirect relies on this to get the status back.
RouteGateFlags RouteGateFlags::of(ClientRouteGateStatus status) {
  RouteGateFlags flags;
  flags.sessionRestoring = status == ClientRouteGateStatus::sessionRestoring;
  flags.signedIn = isSignedInGate(status);
  flags.firstRunRestoring = status == ClientRouteGateStatus::firstRunRestoring;
  flags.firstRunRequired = status == ClientRouteGateStatus::firstRunRequired;
  return flags;
}

std::optional<QString> sessionRedirect(const RouteGateFlags& flags,
                                       const QString& matchedLocation) {
  ClientRouteGateStatus status = ClientRouteGateStatus::ready;
  // This test must come before signedIn, which is also false during a restore; in the other order
  // a restoring user on "/home" would go to "/onboarding" instead of "/auth-loading".
  if (flags.sessionRestoring) {
    status = ClientRouteGateStatus::sessionRestoring;
  } else if (!flags.signedIn) {
    status = ClientRouteGateStatus::signedOut;
  } else if (flags.firstRunRestoring) {
    status = ClientRouteGateStatus::firstRunRestoring;
  } else if (flags.firstRunRequired) {
    status = ClientRouteGateStatus::firstRunRequired;
  }
  return clientRouteGateDestination(matchedLocation, status);
}

QString normalizedPath(const QString& path) {
  if (path.isEmpty()) return kRoot;
  QString result = path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
  // Drops a single trailing slash, so "account/" becomes "/account" but "/account//" becomes
  // "/account/". The size check keeps "/" from becoming empty.
  if (result.size() > 1 && result.endsWith(QLatin1Char('/'))) result.chop(1);
  return result;
}

// Expects a normalized path and matches it exactly. The result pairs the location to open with the
// permissions it needs, where an absent link or screen means no such check. Several paths may
// share a location: "/renew" and "/buy" both open "/purchase".
std::optional<ClientNavigationTarget> clientNavigationTarget(const QString& path) {
  const auto target = [](const char* location, std::optional<ClientDeepLinkId> link,
                         std::optional<ClientRouteId> screen) {
    return ClientNavigationTarget{QLatin1String(location), link, screen};
  };
  if (path == u"/home") return target("/home", std::nullopt, ClientRouteId::home);
  // The person's own servers, opened over the home screen.
  if (path == u"/private-servers") {
    return target("/private-servers", std::nullopt, ClientRouteId::home);
  }
  if (path == u"/account") {
    return target("/account", ClientDeepLinkId::accountManagement, ClientRouteId::account);
  }
  if (path == u"/settings") return target("/settings", std::nullopt, ClientRouteId::settings);
  if (path == u"/diagnostics" || path == u"/settings/diagnostics") {
    return target("/settings/diagnostics", ClientDeepLinkId::diagnostics,
                  ClientRouteId::diagnostics);
  }
  if (path == u"/purchase" || path == u"/renew" || path == u"/buy") {
    return target("/purchase", ClientDeepLinkId::purchase, ClientRouteId::purchase);
  }
  if (path == u"/activate" || path == u"/activation") {
    // No screen is named, so the deep link alone decides whether the contract lets this through.
    return target("/onboarding", ClientDeepLinkId::activation, std::nullopt);
  }
  if (path == u"/browser-sign-in") {
    return target("/onboarding", ClientDeepLinkId::browserSignIn, std::nullopt);
  }
  if (path == u"/service-status") {
    // Opens the settings page but is checked against its own screen, so a contract can allow
    // "/settings" and still refuse this path.
    return target("/settings", std::nullopt, ClientRouteId::serviceStatus);
  }
  if (path == u"/account/deletion") {
    return target("/account", ClientDeepLinkId::accountManagement, ClientRouteId::accountDeletion);
  }
  return std::nullopt;
}

std::optional<QString> productContractRedirect(
    const std::optional<product_truth::CompiledClientProductContract>& contract, bool signedIn,
    const QString& address) {
  // Taking the URL's path leaves out query and fragment, so "/renew?x=1" is judged as "/renew" and
  // redirected to "/purchase" without the query.
  const QString requested = QUrl(address).path();
  const QString path = normalizedPath(requested);
  if (isGatePath(path)) return std::nullopt;
  const QString fallback = signedIn ? kHome : kOnboarding;
  if (contract) {
    if (const auto target = clientNavigationTarget(path)) {
      const bool screenAllowed = !target->screen || contract->allowsRoute(*target->screen);
      const bool linkAllowed = !target->deepLink || contract->allowsDeepLink(*target->deepLink);
      if (screenAllowed && linkAllowed) {
        // Compares with the path as requested, not the normalized one, so "/account/" is still
        // redirected to "/account".
        if (target->location == requested) return std::nullopt;
        return target->location;
      }
    }
  }
  // Reached without a contract, for an unknown path or for a refused one. A signed-in user already
  // on "/home" stays there even if the contract refuses it, as redirecting would loop.
  if (fallback == requested) return std::nullopt;
  return fallback;
}

// Trimming first makes a value of spaces alone reach redactedPresence as an empty one.
QString redactedDevLoginValue(const QString& value) {
  return redactedPresence(value.trimmed());
}

}  // namespace qm::client::app
