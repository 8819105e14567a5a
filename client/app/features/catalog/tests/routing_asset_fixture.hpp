/*
 * Reads the named document as raw bytes or as ordered JSON, and turns edited JSON back into bytes
 * that can be hashed and served.
 */
#pragma once
// The routing asset documents under testdata/routing-assets.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <string>

#include <nlohmann/json.hpp>

namespace qm::client::catalog::testing {

inline QByteArray routingAssetFixture(const char* name) {
  QFile file(QString::fromUtf8(QM_SOURCE_DIR) + QStringLiteral("/testdata/routing-assets/") +
             QString::fromUtf8(name));
  // A missing file gives empty bytes here, which the JSON variant below turns into a parse
  // exception.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

inline nlohmann::ordered_json routingAssetFixtureJson(const char* name) {
  const QByteArray bytes = routingAssetFixture(name);
  return nlohmann::ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size());
}

inline QByteArray bytesOf(const nlohmann::ordered_json& doc) {
  return QByteArray::fromStdString(doc.dump());
}

}  // namespace qm::client::catalog::testing
