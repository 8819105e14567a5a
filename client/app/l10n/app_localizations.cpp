#include "client/app/l10n/app_localizations.hpp"

namespace qm::client::l10n {

const AppLocalizations& lookupAppLocalizations(const QString& languageCode) {
  static const AppLocalizationsEn en;
  static const AppLocalizationsRu ru;
  if (languageCode.compare(QStringLiteral("ru"), Qt::CaseInsensitive) == 0) return ru;
  return en;
}

}  // namespace qm::client::l10n
