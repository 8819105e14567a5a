#include "client/app/features/settings/presentation/site_rules_sheet.hpp"

#include <QVariantMap>

#include "client/app/core/platform/clipboard.hpp"
#include "client/app/core/platform/transient_messenger.hpp"

namespace qm::client::settings {

using runtime::LocalSiteRules;
using runtime::LocalSiteRulesErrorCode;
using runtime::LocalSiteRulesMode;

namespace {

struct PresetEntry {
  SiteRulesPreset preset;
  const char16_t* labelEn;
  const char16_t* labelRu;
};

// The presets' sites, as their services publish them today:
// - twitch_1080p: the stream playlists come from usher.ttvnw.net and the
//   player asks gql.twitch.tv for its access token; both go through the VPN
//   so that the full-quality renditions are offered, while the rest of
//   twitch.tv (pages, chat, the video segments) stays direct.
// - ru_gov_banks: the state services portal, the federal tax service, the
//   Moscow city portal and the four largest banks' own web domains; these
//   refuse or challenge foreign addresses, hence direct.
// - gaming_direct: the Steam store and its community, the Epic Games and Riot
//   Games accounts and launchers, the League of Legends site and the FACEIT
//   matchmaking platform; direct keeps the lowest latency to game servers.
// - ai_vpn: the assistants' web and API domains (ChatGPT and OpenAI, Claude
//   and Anthropic, Gemini, Perplexity), which are not served to every region.
const QList<PresetEntry>& presetTable() {
  static const QList<PresetEntry> table{
      {{QStringLiteral("twitch_1080p"),
        QStringLiteral("usher.ttvnw.net\ngql.twitch.tv\n!twitch.tv"), true},
       u"Twitch 1080p",
       u"Twitch 1080p"},
      {{QStringLiteral("ru_gov_banks"),
        QStringLiteral("!gosuslugi.ru\n!nalog.gov.ru\n!mos.ru\n!sberbank.ru\n!vtb.ru\n"
                       "!alfabank.ru\n!tbank.ru"),
        true},
       u"Gov services & banks",
       u"Госуслуги и банки"},
      {{QStringLiteral("gaming_direct"),
        QStringLiteral("!steampowered.com\n!steamcommunity.com\n!epicgames.com\n"
                       "!riotgames.com\n!leagueoflegends.com\n!faceit.com"),
        true},
       u"Games direct",
       u"Игры напрямую"},
      {{QStringLiteral("ai_vpn"),
        QStringLiteral("chatgpt.com\nopenai.com\nclaude.ai\nanthropic.com\n"
                       "gemini.google.com\nperplexity.ai"),
        false},
       u"AI via VPN",
       u"AI через VPN"},
  };
  return table;
}

const QString kDomainPrefix = QStringLiteral("domain:");

// A later line for the same entry moves it to the other group, so no entry
// is ever listed twice.
void absorbInto(const QString& text, QStringList& direct, QStringList& vpn) {
  QString normalized = text;
  normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  normalized.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  for (const QString& line : normalized.split(QLatin1Char('\n'))) {
    if (line.startsWith(QLatin1Char('!'))) {
      const QString entry = line.mid(1);
      vpn.removeOne(entry);
      if (!direct.contains(entry)) direct.append(entry);
    } else if (!line.isEmpty()) {
      direct.removeOne(line);
      if (!vpn.contains(line)) vpn.append(line);
    }
  }
}

QString formatRulesText(const QStringList& direct, LocalSiteRulesMode mode,
                        const QStringList& vpn) {
  QStringList lines = vpn;
  if (mode == LocalSiteRulesMode::exceptions) {
    for (const QString& entry : direct) lines.append(QLatin1Char('!') + entry);
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

const QList<SiteRulesPreset>& siteRulesPresets() {
  static const QList<SiteRulesPreset> presets = [] {
    QList<SiteRulesPreset> out;
    for (const auto& entry : presetTable()) out.append(entry.preset);
    return out;
  }();
  return presets;
}

QString siteRulesPresetLabel(const QString& id, bool russian) {
  for (const auto& entry : presetTable()) {
    if (entry.preset.id == id) return QString::fromUtf16(russian ? entry.labelRu : entry.labelEn);
  }
  return id;
}

SiteRulesSheetModel::SiteRulesSheetModel(const LocalSiteRules& opening,
                                         std::shared_ptr<platform::Clipboard> clipboard,
                                         std::shared_ptr<platform::TransientMessenger> messenger,
                                         bool russian, QObject* parent)
    : QObject(parent),
      clipboard_(std::move(clipboard)),
      messenger_(std::move(messenger)),
      russian_(russian),
      mode_(opening.mode()) {
  absorbInto(opening.toText(), directSites_, vpnSites_);
}

SiteRulesSheetModel::~SiteRulesSheetModel() = default;

void SiteRulesSheetModel::setOnlySelected(bool onlySelected) {
  const auto mode =
      onlySelected ? LocalSiteRulesMode::onlySelected : LocalSiteRulesMode::exceptions;
  if (mode == mode_) return;
  mode_ = mode;
  // The direct entries stay, hidden, for a return to Exceptions.
  if (onlySelected) addAsDirect_ = false;
  emit changed();
}

void SiteRulesSheetModel::setAddAsDirect(bool direct) {
  if (direct == addAsDirect_) return;
  addAsDirect_ = direct && mode_ == LocalSiteRulesMode::exceptions;
  emit changed();
}

void SiteRulesSheetModel::setInput(const QString& text) {
  if (text == input_) return;
  input_ = text;
  emit changed();
}

bool SiteRulesSheetModel::canCopy() const {
  return !vpnSites_.isEmpty() ||
         (mode_ == LocalSiteRulesMode::exceptions && !directSites_.isEmpty());
}

QVariantList SiteRulesSheetModel::presets() const {
  QVariantList out;
  for (const auto& preset : siteRulesPresets()) {
    if (onlySelected() && preset.requiresExceptions) continue;
    out.append(QVariantMap{{QStringLiteral("id"), preset.id},
                           {QStringLiteral("label"), siteRulesPresetLabel(preset.id, russian_)}});
  }
  return out;
}

QString SiteRulesSheetModel::displayText(const QString& entry) {
  return entry.startsWith(kDomainPrefix) ? entry.mid(kDomainPrefix.size()) : entry;
}

QString SiteRulesSheetModel::asText() const {
  return formatRulesText(directSites_, mode_, vpnSites_);
}

void SiteRulesSheetModel::setError(const QString& text) {
  errorText_ = text;
  emit changed();
}

bool SiteRulesSheetModel::merge(const QString& text, bool asDirect) {
  QStringList lines;
  for (const QString& raw :
       QString(text).replace(QLatin1Char('\r'), QLatin1Char('\n')).split(QLatin1Char('\n'))) {
    QString line = raw.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    if (asDirect && !line.startsWith(QLatin1Char('!'))) line.prepend(QLatin1Char('!'));
    lines.append(line);
  }
  const QString badAddress = russian_ ? QStringLiteral("Не похоже на адрес сайта")
                                      : QStringLiteral("That doesn't look like a site address");
  const auto fail = [&](const qm::Error& error) {
    const auto code = runtime::localSiteRulesErrorCode(error);
    const bool tooMany = code == LocalSiteRulesErrorCode::tooManySelectors ||
                         code == LocalSiteRulesErrorCode::tooManyRules;
    setError(tooMany ? (russian_ ? QStringLiteral("Слишком много сайтов")
                                 : QStringLiteral("Too many sites"))
                     : badAddress);
    return false;
  };

  const auto parsed = LocalSiteRules::fromText(lines.join(QLatin1Char('\n')), mode_);
  if (!parsed) return fail(parsed.error());
  if (parsed->rules().isEmpty()) return false;

  QStringList direct = directSites_;
  QStringList vpn = vpnSites_;
  absorbInto(parsed->toText(), direct, vpn);
  // The whole list again: the limits hold for the combined rules, not for
  // each addition alone.
  const auto combined = LocalSiteRules::fromText(formatRulesText(direct, mode_, vpn), mode_);
  if (!combined) return fail(combined.error());

  directSites_ = std::move(direct);
  vpnSites_ = std::move(vpn);
  errorText_.clear();
  emit changed();
  return true;
}

void SiteRulesSheetModel::addTyped() {
  if (input_.trimmed().isEmpty()) return;
  // On failure the typed text stays for correction.
  if (merge(input_, addAsDirect_)) {
    input_.clear();
    emit changed();
  }
}

void SiteRulesSheetModel::paste() {
  if (!clipboard_) return;
  const auto text = clipboard_->text();
  if (!text || text->trimmed().isEmpty()) return;
  merge(*text, addAsDirect_);
}

void SiteRulesSheetModel::applyPreset(const QString& id) {
  for (const auto& preset : siteRulesPresets()) {
    if (preset.id == id) {
      merge(preset.rulesText, false);
      return;
    }
  }
}

void SiteRulesSheetModel::removeVpn(const QString& entry) {
  if (vpnSites_.removeOne(entry)) emit changed();
}

void SiteRulesSheetModel::removeDirect(const QString& entry) {
  if (directSites_.removeOne(entry)) emit changed();
}

void SiteRulesSheetModel::copy() {
  if (!clipboard_) return;
  clipboard_->setText(asText());
  if (messenger_) {
    messenger_->show(russian_ ? QStringLiteral("Список скопирован")
                              : QStringLiteral("List copied"));
  }
}

bool SiteRulesSheetModel::save() {
  const QString badAddress = russian_ ? QStringLiteral("Не похоже на адрес сайта")
                                      : QStringLiteral("That doesn't look like a site address");
  if (mode_ == LocalSiteRulesMode::onlySelected && vpnSites_.isEmpty()) {
    setError(badAddress);
    return false;
  }
  auto rules = LocalSiteRules::fromText(asText(), mode_);
  if (!rules) {
    setError(badAddress);
    return false;
  }
  result_ = std::move(*rules);
  emit saved();
  return true;
}

}  // namespace qm::client::settings
