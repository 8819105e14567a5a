#include "client/app/core/observability/redaction.hpp"
// The scrubber's entry points and its walk over decoded documents; the
// passes themselves live beside it (redaction_log_line.cpp,
// redaction_fields.cpp, redaction_web_addresses.cpp) over the shared parts of
// redaction_rules.hpp.

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app/core/observability/redaction_rules.hpp"

namespace qm::client::diagnostics {

using namespace redaction;

namespace {

using json = nlohmann::ordered_json;

QString toQString(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

bool containsUnredactedSensitiveText(const QString& text) {
  return !text.isEmpty() && redactUnstructuredDiagnostics(text) != text;
}

bool containsUnredactedSensitiveKey(const QString& key) {
  if (key.isEmpty() || isPrivacyFlagKey(key)) return false;
  if (patterns().sensitiveFilenameToken.match(key).hasMatch()) return true;
  return containsUnredactedSensitiveText(key);
}

// A long list (a host's ring log holds tens of thousands of lines) is
// shared out among a few threads in chunks; each element is worked on alone,
// so the results are those of one thread working in order.
constexpr std::size_t kElementsPerChunk = 256;
constexpr unsigned kMaxThreads = 4;
thread_local bool spreadingWork = false;

// Runs `work(i)` for each i in [0, count) and tells whether any returned
// true; the first true stops the rest early. An exception from `work` is
// thrown again here once every thread has stopped.
template <typename Work>
bool anyOfSpread(std::size_t count, const Work& work) {
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  const std::size_t threads =
      std::min<std::size_t>({cores, kMaxThreads, count / kElementsPerChunk});
  if (spreadingWork || threads < 2) {
    for (std::size_t i = 0; i < count; ++i) {
      if (work(i)) return true;
    }
    return false;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> found{false};
  std::atomic<bool> stop{false};
  std::mutex errorMutex;
  std::exception_ptr error;
  const auto share = [&] {
    spreadingWork = true;
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        const std::size_t from = next.fetch_add(kElementsPerChunk, std::memory_order_relaxed);
        if (from >= count) break;
        const std::size_t to = std::min(count, from + kElementsPerChunk);
        for (std::size_t i = from; i < to; ++i) {
          if (work(i)) {
            found = true;
            stop = true;
            break;
          }
        }
      }
    } catch (...) {
      const std::lock_guard lock(errorMutex);
      if (!error) error = std::current_exception();
      stop = true;
    }
    spreadingWork = false;
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(share);
    } catch (...) {
      // No thread to be had (or no memory for one): fewer hands do the
      // work, and the threads already started are joined below.
      break;
    }
  }
  share();
  for (std::thread& helper : helpers) helper.join();
  if (error) std::rethrow_exception(error);
  return found;
}

// Deeper than any document the clean proof accepts, so nothing lost here
// could have been exported; the bound keeps the walk's stack small.
constexpr int kMaxMaskDepth = 64;

json redactValue(const json& value, int depth) {
  if (depth > kMaxMaskDepth && (value.is_object() || value.is_array())) {
    return json(std::string("[REDACTED]"));
  }
  if (value.is_object()) {
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const QString key = toQString(it.key());
      if (isDiagnosticsRedactedFieldName(key)) {
        out[it.key()] = "[REDACTED]";
      } else if (containsUnredactedSensitiveKey(key)) {
        out["[REDACTED]"] = redactValue(it.value(), depth + 1);
      } else {
        out[it.key()] = redactValue(it.value(), depth + 1);
      }
    }
    return out;
  }
  if (value.is_array()) {
    const json::array_t& in = value.get_ref<const json::array_t&>();
    json::array_t out(in.size());
    anyOfSpread(in.size(), [&](std::size_t i) {
      out[i] = redactValue(in[i], depth + 1);
      return false;
    });
    return json(std::move(out));
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    const QString text = toQString(s);
    const QString redacted = redactUnstructuredDiagnostics(text);
    if (redacted == text) return value;
    return json(redacted.toStdString());
  }
  return value;
}

struct WalkState {
  std::unordered_set<const json*> visited;
  int count = 0;
  bool overflow = false;

  bool visit(const json& container) {
    if (!visited.insert(&container).second) return false;
    ++count;
    if (count > 5000) {
      overflow = true;
      return false;
    }
    return true;
  }
};

bool hasUnredacted(const json& value, int depth, WalkState& state) {
  if (depth >= 33) return true;
  if (value.is_null()) return false;
  if (value.is_object()) {
    if (!state.visit(value)) return state.overflow;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const QString key = toQString(it.key());
      if (isDiagnosticsRedactedFieldName(key)) {
        const json& v = it.value();
        if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>() == "[REDACTED]")) {
          continue;
        }
        return true;
      }
      if (!key.isEmpty() && !isPrivacyFlagKey(key) &&
          (patterns().sensitiveFilenameToken.match(key).hasMatch() ||
           containsUnredactedSensitiveText(key))) {
        return true;
      }
      if (hasUnredacted(it.value(), depth + 1, state)) return true;
    }
    return false;
  }
  if (value.is_array()) {
    if (!state.visit(value)) return state.overflow;
    const json::array_t& elements = value.get_ref<const json::array_t&>();
    // Strings and numbers leave the walk's count alone, so a list of them
    // alone may be read in any order.
    const bool flat =
        depth + 1 < 33 && std::none_of(elements.begin(), elements.end(),
                                       [](const json& element) { return element.is_structured(); });
    if (flat) {
      return anyOfSpread(elements.size(), [&](std::size_t i) {
        return elements[i].is_string() && containsUnredactedSensitiveText(
                                              toQString(elements[i].get_ref<const std::string&>()));
      });
    }
    for (const json& element : elements) {
      if (hasUnredacted(element, depth + 1, state)) return true;
    }
    return false;
  }
  if (value.is_string()) {
    return containsUnredactedSensitiveText(toQString(value.get_ref<const std::string&>()));
  }
  return false;
}

}  // namespace

bool isDiagnosticsRedactedFieldName(QStringView name) {
  return normalizedRedactedFieldNames().contains(normalizedFieldName(name));
}

QString redactDeviceContinuity(const QString& text) {
  if (hasUnpairedSurrogate(text)) return QString::fromUtf16(kRedacted);
  return deviceContinuityPass(text);
}

QString redactLogLine(const QString& text) {
  if (hasUnpairedSurrogate(text)) return QString::fromUtf16(kRedacted);
  return logLinePass(text);
}

QString redactUnstructuredDiagnostics(const QString& text) {
  if (hasUnpairedSurrogate(text)) return QString::fromUtf16(kRedacted);
  return redactFieldValues(logLinePass(text), nullptr);
}

json redactHostDiagnostics(const json& document) {
  return redactValue(document, 0);
}

bool diagnosticsHasUnredactedSensitiveFields(const json& value) {
  WalkState state;
  return hasUnredacted(value, 0, state);
}

}  // namespace qm::client::diagnostics
