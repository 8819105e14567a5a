/*
 * Registers each font file in the kit's resource folder with Qt's font database and gives the type
 * scale's two family names their fallbacks. The work runs on the first call; later calls return
 * the stored count.
 */
#include "client/ui_kit/theme/calyra_fonts.hpp"

#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QSet>
#include <QString>

#include "client/ui_kit/theme/calyra_typography.hpp"

namespace qm::client::ui_kit {

int loadCalyraFonts() {
  static const int loaded = [] {
    QSet<QString> families;
    const QDir dir(QStringLiteral(":/quellmark/ui_kit/fonts"));
    for (const QString& file : dir.entryList(QDir::Files)) {
      const int id = QFontDatabase::addApplicationFont(dir.filePath(file));
      // A negative id means Qt could not load the file; the others still register.
      if (id < 0) continue;
      for (const QString& family : QFontDatabase::applicationFontFamilies(id)) families << family;
    }
    // The monospaced files name their family with a space.
    QFont::insertSubstitution(QString::fromLatin1(CalyraTypography::kMonoFamily),
                              QStringLiteral("JetBrains Mono"));
    // Substitutes are tried in the order added, so the generic font comes last.
    QFont::insertSubstitution(QString::fromLatin1(CalyraTypography::kMonoFamily),
                              QStringLiteral("monospace"));
    QFont::insertSubstitution(QString::fromLatin1(CalyraTypography::kFamily),
                              QStringLiteral("sans-serif"));
    // Several weights of one family still add only 1.
    return static_cast<int>(families.contains(QStringLiteral("Inter"))) +
           static_cast<int>(families.contains(QStringLiteral("JetBrains Mono")));
  }();
  return loaded;
}

}  // namespace qm::client::ui_kit
