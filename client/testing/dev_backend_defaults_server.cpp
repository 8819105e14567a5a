/*
 * Builds the development backend's reply object with test settings and plugs it into an in-process
 * server as its request handler. Control passes from the server to the replies through a plain
 * pointer, while ownership goes back to the caller.
 */
#include "client/testing/dev_backend_defaults_server.hpp"

#include <QDateTime>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>

#include "client/core/scheduler.hpp"

namespace qm::client::testing {

std::unique_ptr<dev_backend::DefaultBackend> serveDevBackendDefaults(
    dev_backend::DevBackendServer& server, const Scheduler& clock, char seedByte) {
  dev_backend::DefaultBackendOptions options;
  options.bundleDirectory = QString::fromUtf8(QM_SOURCE_DIR) + QStringLiteral("/testdata/bundles");
  options.signingSeed = std::string(32, seedByte);
  options.signingKeyId = "dev-backend";
  // The backend's time is the client's virtual time.
  options.now = [&clock] {
    // Read at each call, so advancing the clock moves the backend too: 1500 ms after the epoch
    // becomes 00:00:01.500 UTC on 1 January 1970. The clock is held by reference and must outlive
    // the replies.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch());
    return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC);
  };
  auto created = dev_backend::DefaultBackend::create(std::move(options));
  auto* made = std::get_if<std::unique_ptr<dev_backend::DefaultBackend>>(&created);
  // The streamed std::get runs only when the expectation fails, which is exactly when the variant
  // holds the error text; on success it would throw.
  EXPECT_TRUE(made) << "the development backend's replies: "
                    << std::get<QString>(created).toStdString();
  if (!made) return nullptr;
  std::unique_ptr<dev_backend::DefaultBackend> defaults = std::move(*made);
  dev_backend::DefaultBackend* replies = defaults.get();
  server.setHandler([replies](const dev_backend::HttpRequest& r) { return replies->handle(r); });
  return defaults;
}

}  // namespace qm::client::testing
