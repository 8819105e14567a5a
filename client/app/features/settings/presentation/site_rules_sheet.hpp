#pragma once
// The site rules sheet's model: the person's sites as two lists, "Via VPN"
// and "Direct", edited by typing, pasting, presets and removal, and turned
// back into LocalSiteRules on save. Every entry goes through the rules' own
// text parser, so what is listed is what will be stored, in its normalised
// spelling; a parse failure leaves the lists as they were and shows an error.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>

#include "client/app/core/runtime/local_site_rules.hpp"

namespace qm::client::platform {
class Clipboard;
class TransientMessenger;
}  // namespace qm::client::platform

namespace qm::client::settings {

struct SiteRulesPreset {
  QString id;
  // In the rules' text form: one site per line, direct ones after "!".
  QString rulesText;
  // Holds direct lines, so it has no place in "Only these".
  bool requiresExceptions = false;
};

// The four presets in the order the sheet shows them.
const QList<SiteRulesPreset>& siteRulesPresets();
// The preset's label, or the id itself when no preset has it.
QString siteRulesPresetLabel(const QString& id, bool russian);

class SiteRulesSheetModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool onlySelected READ onlySelected WRITE setOnlySelected NOTIFY changed)
  Q_PROPERTY(bool addAsDirect READ addAsDirect WRITE setAddAsDirect NOTIFY changed)
  Q_PROPERTY(QString input READ input WRITE setInput NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QStringList vpnSites READ vpnSites NOTIFY changed)
  Q_PROPERTY(QStringList directSites READ directSites NOTIFY changed)
  Q_PROPERTY(bool canCopy READ canCopy NOTIFY changed)
  // {id, label} per preset the current mode offers.
  Q_PROPERTY(QVariantList presets READ presets NOTIFY changed)

 public:
  SiteRulesSheetModel(const runtime::LocalSiteRules& opening,
                      std::shared_ptr<platform::Clipboard> clipboard,
                      std::shared_ptr<platform::TransientMessenger> messenger, bool russian,
                      QObject* parent = nullptr);
  ~SiteRulesSheetModel() override;

  runtime::LocalSiteRulesMode mode() const { return mode_; }
  bool onlySelected() const { return mode_ == runtime::LocalSiteRulesMode::onlySelected; }
  void setOnlySelected(bool onlySelected);
  bool addAsDirect() const { return addAsDirect_; }
  void setAddAsDirect(bool direct);
  const QString& input() const { return input_; }
  void setInput(const QString& text);
  const QString& errorText() const { return errorText_; }
  // Entries as stored ("domain:" kept); displayText() is what a row shows.
  const QStringList& vpnSites() const { return vpnSites_; }
  const QStringList& directSites() const { return directSites_; }
  bool canCopy() const;
  QVariantList presets() const;

  Q_INVOKABLE static QString displayText(const QString& entry);
  // The text form of the state: via-VPN lines, then "!" lines in Exceptions.
  QString asText() const;

  Q_INVOKABLE void addTyped();
  Q_INVOKABLE void paste();
  Q_INVOKABLE void applyPreset(const QString& id);
  Q_INVOKABLE void removeVpn(const QString& entry);
  Q_INVOKABLE void removeDirect(const QString& entry);
  Q_INVOKABLE void copy();
  // Emits saved with the rules, or sets the error and leaves the sheet open.
  Q_INVOKABLE bool save();

  const std::optional<runtime::LocalSiteRules>& result() const { return result_; }

 signals:
  void changed();
  void saved();

 private:
  bool merge(const QString& text, bool asDirect);
  void setError(const QString& text);

  std::shared_ptr<platform::Clipboard> clipboard_;
  std::shared_ptr<platform::TransientMessenger> messenger_;
  bool russian_;
  runtime::LocalSiteRulesMode mode_;
  QStringList vpnSites_;
  QStringList directSites_;
  QString input_;
  bool addAsDirect_ = false;
  QString errorText_;
  std::optional<runtime::LocalSiteRules> result_;
};

}  // namespace qm::client::settings
