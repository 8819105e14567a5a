/*
 * Wires a catalogue repository and a session repository to the same vault, backend and clock, so
 * both see the same stored state and the same time. A test signs in, scripts the backend, starts a
 * call with begin(), and may move the clock before it reads the result through outcomeOf() or
 * valueOf(). The stored values can be inspected or changed directly between steps, and a hook can
 * change them in the middle of a call.
 */
#pragma once
// A catalogue repository over the real session repository, a memory vault,
// a scripted backend and virtual time.

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "client/app/core/network/catalog_records.hpp"
#include "client/app/core/network/session_records.hpp"
#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/completed_result.hpp"
#include "client/secure_storage/memory_vault.hpp"

namespace qm::client::catalog::testing {

using secure_storage::testing::MemoryVault;
using secure_storage::testing::VaultOp;

// A memory vault whose reads first call `beforeRead`, so a test can change
// what is stored at an exact step.
class HookedVault final : public secure_storage::SecureVault {
 public:
  MemoryVault inner;
  // May stay empty. Only read() runs it: writes, deletes and the session calls go straight to
  // inner, so a hook does not see them.
  std::function<void(const QString&)> beforeRead;

  QCoro::Task<std::optional<QString>> read(QString key) override {
    // The hook comes first so that its change is already in place when the inner read starts.
    if (beforeRead) beforeRead(key);
    return inner.read(std::move(key));
  }
  QCoro::Task<void> write(QString key, QString value) override {
    return inner.write(std::move(key), std::move(value));
  }
  QCoro::Task<void> deleteKey(QString key) override { return inner.deleteKey(std::move(key)); }
  QCoro::Task<std::optional<secure_storage::SessionData>> readSession() override {
    return inner.readSession();
  }
  QCoro::Task<void> storeSession(secure_storage::SessionToStore session) override {
    return inner.storeSession(std::move(session));
  }
  QCoro::Task<void> clearSession() override { return inner.clearSession(); }
  QCoro::Task<QString> getOrCreateDeviceId() override { return inner.getOrCreateDeviceId(); }
};

inline network::ClientCatalogResponse catalogReply(std::initializer_list<const char*> servers,
                                                   std::optional<QString> etag) {
  auto list = nlohmann::ordered_json::array();
  for (const char* id : servers) {
    // The first two characters of the id serve as the country, so "de-1" becomes a server in "de".
    const std::string country = std::string(id).substr(0, 2);
    list.push_back({{"id", id},
                    {"display_name", id},
                    {"country_code", country},
                    {"city", ""},
                    {"protocols", {"amneziawg"}}});
  }
  return network::ClientCatalogResponse::fromJson({{"servers", list}}, etag);
}

// Member order matters: initializers use members declared above them, and destruction in reverse
// order leaves the clock, whose address the others were given, until last.
struct CatalogFixture {
  VirtualScheduler clock;
  std::shared_ptr<HookedVault> hooked = std::make_shared<HookedVault>();
  MemoryVault& vault = hooked->inner;
  std::shared_ptr<network::testing::FakeControlPlaneClient> backend =
      std::make_shared<network::testing::FakeControlPlaneClient>(&clock);
  std::shared_ptr<session::SessionRepository> sessions =
      std::make_shared<session::SessionRepository>(backend, hooked, &clock,
                                                   &tunnel::NativeReconnectAuthority::instance());
  VpnCatalogRepository repo{backend, hooked, &clock, sessions};

  network::ClientAuthSession reply(QString access, QString sessionId) {
    using namespace std::chrono_literals;
    // Braced initializers are evaluated in order, so refreshToken copies sessionId before the
    // later line moves it away. Both expiry times count from virtual now, so advancing the clock
    // by more than an hour outlives the access token but not the refresh token.
    return network::ClientAuthSession{.accessToken = std::move(access),
                                      .refreshToken = QStringLiteral("refresh-") + sessionId,
                                      .accessExpiresAt = clock.nowUtc() + 1h,
                                      .refreshExpiresAt = clock.nowUtc() + 720h,
                                      .sessionId = std::move(sessionId),
                                      .clientDeviceId = QStringLiteral("client-device-1"),
                                      .scopes = QStringList{QStringLiteral("vpn:catalog")}};
  }
  void signIn(QString access = QStringLiteral("access-1"),
              QString sessionId = QStringLiteral("session-1")) {
    client::testing::runTask(sessions->persistSession(
        reply(std::move(access), std::move(sessionId)), sessions->generation(),
        session::StoredAuthMethod::activationCode));
  }
  // With the default session id the refresh token stays "refresh-session-1", so the access token
  // and the expiry times are what change. Unlike signIn, it passes the sign-in method as unknown.
  void refresh(QString access, QString sessionId = QStringLiteral("session-1")) {
    client::testing::runTask(
        sessions->persistSession(reply(std::move(access), std::move(sessionId)),
                                 sessions->generation(), session::StoredAuthMethod::unknown));
  }

  // Looks straight into the memory map, so beforeRead does not run. An empty optional means the
  // key is missing, not that its value is empty.
  std::optional<QString> stored(const char* name) const {
    const auto it = vault.values.find(QString::fromLatin1(name));
    return it == vault.values.end() ? std::nullopt : std::optional<QString>(it->second);
  }
  void store(const char* name, QString value) { vault.values[QString::fromLatin1(name)] = value; }
};

// Starts `task` (it runs until its first wait) and keeps its outcome.
template <typename T>
SharedResult<T> begin(QCoro::Task<T> task) {
  return SharedResult<T>::fromTask(std::move(task));
}

// "ok", "pending", or "<type name>: <message>".
template <typename T>
std::string outcomeOf(const SharedResult<T>& r) {
  if (!r.isCompleted()) return "pending";
  const auto error = client::testing::completedError(r);
  return error ? errorText(error).toStdString() : "ok";
}

// Call this only when r has completed with a value. The lambda fills out as it runs; after a
// failure, or while r is pending, out would be empty and dereferencing it undefined.
template <typename T>
T valueOf(const SharedResult<T>& r) {
  std::optional<T> out;
  // The result and out are parameters, not captures, because a coroutine does not keep the closure
  // of its lambda alive, while parameters are held in its frame.
  [](SharedResult<T> r, std::optional<T>& out) -> QCoro::Task<void> {
    out.emplace(co_await r.get());
  }(r, out);
  return std::move(*out);
}

}  // namespace qm::client::catalog::testing
