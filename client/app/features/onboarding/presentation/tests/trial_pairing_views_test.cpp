/*
 * Tests the presentation models of the e-mail trial sheet and the TV pairing panel, and the QR
 * drawing, without a window or QML. Scripted repository answers, some with a delay, are queued
 * first; then a model method is called and virtual time is flushed or advanced, so states that
 * last while a call is running can be checked at an exact second. The sheet tests read texts,
 * flags and the countdown from the model, and the panel tests also look at the controller, which
 * outlives the panel. The QR tests read pixels from the returned image.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QSet>

#include "client/app/features/onboarding/application/tests/trial_pairing_fixture.hpp"
#include "client/app/features/onboarding/presentation/email_trial_sheet_model.hpp"
#include "client/app/features/onboarding/presentation/tv_pairing_panel_model.hpp"

namespace qm::client::onboarding {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::TrialPairingFixture;

// Adds the opening of a sheet to the shared fixture, so tests can prepare answers or a stored
// marker before the model exists.
struct SheetFixture : TrialPairingFixture {
  // Creates the controller and flushes the clock before building the model, so a marker set
  // beforehand has already been taken into account when the sheet first reads its state. It can be
  // called again for another language; the fixture must outlive the returned model.
  std::unique_ptr<EmailTrialSheetModel> open(bool russian = false) {
    auto controller = emailTrial();
    clock.flush();
    return std::make_unique<EmailTrialSheetModel>(controller, clock, russian);
  }
};

// Each address breaks the rule in its own way: no dot in the domain, a space, nothing before the
// at sign, nothing after the last dot, two at signs, and an empty text. All must be stopped before
// a request is made.
TEST(EmailTrialSheetModelTest, AddressesThatBreakTheRuleSendNothing) {
  SheetFixture f;
  auto sheet = f.open();
  for (const char* address : {"a@b", "a b@c.d", "@b.c", "a@b.", "a@@b.c", ""}) {
    sheet->setEmailText(QString::fromLatin1(address));
    f.run(sheet->sendNow());
    EXPECT_EQ(sheet->errorText(), QStringLiteral("Check the address")) << address;
  }
  EXPECT_TRUE(f.trial->requested.empty());
  EXPECT_FALSE(sheet->codeStep());
  auto russian = f.open(true);
  f.run(russian->sendNow());
  EXPECT_EQ(russian->errorText(), QStringLiteral("Проверьте адрес"));
}

// Follows one sheet from sending the address to closing. The timing matters: a delayed answer
// keeps each call open long enough to check the busy state before time is advanced past it.
TEST(EmailTrialSheetModelTest, SendShowsTheCodeStepWithTheResendCountdown) {
  SheetFixture f;
  auto sheet = f.open();
  EXPECT_EQ(sheet->texts().value(QStringLiteral("primary")).toString(), QStringLiteral("Get link"));
  // The spaces at both ends must be gone from the request and from the sentence checked below.
  sheet->setEmailText(QStringLiteral("  person@example.test "));
  // The two-second delay leaves the request running after sendNow, which is what makes the sending
  // state visible.
  f.trial->requestAnswers.push(FakeAnswer<void>::value({}, 2s));
  f.run(sheet->sendNow());
  EXPECT_TRUE(sheet->isSending());
  EXPECT_FALSE(sheet->resendEnabled());
  f.advance(2s);
  ASSERT_TRUE(sheet->codeStep());
  EXPECT_EQ(f.trial->requested, std::vector<QString>{QStringLiteral("person@example.test")});
  const QVariantMap texts = sheet->texts();
  EXPECT_EQ(texts.value(QStringLiteral("sent")).toString(),
            QStringLiteral("We sent a link to person@example.test. Open it on this device."));
  EXPECT_EQ(texts.value(QStringLiteral("primary")).toString(), QStringLiteral("Continue"));
  EXPECT_TRUE(sheet->resendVisible());

  // 30 down to 0 in whole seconds; the button is enabled only at 0.
  std::vector<int> seen{sheet->resendCountdown()};
  // Thirty steps would reach zero; the two extra ones show that the countdown stops there. Only
  // changes are recorded, so the values from 30 down to 0 give exactly 31 entries, and a skipped
  // second would make the list shorter.
  for (int i = 0; i < 32; ++i) {
    f.advance(1s);
    if (seen.back() != sheet->resendCountdown()) seen.push_back(sheet->resendCountdown());
  }
  ASSERT_EQ(seen.size(), 31u);
  for (int i = 0; i <= 30; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], 30 - i);
  EXPECT_EQ(sheet->texts().value(QStringLiteral("resend")).toString(),
            QStringLiteral("Send again"));
  EXPECT_TRUE(sheet->resendEnabled());

  // Busy with a pasted code: the resend is disabled.
  f.sessions->trialAnswers.push(
      FakeAnswer<session::SessionState>::value(testing::signedInState(), 3s));
  // Junk is turned down without using the queued session answer, so that answer, with its
  // three-second delay, is still there for the real token below.
  sheet->setCodeText(QStringLiteral("junk"));
  f.run(sheet->submitCodeNow());
  EXPECT_FALSE(sheet->isSubmittingCode());  // junk fails at once
  EXPECT_EQ(sheet->errorText(), QStringLiteral("That doesn't look like the code from the email"));
  bool closed = false;
  // Connected before the valid token is submitted, so the close signal can't be missed.
  QObject::connect(sheet.get(), &EmailTrialSheetModel::closeRequested,
                   [&closed] { closed = true; });
  sheet->setCodeText(testing::kTrialToken);
  f.run(sheet->submitCodeNow());
  EXPECT_TRUE(sheet->isSubmittingCode());
  // The countdown is already at zero, so it is the running submission alone that disables the
  // button here.
  EXPECT_FALSE(sheet->resendEnabled());
  f.advance(3s);
  EXPECT_TRUE(closed);
}

// Checks the Russian wording in both steps. One second after sending, the countdown has gone from
// 30 to 29, which is the number in the resend text.
TEST(EmailTrialSheetModelTest, RussianTexts) {
  SheetFixture f;
  auto sheet = f.open(true);
  QVariantMap texts = sheet->texts();
  EXPECT_EQ(texts.value(QStringLiteral("title")).toString(),
            QStringLiteral("Попробовать бесплатно"));
  EXPECT_EQ(texts.value(QStringLiteral("primary")).toString(), QStringLiteral("Получить ссылку"));
  EXPECT_EQ(texts.value(QStringLiteral("emailLabel")).toString(), QStringLiteral("Email"));
  sheet->setEmailText(QStringLiteral("a@b.co"));
  f.run(sheet->sendNow());
  f.advance(1s);
  texts = sheet->texts();
  EXPECT_EQ(texts.value(QStringLiteral("sent")).toString(),
            QStringLiteral("Ссылка отправлена на a@b.co. Откройте её на этом устройстве."));
  EXPECT_EQ(texts.value(QStringLiteral("resend")).toString(),
            QStringLiteral("Отправить ещё раз через 29 с"));
  EXPECT_EQ(texts.value(QStringLiteral("codeLabel")).toString(),
            QStringLiteral("Или вставьте код из письма"));
  EXPECT_EQ(texts.value(QStringLiteral("changeAddress")).toString(),
            QStringLiteral("Изменить адрес"));
  EXPECT_EQ(texts.value(QStringLiteral("primary")).toString(), QStringLiteral("Продолжить"));
}

// Going back clears the code and the countdown but keeps the address, so the user can correct it
// instead of typing it again.
TEST(EmailTrialSheetModelTest, ChangeAddressKeepsTheAddress) {
  SheetFixture f;
  auto sheet = f.open();
  sheet->setEmailText(QStringLiteral("person@example.test"));
  f.run(sheet->sendNow());
  // Leaves the countdown at 25, so the zero checked at the end comes from the change of address
  // and not from time running out.
  f.advance(5s);
  sheet->setCodeText(QStringLiteral("something"));
  sheet->changeAddress();
  EXPECT_FALSE(sheet->codeStep());
  EXPECT_EQ(sheet->emailText(), QStringLiteral("person@example.test"));
  EXPECT_EQ(sheet->sentTo(), QStringLiteral("person@example.test"));
  EXPECT_TRUE(sheet->codeText().isEmpty());
  EXPECT_EQ(sheet->resendCountdown(), 0);
}

// The marker is the time at which a link sent earlier runs out. While it lies ahead the sheet
// opens on the code step; once it has passed, on the e-mail step.
TEST(EmailTrialSheetModelTest, AfterARestartTheSheetOpensWhereTheTrialStands) {
  {
    SheetFixture f;
    f.trial->marker = f.clock.nowUtc() + 899s;
    auto sheet = f.open();
    EXPECT_TRUE(sheet->codeStep());
    // The address isn't known after a restart, so the sentence names none and there is no resend
    // button.
    EXPECT_FALSE(sheet->resendVisible());
    EXPECT_EQ(sheet->texts().value(QStringLiteral("sent")).toString(),
              QStringLiteral("We sent a link. Open it on this device."));
    // The marker runs out while the sheet is open: back to the e-mail step.
    f.advance(899s);
    // Exactly 899 seconds have passed, so the link counts as expired at the very moment of the
    // marker and not one tick later.
    EXPECT_FALSE(sheet->codeStep());
    EXPECT_EQ(sheet->errorText(), QStringLiteral("The link expired. Request a new one"));
  }
  {
    SheetFixture f;
    f.trial->marker = f.clock.nowUtc() - 1s;
    auto sheet = f.open();
    EXPECT_FALSE(sheet->codeStep());
  }
}

// The panel is destroyed in the middle of a sign-in, which must still finish. The queued answers
// set the times: the poll at 5 seconds takes 1 second, so activation begins at 6, and it needs
// another 10.
TEST(TvPairingPanelModelTest, ShowsTheCountdownAndLetsASignInFinishWhenRemoved) {
  TrialPairingFixture f;
  auto panel = std::make_unique<TvPairingPanelModel>(
      f.tvPairing(), QStringLiteral("https://web.quellmark.test"), false);
  f.pairing->createAnswers.push(
      FakeAnswer<session::DeviceAuthorization>::value(f.authorization(125s)));
  f.pairing->pollAnswers.push(
      FakeAnswer<session::DeviceAuthorizationPoll>::value(testing::authorizedPoll(), 1s));
  f.sessions->activateAnswers.push(
      FakeAnswer<session::SessionState>::value(testing::signedInState(), 10s));
  panel->shown();
  f.clock.flush();
  EXPECT_EQ(panel->status(), QStringLiteral("pending"));
  EXPECT_EQ(panel->remainingText(), QStringLiteral("Code valid for 2:05"));
  EXPECT_EQ(panel->pairingLink(), QStringLiteral("https://web.quellmark.test/tv?code=ABCD2345"));
  EXPECT_EQ(panel->texts().value(QStringLiteral("instructions")).toString(),
            QStringLiteral("Scan the QR code or open web.quellmark.test/tv and enter the code:"));
  f.advance(5s);
  EXPECT_EQ(panel->remainingText(), QStringLiteral("Code valid for 2:00"));
  // The poll's answer arrives one second after the poll was sent, which moves the pairing from
  // pending to activating.
  f.advance(1s);
  ASSERT_EQ(panel->status(), QStringLiteral("activating"));
  // The destructor queues a cancel. It runs during the advance below and must leave the activation
  // alone.
  panel.reset();
  f.advance(10s);
  EXPECT_EQ(f.tvPairing()->state().status, TvPairingStatus::authenticated);
}

// The counterpart of the test above: nobody has confirmed the code yet, so removing the panel must
// end the pairing.
TEST(TvPairingPanelModelTest, RemovingThePanelWhileAwaitingTheCodeCancels) {
  TrialPairingFixture f;
  auto panel = std::make_unique<TvPairingPanelModel>(
      f.tvPairing(), QStringLiteral("https://web.quellmark.test"), true);
  f.pairing->createAnswers.push(
      FakeAnswer<session::DeviceAuthorization>::value(f.authorization(600s)));
  panel->shown();
  f.clock.flush();
  EXPECT_EQ(panel->remainingText(), QStringLiteral("Код действует ещё 10:00"));
  panel->removed();
  EXPECT_FALSE(panel->isTicking());
  // The cancel runs as a queued task, so the controller becomes idle here, while the panel's own
  // ticking has stopped at once.
  f.clock.flush();
  EXPECT_EQ(f.tvPairing()->state().status, TvPairingStatus::idle);
  // A minute covers many poll intervals. The list stays empty because the panel was removed before
  // the first poll was due.
  f.advance(60s);
  EXPECT_TRUE(f.pairing->pollTimes.empty());
}

TEST(TvPairingQrTest, DrawsDarkModulesOnAWhiteField) {
  const QImage image =
      renderTvPairingQr(QStringLiteral("https://web.quellmark.test/tv?code=ABCD2345"), 152);
  ASSERT_EQ(image.size(), QSize(152, 152));
  QSet<QRgb> colours;
  // The margin is 8 percent of the side, about 12 pixels of 152, so the range from 20 to 131 lies
  // inside the modules and must hold both colours.
  for (int y = 20; y < 132; ++y) {
    for (int x = 20; x < 132; ++x) colours.insert(image.pixel(x, y));
  }
  EXPECT_TRUE(colours.contains(qRgb(255, 255, 255)));
  EXPECT_TRUE(colours.contains(qRgb(0x11, 0x13, 0x18)));
  // The rounded field leaves the very corner transparent.
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
  EXPECT_TRUE(renderTvPairingQr(QString(), 152).isNull());
}

// Long texts (device configurations) use the lowest correction level, which
// holds more than the pairing link's level, and draw in pure black.
TEST(TvPairingQrTest, TheLowLevelHoldsLongerTextsInBlack) {
  const QString text(2600, QLatin1Char('x'));  // over level M's 2331 bytes, under L's 2953
  EXPECT_TRUE(renderTvPairingQr(text, 400).isNull());
  const QImage image = renderTvPairingQr(text, 400, true);
  ASSERT_EQ(image.size(), QSize(400, 400));
  QSet<QRgb> colours;
  // With a side of 400 the margin is 32 pixels, so this range too stays within the modules.
  for (int y = 40; y < 360; ++y) {
    for (int x = 40; x < 360; ++x) colours.insert(image.pixel(x, y));
  }
  EXPECT_TRUE(colours.contains(qRgb(0, 0, 0)));
  EXPECT_FALSE(colours.contains(qRgb(0x11, 0x13, 0x18)));
}

}  // namespace
}  // namespace qm::client::onboarding
