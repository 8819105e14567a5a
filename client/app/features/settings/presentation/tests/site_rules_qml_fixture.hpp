#pragma once
// The site rules sheet's model for the Qt Quick Tests, over a fake clipboard.

#include <QObject>
#include <QString>

#include <memory>

namespace qm::client::platform::testing {
class FakeClipboard;
}  // namespace qm::client::platform::testing

namespace qm::client::settings {
class SiteRulesSheetModel;
}  // namespace qm::client::settings

namespace qm::client::settings::testing {

class SiteRulesQmlFixture final : public QObject {
  Q_OBJECT
 public:
  SiteRulesQmlFixture();
  ~SiteRulesQmlFixture() override;

  // A model opened with the rules of `text` in the given mode; the fixture
  // owns it until the next make().
  Q_INVOKABLE QObject* make(const QString& text, bool onlySelected, const QString& language);
  // What the fake clipboard holds ("" when nothing).
  Q_INVOKABLE QString clipboardText() const;
  Q_INVOKABLE void setClipboardText(const QString& text);
  // The saved rules in their text form, and whether their mode is Only these.
  Q_INVOKABLE QString savedText() const;
  Q_INVOKABLE bool savedOnlySelected() const;

 private:
  std::shared_ptr<platform::testing::FakeClipboard> clipboard_;
  std::unique_ptr<SiteRulesSheetModel> model_;
};

}  // namespace qm::client::settings::testing
