#pragma once
// A real session repository over a memory vault and a scripted backend, for
// tests of the repositories that write session-bound caches: one account
// signs in, then gives way (signs out, or the next account signs in) while a
// reply of the first is still on its way.

#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

#include <gtest/gtest.h>

#include "client/app/core/network/session_records.hpp"
#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/core/async.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/secure_storage/memory_vault.hpp"

namespace qm::client::session::testing {

enum class Handover { signOut, nextSignIn };

inline const char* handoverName(Handover handover) {
  return handover == Handover::signOut ? "sign-out" : "next sign-in";
}

struct HandoverVault {
  VirtualScheduler clock;
  std::shared_ptr<secure_storage::testing::MemoryVault> vault =
      std::make_shared<secure_storage::testing::MemoryVault>();
  std::shared_ptr<network::testing::FakeControlPlaneClient> backend =
      std::make_shared<network::testing::FakeControlPlaneClient>(&clock);
  std::shared_ptr<SessionRepository> sessions = std::make_shared<SessionRepository>(
      backend, vault, &clock, &tunnel::NativeReconnectAuthority::instance());

  // Account n signs in with "access-n", "session-n" and "client-device-n".
  void signIn(int n) {
    using namespace std::chrono_literals;
    const QString tag = QString::number(n);
    network::ClientAuthSession reply{.accessToken = QStringLiteral("access-") + tag,
                                     .refreshToken = QStringLiteral("refresh-") + tag,
                                     .accessExpiresAt = clock.nowUtc() + 1h,
                                     .refreshExpiresAt = clock.nowUtc() + 720h,
                                     .sessionId = QStringLiteral("session-") + tag,
                                     .clientDeviceId = QStringLiteral("client-device-") + tag,
                                     .scopes = QStringList{QStringLiteral("vpn:session")}};
    client::testing::runTask(sessions->persistSession(std::move(reply), sessions->generation(),
                                                      StoredAuthMethod::activationCode));
  }

  // Account 1 gives way: a sign-out, or account 2's sign-in.
  void handOver(Handover handover) {
    if (handover == Handover::signOut) {
      client::testing::runTask(sessions->logout());
    } else {
      signIn(2);
    }
  }

  // Account 1 signs in and starts `refresh(accessToken, sessionId)`, held at
  // its reply while account 1 gives way (after the next sign-in, account 2's
  // own refresh answers `second` and writes `key`); then the held reply
  // `first` arrives. The first refresh must fail cancelled. Gives what
  // account 2's refresh wrote under `key`, if it ran.
  template <typename Refresh>
  std::optional<QString> refreshHeldPastHandover(Handover handover, const QString& key,
                                                 network::ClientMeSnapshot first,
                                                 network::ClientMeSnapshot second,
                                                 Refresh refresh) {
    using Result = typename std::invoke_result_t<Refresh&, QString, QString>::value_type;
    signIn(1);
    SharedResult<network::ClientMeSnapshot> held;
    backend->meAnswers.push(tunnel::testing::FakeAnswer<network::ClientMeSnapshot>::manual(held));
    const auto running = SharedResult<Result>::fromTask(
        refresh(QStringLiteral("access-1"), QStringLiteral("session-1")));
    handOver(handover);
    std::optional<QString> secondEntry;
    if (handover == Handover::nextSignIn) {
      backend->meAnswers.push(
          tunnel::testing::FakeAnswer<network::ClientMeSnapshot>::value(std::move(second)));
      client::testing::runTask(refresh(QStringLiteral("access-2"), QStringLiteral("session-2")));
      secondEntry = vault->values[key];
    }
    held.setValue(std::move(first));
    EXPECT_THROW(client::testing::runTask(running.get()), SessionOperationCancelled);
    return secondEntry;
  }

  // What is stored under `key`, if anything.
  std::optional<QString> stored(const QString& key) const {
    const auto it = vault->values.find(key);
    return it == vault->values.end() ? std::nullopt : std::optional<QString>(it->second);
  }

  // Whether any stored key or value holds `text`.
  bool holds(const QString& text) const {
    for (const auto& [key, value] : vault->values) {
      if (key.contains(text) || value.contains(text)) return true;
    }
    return false;
  }
};

}  // namespace qm::client::session::testing
