/*
 * Turns provider events into text for one sink. Creation, update and disposal lines carry just the
 * provider's name, while failure text passes through redaction first because an error message can
 * quote arbitrary data.
 */
#include "client/app/core/observability/provider_observers.hpp"

#include "client/app/core/observability/redaction.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"

namespace qm::client::bootstrap {

QuellmarkProviderObserver::QuellmarkProviderObserver(Sink sink) : sink_(std::move(sink)) {
  // Calling an empty std::function throws, so a default is installed here and the handlers can
  // call the sink unchecked.
  if (!sink_) {
    sink_ = [](const QString& line) { debugPrintThrottled(line); };
  }
}

void QuellmarkProviderObserver::didAddProvider(const ProviderBase& provider) {
  sink_(QStringLiteral("Provider created: ") + provider.name());
}

void QuellmarkProviderObserver::didUpdateProvider(const ProviderBase& provider) {
  sink_(QStringLiteral("Provider updated: ") + provider.name());
}

void QuellmarkProviderObserver::didDisposeProvider(const ProviderBase& provider) {
  sink_(QStringLiteral("Provider disposed: ") + provider.name());
}

void QuellmarkProviderObserver::providerDidFail(const ProviderBase& provider,
                                                std::exception_ptr error) {
  const QString text = errorText(error);
  // The error text is redacted twice, once within the joined line and once alone.
  sink_(diagnostics::redactUnstructuredDiagnostics(QStringLiteral("Provider failed: ") +
                                                   provider.name() + QStringLiteral(" — ") + text) +
        QStringLiteral("\nerror: ") + diagnostics::redactUnstructuredDiagnostics(text));
}

bool providerTraceRequested(const QString& value) {
  // " Off " becomes "off" and declines the trace, while "2" requests it.
  const QString text = value.trimmed().toLower();
  for (const char* off : {"", "0", "false", "no", "off"}) {
    if (text == QLatin1String(off)) return false;
  }
  return true;
}

}  // namespace qm::client::bootstrap
