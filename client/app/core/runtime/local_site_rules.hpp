// The person's own per-site routing choices under the contract
// "quellmark.local-site-rules.v1": a mode and up to 64 rules, each an action
// with exact domains, domain suffixes and CIDR routes, at most 2000 selectors
// in all. The JSON form (stored in settings and sent in the hand-off) is
// strict; the text form (what the person edits, one selector per line) is
// forgiving. Both normalise every selector to one canonical form: host names
// lower-cased with internationalised labels in Punycode, routes masked to
// their network address with the prefix written out.
//
// Every failure is an error whose text is "local_site_rules_" followed by the
// code's name and whose payload is the LocalSiteRulesErrorCode.
#pragma once

#include <cstddef>
#include <optional>

#include <QList>
#include <QString>

#include "client/app/core/runtime/bundle_reading.hpp"

namespace qm::client::runtime {

enum class LocalSiteRulesMode { exceptions, onlySelected };
enum class LocalSiteRuleAction { vpn, direct };
enum class LocalSiteRulesErrorCode {
  invalidContract,
  invalidMode,
  invalidRule,
  invalidSelector,
  tooManyRules,
  tooManySelectors,
  unknownField,
};

// "exceptions" / "only_selected"; "vpn" / "direct"; the code's own name.
QString wireName(LocalSiteRulesMode mode);
QString wireName(LocalSiteRuleAction action);
QString codeName(LocalSiteRulesErrorCode code);

// The code of a local site rules failure, if the error is one.
std::optional<LocalSiteRulesErrorCode> localSiteRulesErrorCode(const qm::Error& error);

class LocalSiteRule {
 public:
  // Normalises every selector and drops repeats within each list; a rule
  // left without selectors is invalidRule.
  static qm::Result<LocalSiteRule> create(LocalSiteRuleAction action, const QList<QString>& domain,
                                          const QList<QString>& domainSuffix,
                                          const QList<QString>& ipCidr);
  // action, then domain, domain_suffix and ip_cidr when not empty.
  Json toJson() const;

  LocalSiteRuleAction action() const noexcept { return action_; }
  const QList<QString>& domain() const noexcept { return domain_; }
  const QList<QString>& domainSuffix() const noexcept { return domainSuffix_; }
  const QList<QString>& ipCidr() const noexcept { return ipCidr_; }
  qsizetype selectorCount() const noexcept {
    return domain_.size() + domainSuffix_.size() + ipCidr_.size();
  }

  std::size_t hash() const noexcept;
  friend bool operator==(const LocalSiteRule&, const LocalSiteRule&) = default;

 private:
  friend class LocalSiteRules;
  LocalSiteRule() = default;
  LocalSiteRuleAction action_ = LocalSiteRuleAction::vpn;
  QList<QString> domain_;
  QList<QString> domainSuffix_;
  QList<QString> ipCidr_;
};

class LocalSiteRules {
 public:
  // Mode exceptions and no rules: what settings use when nothing is stored
  // or the stored value does not read.
  static LocalSiteRules empty() { return {}; }
  // Applies the limits, refuses direct rules in only-selected mode, and drops
  // selectors repeated (same action and kind) across rules.
  static qm::Result<LocalSiteRules> create(LocalSiteRulesMode mode,
                                           const QList<LocalSiteRule>& rules);
  static qm::Result<LocalSiteRules> fromJson(const Json& value);
  static qm::Result<LocalSiteRules> fromText(const QString& text, LocalSiteRulesMode mode);
  Json toJson() const;
  QString toText() const;

  LocalSiteRulesMode mode() const noexcept { return mode_; }
  const QList<LocalSiteRule>& rules() const noexcept { return rules_; }

  std::size_t hash() const noexcept;
  friend bool operator==(const LocalSiteRules&, const LocalSiteRules&) = default;

 private:
  LocalSiteRules() = default;
  LocalSiteRulesMode mode_ = LocalSiteRulesMode::exceptions;
  QList<LocalSiteRule> rules_;
};

// The selector normalisers, exposed for the settings sheet and tests.
// Each returns the canonical form or the invalidSelector error.
qm::Result<QString> normalizeSiteDomain(const QString& text);
qm::Result<QString> normalizeSiteCidr(const QString& text);

}  // namespace qm::client::runtime
