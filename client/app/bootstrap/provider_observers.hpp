#pragma once
// The provider observer of builds that are not "prod": one developer-log line
// per provider event, under the source "QuellmarkProviders".

#include <QString>

#include <functional>

#include "client/core/provider.hpp"

namespace qm::client::bootstrap {

class QuellmarkProviderObserver final : public ProviderObserver {
 public:
  using Sink = std::function<void(const QString&)>;
  // `sink` receives each line; empty: the developer log.
  explicit QuellmarkProviderObserver(Sink sink = {});

  void didAddProvider(const ProviderBase& provider) override;
  void didUpdateProvider(const ProviderBase& provider) override;
  void didDisposeProvider(const ProviderBase& provider) override;
  // "Provider failed: <name> — <error>", redacted, with the redacted error
  // text attached (a C++ error carries no stack trace).
  void providerDidFail(const ProviderBase& provider, std::exception_ptr error) override;

 private:
  Sink sink_;
};

}  // namespace qm::client::bootstrap
