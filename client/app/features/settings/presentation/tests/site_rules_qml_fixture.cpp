#include "client/app/features/settings/presentation/tests/site_rules_qml_fixture.hpp"

#include <QQmlEngine>

#include "client/app/core/platform/testing/fake_platform_ports.hpp"
#include "client/app/features/settings/presentation/site_rules_sheet.hpp"

namespace qm::client::settings::testing {

using runtime::LocalSiteRules;
using runtime::LocalSiteRulesMode;

SiteRulesQmlFixture::SiteRulesQmlFixture()
    : clipboard_(std::make_shared<platform::testing::FakeClipboard>()) {}

SiteRulesQmlFixture::~SiteRulesQmlFixture() = default;

QObject* SiteRulesQmlFixture::make(const QString& text, bool onlySelected,
                                   const QString& language) {
  const auto mode =
      onlySelected ? LocalSiteRulesMode::onlySelected : LocalSiteRulesMode::exceptions;
  const auto rules = LocalSiteRules::fromText(text, mode);
  clipboard_->value.reset();
  model_ = std::make_unique<SiteRulesSheetModel>(rules ? *rules : LocalSiteRules::empty(),
                                                 clipboard_, nullptr, language == u"ru");
  QQmlEngine::setObjectOwnership(model_.get(), QQmlEngine::CppOwnership);
  return model_.get();
}

QString SiteRulesQmlFixture::clipboardText() const {
  return clipboard_->value.value_or(QString());
}

void SiteRulesQmlFixture::setClipboardText(const QString& text) {
  clipboard_->value = text;
}

QString SiteRulesQmlFixture::savedText() const {
  return model_ && model_->result() ? model_->result()->toText() : QString();
}

bool SiteRulesQmlFixture::savedOnlySelected() const {
  return model_ && model_->result() && model_->result()->mode() == LocalSiteRulesMode::onlySelected;
}

}  // namespace qm::client::settings::testing
