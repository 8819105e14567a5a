// The development backend's default replies: a small, self-consistent
// backend for a handful of development accounts, one per fixture, enough for
// the client to sign in, read its account and catalogue, fetch signed
// runtime bundles and manage devices, add-ons, trials and plan changes.
//
// Every path lives under "/v1". docs/dev_backend.md describes each reply.
// State (sessions, accounts with their places, balances and plans, router
// configurations, settings, support packets) is kept in memory, and in the
// state file when one is given, so a backend started again on that file
// knows what the previous one knew.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "tools/dev_backend/dev_backend_server.hpp"

namespace qm::dev_backend {

struct DefaultBackendOptions {
  // The folder of lane fixtures (unsigned runtime bundles, one per lane).
  QString bundleDirectory;
  // The Ed25519 key the bundles are signed with: its 32-byte seed and id.
  std::string signingSeed;
  std::string signingKeyId;
  // The secret a test login must present; empty refuses every test login.
  QByteArray testLoginSecret;
  // The account an activation code that names no fixture signs in to, and
  // every other way of signing in; "active" when empty.
  std::string defaultAccount;
  // The client update manifest every GET /client/updates/... answers for
  // the whole run (updateManifestFixtureNames()); "current" when not given.
  // A name given empty is refused like an unknown one: it is most likely an
  // unset variable, and serving "current" would hide that.
  std::optional<std::string> updateManifest;
  // The current time in UTC; the system clock when not set.
  std::function<QDateTime()> now;
  // The file the state is read from at the start (when it exists) and
  // written to after every request that changed it (private_files.hpp);
  // empty keeps the state in memory only.
  QString stateFile;
};

// The account fixtures, by name: active, never_subscribed, restore_only,
// device_limit, low_balance.
QStringList accountFixtureNames();

// The update manifest fixtures: current (the build's own version, no
// artifact), available (a newer version with a trusted Windows artifact),
// required (the same artifact, and a minimum version above the build's).
QStringList updateManifestFixtureNames();

class DefaultBackend {
 public:
  // Fails with a message when the bundle folder holds no lane fixture, a
  // fixture cannot be read, or the state file is refused or unreadable.
  static std::variant<std::unique_ptr<DefaultBackend>, QString> create(
      DefaultBackendOptions options);
  ~DefaultBackend();

  DevBackendReply handle(const HttpRequest& request);

  // Lanes as "server_id protocol routing_mode...", one per fixture with the
  // routing modes it serves (its own first), for the program's start-up lines.
  QList<QByteArray> laneSummaries() const;

  // The backend's in-memory state; opaque outside its source file.
  struct State;

 private:
  // The state file's form.
  struct Kept;

  explicit DefaultBackend(std::unique_ptr<State> state);
  // Writes the state file when there is one and the state changed; none,
  // or why it could not.
  std::optional<QString> save();
  std::unique_ptr<State> state_;
};

}  // namespace qm::dev_backend
