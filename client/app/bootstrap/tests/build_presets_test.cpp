// The build presets' development sign-in: the development builds sign in by
// themselves with a code of the activation form; the release build carries
// no development sign-in at all.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace qm::client::bootstrap {
namespace {

// Reads CMakePresets.json from the source tree and checks the sign-in variables of three configure
// presets. The test looks up each preset by name through the helper, which returns only the
// cacheVariables written in that preset itself; values taken from an inherited preset are not
// seen. A missing name records a failure and gives an empty object, so the remaining checks still
// run.
QJsonObject cacheVariablesOf(const QJsonArray& presets, const QString& name) {
  for (const auto& value : presets) {
    const QJsonObject preset = value.toObject();
    if (preset.value(QStringLiteral("name")).toString() == name) {
      return preset.value(QStringLiteral("cacheVariables")).toObject();
    }
  }
  ADD_FAILURE() << "no preset " << name.toStdString();
  return {};
}

TEST(BuildPresetsTest, DevelopmentBuildsSignInByThemselvesAndTheReleaseBuildDoesNot) {
  QFile file(QString::fromUtf8(QM_SOURCE_DIR) + QStringLiteral("/CMakePresets.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Text that does not parse ends up as an empty array here, so it shows as a missing preset at
  // the lookups below.
  const QJsonArray presets = QJsonDocument::fromJson(file.readAll())
                                 .object()
                                 .value(QStringLiteral("configurePresets"))
                                 .toArray();
  // Four groups of four after the prefix: QM-AB12-CD34-EF56-GH78 matches, while lower case or a
  // fifth group does not.
  const QRegularExpression code(QStringLiteral("^QM-[A-Z0-9]{4}(-[A-Z0-9]{4}){3}$"));
  for (const char* name : {"dev", "asan"}) {
    SCOPED_TRACE(name);
    const QJsonObject vars = cacheVariablesOf(presets, QString::fromLatin1(name));
    EXPECT_TRUE(
        code.match(vars.value(QStringLiteral("QM_CLIENT_DEV_LOGIN_CODE")).toString()).hasMatch());
    EXPECT_EQ(vars.value(QStringLiteral("QM_CLIENT_DEV_AUTO_LOGIN")).toString(),
              QStringLiteral("true"));
  }
  const QJsonObject release = cacheVariablesOf(presets, QStringLiteral("release"));
  for (const char* key : {"QM_CLIENT_DEV_LOGIN_CODE", "QM_CLIENT_DEV_AUTO_LOGIN",
                          "QM_CLIENT_DEV_TEST_LOGIN_SECRET"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(release.contains(QLatin1String(key)));
    // Compares the JSON kind too, so null or false would not pass for text.
    EXPECT_EQ(release.value(QLatin1String(key)), QJsonValue(QString()));
  }
}

}  // namespace
}  // namespace qm::client::bootstrap
