/*
 * Gives the diagnosis enumerations their fixed wire strings, works out the kind of network from a
 * host diagnostics document, and collects connect attempts in memory. The network class comes in
 * two steps: find a monitor object, then match its normalised text. Text or JSON that fits nothing
 * ends as unknown instead of an error. The provider hands the recorder out behind the reporter
 * interface, so callers need not know which reporter they hold.
 */
#include "client/app/features/diagnostics/network_diagnosis.hpp"

#include <nlohmann/json.hpp>

namespace qm::client::diagnostics {
namespace {

using nlohmann::json;

// The result points into the caller's JSON, so it is valid only while that document lives
// unchanged. Null stands for a missing key as well as for a value of another type, which lets
// callers chain fallbacks with a plain null test.
const json* objectAt(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// Trimmed, lower-cased, every run of characters other than a-z and 0-9
// turned into one "_".
QString normalized(const QString& text) {
  const QString lower = text.trimmed().toLower();
  QString out;
  bool inRun = false;
  for (const QChar c : lower) {
    const char16_t u = c.unicode();
    // Only ASCII letters and digits survive, so accented letters join the run of separators.
    // "Wi-Fi" becomes "wi_fi", which is not the same as "wifi". A run at either end is kept too:
    // "(LTE)" becomes "_lte_".
    if ((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')) {
      out.append(c);
      inRun = false;
    } else if (!inRun) {
      out.append(u'_');
      inRun = true;
    }
  }
  return out;
}

}  // namespace

// The switch has no default label, so a compiler with switch warnings on can point out a new
// enumerator without a name. The unknown case, and a value outside the enumeration, fall through
// to the last return.
QString wireName(NetworkDiagnosisNetworkClass value) {
  switch (value) {
    case NetworkDiagnosisNetworkClass::wifi:
      return QStringLiteral("wifi");
    case NetworkDiagnosisNetworkClass::cellular:
      return QStringLiteral("cellular");
    case NetworkDiagnosisNetworkClass::ethernet:
      return QStringLiteral("ethernet");
    case NetworkDiagnosisNetworkClass::other:
      return QStringLiteral("other");
    case NetworkDiagnosisNetworkClass::unknown:
      break;
  }
  return QStringLiteral("unknown");
}

QString wireName(NetworkDiagnosisCandidateClass value) {
  switch (value) {
    case NetworkDiagnosisCandidateClass::primary:
      return QStringLiteral("primary");
    case NetworkDiagnosisCandidateClass::fallback:
      return QStringLiteral("fallback");
    case NetworkDiagnosisCandidateClass::rescue:
      return QStringLiteral("rescue");
    case NetworkDiagnosisCandidateClass::unknown:
      break;
  }
  return QStringLiteral("unknown");
}

QString wireName(NetworkDiagnosisConnectionStage value) {
  switch (value) {
    case NetworkDiagnosisConnectionStage::localEngineTunReadiness:
      return QStringLiteral("local_engine_tun_readiness");
    case NetworkDiagnosisConnectionStage::protectedHttpsEgress:
      return QStringLiteral("protected_https_egress");
    case NetworkDiagnosisConnectionStage::earlySessionStability:
      return QStringLiteral("early_session_stability");
    case NetworkDiagnosisConnectionStage::unknown:
      break;
  }
  return QStringLiteral("unknown");
}

QString wireName(NetworkDiagnosisEarlyDisconnectOutcome value) {
  switch (value) {
    case NetworkDiagnosisEarlyDisconnectOutcome::notObserved:
      return QStringLiteral("not_observed");
    case NetworkDiagnosisEarlyDisconnectOutcome::within30s:
      return QStringLiteral("within_30s");
    case NetworkDiagnosisEarlyDisconnectOutcome::after30s:
      return QStringLiteral("after_30s");
    case NetworkDiagnosisEarlyDisconnectOutcome::notConnected:
      return QStringLiteral("not_connected");
    case NetworkDiagnosisEarlyDisconnectOutcome::unknown:
      break;
  }
  return QStringLiteral("unknown");
}

QString wireName(NetworkDiagnosisStageResult value) {
  switch (value) {
    case NetworkDiagnosisStageResult::success:
      return QStringLiteral("success");
    case NetworkDiagnosisStageResult::failed:
      return QStringLiteral("failed");
    case NetworkDiagnosisStageResult::timedOut:
      return QStringLiteral("timed_out");
    case NetworkDiagnosisStageResult::unsupported:
      return QStringLiteral("unsupported");
    case NetworkDiagnosisStageResult::unknown:
      break;
  }
  return QStringLiteral("unknown");
}

NetworkDiagnosisNetworkClass deriveNetworkDiagnosisNetworkClass(const json& object) {
  // The first object found decides, even if it holds none of the keys read below; the later places
  // are not tried again then.
  const json* monitor = objectAt(object, "runtime_network_monitor");
  if (!monitor) monitor = objectAt(object, "network_monitor");
  if (!monitor) {
    if (const json* manifest = objectAt(object, "manifest")) {
      monitor = objectAt(*manifest, "network_monitor");
    }
  }
  if (!monitor) return NetworkDiagnosisNetworkClass::unknown;
  std::optional<QString> raw;
  for (const char* key : {"network_class", "access_class", "transport"}) {
    const auto it = monitor->find(key);
    // A value that is not a string is passed over, but the first string ends the search even if it
    // matches no class. With "network_class": 3 and "transport": "wifi" the result is wifi; with
    // "network_class": "foo" it is unknown.
    if (it != monitor->end() && it->is_string()) {
      raw = QString::fromStdString(it->get<std::string>());
      break;
    }
  }
  if (!raw) return NetworkDiagnosisNetworkClass::unknown;
  const QString value = normalized(*raw);
  if (value == u"wifi") return NetworkDiagnosisNetworkClass::wifi;
  if (value == u"cellular") return NetworkDiagnosisNetworkClass::cellular;
  if (value == u"ethernet") return NetworkDiagnosisNetworkClass::ethernet;
  // Bluetooth has no class of its own and is folded into other, which keeps it apart from a
  // network that could not be recognised.
  if (value == u"bluetooth" || value == u"other") return NetworkDiagnosisNetworkClass::other;
  return NetworkDiagnosisNetworkClass::unknown;
}

QCoro::Task<void> RecordingNetworkDiagnosisReporter::recordAttempt(
    NetworkDiagnosisAttempt attempt) {
  // There is no suspension point, so the attempt is stored before the call returns and the order
  // of the calls is the order of the list.
  attempts_.push_back(std::move(attempt));
  co_return;
}

const Provider<std::shared_ptr<NetworkDiagnosisReporter>> networkDiagnosisReporterProvider{
    "networkDiagnosisReporterProvider", [](Ref) -> std::shared_ptr<NetworkDiagnosisReporter> {
      return std::make_shared<RecordingNetworkDiagnosisReporter>();
    }};

}  // namespace qm::client::diagnostics
