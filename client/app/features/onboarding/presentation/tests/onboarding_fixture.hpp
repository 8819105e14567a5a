#pragma once
// What the onboarding screen's Qt Quick Tests script: screen models over
// actions that end when the test says so, on virtual time.

#include <QObject>
#include <QString>

#include <memory>

#include "client/app/features/onboarding/application/onboarding_screen.hpp"
#include "client/core/async.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::onboarding::testing {

class OnboardingQmlFixture final : public QObject {
  Q_OBJECT
  Q_PROPERTY(int browserRuns MEMBER browserRuns_ NOTIFY counted)
  Q_PROPERTY(int devRuns MEMBER devRuns_ NOTIFY counted)
  Q_PROPERTY(int accepted MEMBER accepted_ NOTIFY counted)
  Q_PROPERTY(int activations MEMBER activations_ NOTIFY counted)
  Q_PROPERTY(int trials MEMBER trials_ NOTIFY counted)

 public:
  // A new model for the step ("vpnDisclosure" or "access"), with the
  // automatic development sign-in armed when `autoDev`; owned by the fixture
  // until the next call.
  Q_INVOKABLE QObject* makeScreen(const QString& step, bool autoDev, bool russian);
  Q_INVOKABLE void advance(int milliseconds);
  // Ends the running browser sign-in: "ok", "limit", "limitBare", "cancel",
  // "timeout" or "other".
  Q_INVOKABLE void finishBrowser(const QString& outcome);
  // Ends the running activation: "ok", or "limit" with that many over the limit.
  Q_INVOKABLE void finishActivation(const QString& outcome, int overLimitBy = 0);
  Q_INVOKABLE void finishDev(bool ok);
  Q_INVOKABLE QString lastTransient() const;

 signals:
  void counted();

 private:
  VirtualScheduler scheduler_;
  std::unique_ptr<OnboardingScreenModel> model_;
  std::shared_ptr<SharedResult<void>> browser_;
  std::shared_ptr<SharedResult<void>> dev_;
  std::shared_ptr<SharedResult<ActivationSubmissionResult>> activation_;
  int browserRuns_ = 0;
  int devRuns_ = 0;
  int accepted_ = 0;
  int activations_ = 0;
  int trials_ = 0;
};

}  // namespace qm::client::onboarding::testing
