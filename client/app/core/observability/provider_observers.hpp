#pragma once
// The provider trace: one console line per provider event, in builds that
// are not "prod" and only when asked for (QUELLMARK_PROVIDER_TRACE, see
// providerTraceRequested): a start-up makes some 800 of them.

#include <QString>

#include <functional>

#include "client/core/provider.hpp"

namespace qm::client::bootstrap {

class QuellmarkProviderObserver final : public ProviderObserver {
 public:
  using Sink = std::function<void(const QString&)>;
  // `sink` receives each line; empty: the console, once each.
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

// Whether the value of QUELLMARK_PROVIDER_TRACE asks for the trace: any text
// but "", "0", "false", "no" and "off" (case and surrounding blanks ignored).
bool providerTraceRequested(const QString& value);

}  // namespace qm::client::bootstrap
