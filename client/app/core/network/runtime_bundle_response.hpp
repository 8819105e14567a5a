// The runtime bundle reply as the client takes it in: a fixed set of
// fetch-time checks on the signed bundle, then the bundle handed on as
// compact text.
//
// The tunnel service verifies the bundle's signature over its members as
// written, so the text handed on keeps every member, its order, repeats, and
// every number and string literal byte for byte as received (1.0 stays 1.0,
// 1e3 stays 1e3); only the white space between tokens is dropped. The checks
// read the ordered JSON view of the reply; the text comes from the
// source-preserving view of the same reply.
#pragma once

#include <QString>
#include <nlohmann/json_fwd.hpp>

namespace qm::json {
class Value;
}

namespace qm::client::network {

class ClientRuntimeBundleResponse {
 public:
  // Stored bundle text taken as it is (the offline cache holds only bundles
  // that passed fromJson).
  explicit ClientRuntimeBundleResponse(QString bundleJson) : bundleJson_(std::move(bundleJson)) {}

  // reply: the decoded reply object; replySource: the same reply read by the
  // source-preserving reader; expectedPlatform and expectedProtocol: the
  // values the request sent. Raises FormatException.
  static ClientRuntimeBundleResponse fromJson(const nlohmann::ordered_json& reply,
                                              const qm::json::Value& replySource,
                                              const QString& expectedPlatform,
                                              const QString& expectedProtocol);

  const QString& bundleJson() const noexcept { return bundleJson_; }

 private:
  QString bundleJson_;
};

// The checks on a bundle object, in their fixed order; raises the first
// violation.
void validateRuntimeBundle(const nlohmann::ordered_json& bundle, const QString& expectedPlatform,
                           const QString& expectedProtocol);
void validateRuntimeServer(const nlohmann::ordered_json& server);
void validateOptionalRuntimeMap(const nlohmann::ordered_json& bundle, const char* key);
void validateOptionalRuntimeMetadata(const nlohmann::ordered_json& bundle, const char* key);

}  // namespace qm::client::network
