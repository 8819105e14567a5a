/*
 * Answers native-config requests from a Backend that the test fills in and can change between
 * calls. ScriptedRepository passes each request to a static coroutine, which records it, waits for
 * the gate and then throws the scripted failure or returns the scripted answer. The test and the
 * repository share the Backend, so the test can hold a call open, change the outcome and then
 * release it. Requests never alter the configs held.
 */
#pragma once
// A scripted backend for the router and TV sheets: what it holds, what it
// answers, and every call it was asked, behind a NativeConfigRepository.

#include <QStringList>

#include <exception>
#include <memory>
#include <optional>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/features/private_servers/data/native_config_repository.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"

namespace qm::client::private_servers::testing {

inline NativeConfig config(const char* slot, const char* label, NativeConfigProtocol protocol,
                           NativeConfigStatus status) {
  NativeConfig c;
  c.slotRef = QLatin1String(slot);
  c.label = QString::fromUtf8(label);
  c.protocol = protocol;
  c.status = status;
  return c;
}

// Already set, so calls pass the gate at once unless a test puts an unset result in its place.
inline SharedResult<void> done() {
  SharedResult<void> result;
  result.setValue();
  return result;
}

// What the backend holds and answers; every call is recorded.
struct Backend {
  QList<NativeConfig> configs;
  bool failList = false;
  bool failRevoke = false;
  // Null lets issue() succeed. Holding an exception pointer lets a test choose any error type, and
  // it stays set, so later issues fail the same way.
  std::exception_ptr issueFailure;
  NativeConfig issued =
      config("new", "Home router", NativeConfigProtocol::awg, NativeConfigStatus::active);
  // While this is empty, a download fails with status 404.
  std::optional<QString> payload;
  SharedResult<void> gate = done();
  QStringList calls;
};

// The repository over the scripted backend. Each call is a coroutine given
// the backend it works on, so it keeps the backend for its whole run.
class ScriptedRepository final : public NativeConfigRepository {
 public:
  // The base gets a null argument; the overrides below work from the Backend alone and do not call
  // into the base.
  explicit ScriptedRepository(std::shared_ptr<Backend> b)
      : NativeConfigRepository(nullptr), b_(std::move(b)) {}

  QCoro::Task<QList<NativeConfig>> list(QString token) override { return listOn(b_, token); }
  QCoro::Task<QString> download(QString token, QString slot) override {
    return downloadOn(b_, token, slot);
  }
  QCoro::Task<NativeConfig> issue(QString token, QString key, QString label,
                                  NativeConfigProtocol protocol) override {
    return issueOn(b_, token, key, label, protocol);
  }
  QCoro::Task<NativeConfig> revoke(QString token, QString slot) override {
    return revokeOn(b_, token, slot);
  }

 private:
  static QCoro::Task<QList<NativeConfig>> listOn(std::shared_ptr<Backend> b, QString token) {
    // Only list records the token; the other calls record what they act on, such as the slot.
    b->calls << QStringLiteral("list ") + token;
    co_await b->gate.get();
    if (b->failList) throw StateError(QStringLiteral("offline"));
    co_return QList<NativeConfig>(b->configs);
  }
  static QCoro::Task<QString> downloadOn(std::shared_ptr<Backend> b, QString token, QString slot) {
    b->calls << QStringLiteral("download ") + slot;
    co_await b->gate.get();
    if (!b->payload) throw network::ControlPlaneException(404, QString());
    co_return QString(*b->payload);
  }
  static QCoro::Task<NativeConfig> issueOn(std::shared_ptr<Backend> b, QString token, QString key,
                                           QString label, NativeConfigProtocol protocol) {
    // The three values go in with one arg() call, so a percent sequence inside a key or label is
    // not taken for a placeholder.
    b->calls << QStringLiteral("issue %1 %2 %3").arg(key, QLatin1String(name(protocol)), label);
    co_await b->gate.get();
    if (b->issueFailure) std::rethrow_exception(b->issueFailure);
    // The answer ignores the request's label and protocol and is not added to `configs`; a test
    // that expects it in a later list must add it.
    co_return NativeConfig(b->issued);
  }
  static QCoro::Task<NativeConfig> revokeOn(std::shared_ptr<Backend> b, QString token,
                                            QString slot) {
    b->calls << QStringLiteral("revoke ") + slot;
    co_await b->gate.get();
    if (b->failRevoke) throw StateError(QStringLiteral("refused"));
    // A fixed revoked entry with slot "x", whichever slot was asked for.
    co_return config("x", "", NativeConfigProtocol::awg, NativeConfigStatus::revoked);
  }

  std::shared_ptr<Backend> b_;
};

}  // namespace qm::client::private_servers::testing
