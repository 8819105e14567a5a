// The development backend's default replies: a small, self-consistent
// backend for one development account, enough for the client to sign in,
// read its account and catalogue and fetch signed runtime bundles.
//
// Every path lives under "/v1". docs/dev_backend.md describes each reply.
// State (sessions, devices, router configurations, settings, support
// packets) is kept in memory and lost when the program ends.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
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
  // The current time in UTC; the system clock when not set.
  std::function<QDateTime()> now;
};

class DefaultBackend {
 public:
  // Fails with a message when the bundle folder holds no lane fixture or a
  // fixture cannot be read.
  static std::variant<std::unique_ptr<DefaultBackend>, QString> create(
      DefaultBackendOptions options);
  ~DefaultBackend();

  DevBackendReply handle(const HttpRequest& request);

  // Lanes as "server_id protocol routing_mode", one per fixture, for the
  // program's start-up lines.
  QList<QByteArray> laneSummaries() const;

  // The backend's in-memory state; opaque outside its source file.
  struct State;

 private:
  explicit DefaultBackend(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qm::dev_backend
