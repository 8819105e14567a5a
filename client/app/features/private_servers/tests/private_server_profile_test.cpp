#include "client/app/features/private_servers/private_server_profile.hpp"

#include <gtest/gtest.h>

namespace qm::client::private_servers {
namespace {

PrivateServerProfile profile() {
  PrivateServerProfile p;
  p.id = QStringLiteral("prof-1");
  p.name = QStringLiteral("Дом \"router\"");
  p.protocolWireName = QStringLiteral("amneziawg");
  p.endpoint = {QStringLiteral("198.51.100.7"), 51820};
  p.config = {{"server_name", "home"}};
  return p;
}

TEST(PrivateServerProfileTest, EnvelopeKeysInOrder) {
  const auto text = profile().toHostEnvelopeJson(QStringLiteral("sess_1.a-b"));
  EXPECT_EQ(
      text.toStdString(),
      R"({"schema":"quellmark.private-profile.v1","profile_id":"prof-1","name":"Дом \"router\"",)"
      R"("session_id":"sess_1.a-b","protocol":"amneziawg","endpoint":{"host":"198.51.100.7",)"
      R"("port":51820},"config":{"server_name":"home"}})");
}

TEST(PrivateServerProfileTest, SessionIdsOutsideTheAllowedSetAreRefused) {
  for (const auto& id : {QString(), QStringLiteral("a b"), QStringLiteral("a\"b"),
                         QString(129, QLatin1Char('a')), QStringLiteral("сессия")}) {
    try {
      profile().toHostEnvelopeJson(id);
      ADD_FAILURE() << "accepted " << id.toStdString();
    } catch (const PrivateServerImportException& e) {
      EXPECT_EQ(e.error(), PrivateServerImportError::invalidField);
    }
  }
  EXPECT_NO_THROW(profile().toHostEnvelopeJson(QString(128, QLatin1Char('a'))));
}

}  // namespace
}  // namespace qm::client::private_servers
