#pragma once
// Opening an address in the person's external browser. The host wires its
// URL launcher plug-in in at start-up; without a host nothing is opened.

#include <QUrl>

#include <memory>

#include "client/core/provider.hpp"

namespace qm::client::platform {

class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  // True when the desktop's handler took the address.
  virtual bool launch(const QUrl& url) = 0;
};

// The process's launcher; the default one opens nothing and answers false.
extern const Provider<std::shared_ptr<UrlLauncher>> urlLauncherProvider;

}  // namespace qm::client::platform
