#pragma once
// Where a person may be: the gate built from the session and the first run,
// the destination the gate sends a path to, and the redirects that enforce
// the gate and this build's product contract. Pure rules plus the providers
// that derive the gate's status.

#include <QString>

#include <optional>

#include "client/app/core/product/product_contract.hpp"
#include "client/core/provider.hpp"

namespace qm::client::session {
struct SessionState;
struct ClientFirstRunState;
}  // namespace qm::client::session

namespace qm::client::app {

enum class SessionRouteAuthStatus { restoring, signedIn, signedOut };
enum class ClientFirstRunRouteStatus { restoring, required, complete };
enum class ClientRouteGateStatus {
  sessionRestoring,
  signedOut,
  firstRunRestoring,
  firstRunRequired,
  ready
};

// signedIn when the value is authenticated; restoring while loading without a
// value; else signedOut (a failed session counts as signed out).
SessionRouteAuthStatus sessionRouteAuthStatusOf(const AsyncValue<session::SessionState>& session);
// complete when the value records the accepted VPN disclosure; restoring
// while loading without a value; else required.
ClientFirstRunRouteStatus clientFirstRunRouteStatusOf(
    const AsyncValue<session::ClientFirstRunState>& firstRun);
ClientRouteGateStatus clientRouteGateStatusOf(SessionRouteAuthStatus session,
                                              ClientFirstRunRouteStatus firstRun);

extern const Provider<SessionRouteAuthStatus> sessionRouteAuthStatusProvider;
extern const Provider<ClientFirstRunRouteStatus> clientFirstRunRouteStatusProvider;
extern const Provider<ClientRouteGateStatus> clientRouteGateStatusProvider;

// ready, firstRunRequired and firstRunRestoring.
bool isSignedInGate(ClientRouteGateStatus status);

// Where the gate sends a person standing on `path`; none to stay.
std::optional<QString> clientRouteGateDestination(const QString& path,
                                                  ClientRouteGateStatus status);

// The gate as four flags, the way the redirect hands it over.
struct RouteGateFlags {
  bool sessionRestoring = false;
  bool signedIn = false;
  bool firstRunRestoring = false;
  bool firstRunRequired = false;
  static RouteGateFlags of(ClientRouteGateStatus status);
};

// clientRouteGateDestination for the matched location, with the status rebuilt
// from the flags.
std::optional<QString> sessionRedirect(const RouteGateFlags& flags, const QString& matchedLocation);

// "" becomes "/", a missing leading "/" is added, one trailing "/" is removed
// from a path longer than "/".
QString normalizedPath(const QString& path);

// Where an incoming path leads, the deep link it stands for and the screen it opens.
struct ClientNavigationTarget {
  QString location;
  std::optional<product_truth::ClientDeepLinkId> deepLink;
  std::optional<product_truth::ClientRouteId> screen;
};
std::optional<ClientNavigationTarget> clientNavigationTarget(const QString& normalizedPath);

// The contract's redirect of `address` (a path, perhaps with a query); none
// to stay.
std::optional<QString> productContractRedirect(
    const std::optional<product_truth::CompiledClientProductContract>& contract, bool signedIn,
    const QString& address);

// "<present:" + trimmed length + ">", or "<empty>".
QString redactedDevLoginValue(const QString& value);

}  // namespace qm::client::app
