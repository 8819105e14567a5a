/*
 * Replaces the clock, the session controller and the trial and pairing repositories of a provider
 * container with versions that answer from queues. Every scripted call takes the one virtual
 * scheduler of the fixture, so delayed answers and controller timers share a single timeline. A
 * test pushes answers first, starts a controller call through run, then moves time with advance
 * and reads back what the scripts recorded. The scripts are held by shared pointer, so the
 * repository functions handed to the container and the test body see the same queues and counters.
 */
#pragma once
// A container on virtual time with scripted e-mail trial and device
// authorization calls and a scripted session controller, for the trial and
// pairing controllers and the views built on them.

#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/features/onboarding/application/email_trial_controller.hpp"
#include "client/app/features/onboarding/application/tv_pairing_controller.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::onboarding::testing {

using tunnel::testing::FakeAnswer;
using tunnel::testing::FakeQueue;
using namespace std::chrono_literals;

inline const QString kTrialToken = QStringLiteral("abcdefghijABCDEFGHIJ0123456789_-abcdefghijk");

// The default answer to both sign-ins, and the state tests publish to imitate a sign-in made
// elsewhere.
inline session::SessionState signedInState() {
  return session::SessionState{.status = session::SessionStatus::authenticated,
                               .accessToken = QStringLiteral("access-1"),
                               .sessionId = QStringLiteral("session-1")};
}

// The session controller's sign-ins, each answered from its queue.
class ScriptedSessionController final : public session::SessionController {
 public:
  // Both sign-ins succeed unless a test pushes something else, so tests about polling need not
  // script the sign-in.
  explicit ScriptedSessionController(Scheduler* scheduler) : scheduler_(scheduler) {
    trialAnswers.setDefault(FakeAnswer<session::SessionState>::value(signedInState()));
    activateAnswers.setDefault(FakeAnswer<session::SessionState>::value(signedInState()));
  }
  FakeQueue<session::SessionState> trialAnswers;
  FakeQueue<session::SessionState> activateAnswers;
  std::vector<QString> trialTokens;
  std::vector<QString> activationCodes;

  QCoro::Task<session::SessionState> activateEmailTrial(QString token) override {
    // Recorded before the answer is taken, so a sign-in that fails or is still waiting already
    // shows up here.
    trialTokens.push_back(token);
    return trialAnswers.next(scheduler_);
  }
  // The optional second argument is ignored; only the code is kept for the test to compare.
  QCoro::Task<session::SessionState> activate(QString code, std::optional<QString>) override {
    activationCodes.push_back(code);
    return activateAnswers.next(scheduler_);
  }

 private:
  Scheduler* scheduler_;
};

// The repository's pending marker as a plain value the test moves; the
// request call writes it 900 s ahead, like the repository does.
struct ScriptedTrialRepository {
  // Null until the TrialPairingFixture constructor sets it; readMarker needs it as soon as a
  // marker is present.
  Scheduler* clock = nullptr;
  std::optional<UtcInstant> marker;
  std::vector<QString> requested;
  FakeQueue<void> requestAnswers;
  // Failures to raise from the next reads of the marker.
  int failingReads = 0;

  // A marker counts only while it lies strictly ahead of the clock: one set for 900 s is returned
  // at 899 s and is gone at 900 s. The field itself is not cleared, so a test can still inspect an
  // expired marker.
  std::optional<UtcInstant> readMarker() const {
    if (marker && *marker > clock->nowUtc()) return marker;
    return std::nullopt;
  }
};

// The request's scripted answer, then the marker the request writes. What it
// waits with are its parameters, held in its own frame.
inline QCoro::Task<void> requestAnswered(std::shared_ptr<ScriptedTrialRepository> t, Scheduler* c) {
  // A scripted failure throws here, so a refused request leaves the marker as it was. The time is
  // read after the wait: an answer delayed by 5 s puts the marker 905 s after the request.
  co_await t->requestAnswers.next(c);
  t->marker = c->nowUtc() + std::chrono::seconds{900};
}

struct ScriptedPairingRepository {
  FakeQueue<session::DeviceAuthorization> createAnswers;
  FakeQueue<session::DeviceAuthorizationPoll> pollAnswers;
  // The virtual time at which each poll was sent, not when its reply arrived.
  std::vector<UtcInstant> pollTimes;
  int creates = 0;
};

// Leaves the authorized flag at its default, which the controller takes as still waiting; the
// interval then replaces whatever delay it had reached.
inline session::DeviceAuthorizationPoll pendingPoll(int interval) {
  session::DeviceAuthorizationPoll poll;
  poll.intervalSeconds = interval;
  return poll;
}
// Carries the activation code that the controller hands to the session controller's activate,
// where it can be checked in activationCodes.
inline session::DeviceAuthorizationPoll authorizedPoll() {
  session::DeviceAuthorizationPoll poll;
  poll.authorized = true;
  poll.activationCode = QStringLiteral("QM-AB12-CD34-EF56-GH78");
  return poll;
}
// Builds a refusal whose JSON body names a code, the one the controller shows as its errorCode. An
// exception with an empty body, as some tests build directly, yields no code.
inline network::ControlPlaneException backendError(int status, const char* code) {
  return network::ControlPlaneException(
      status, QStringLiteral("{\"code\":\"%1\",\"message\":\"Refused\"}").arg(QLatin1String(code)));
}

// Member order matters: the clock comes first because the session script takes its address, and it
// is destroyed last, after everything that points to it.
struct TrialPairingFixture {
  VirtualScheduler clock;
  std::shared_ptr<ScriptedSessionController> sessions =
      std::make_shared<ScriptedSessionController>(&clock);
  std::shared_ptr<ScriptedTrialRepository> trial = std::make_shared<ScriptedTrialRepository>();
  std::shared_ptr<ScriptedPairingRepository> pairing =
      std::make_shared<ScriptedPairingRepository>();
  std::unique_ptr<ProviderContainer> container;

  // The caller's overrides go in ahead of the fixture's own. The session starts signed out, and
  // tests change it later through setState on the container.
  explicit TrialPairingFixture(std::vector<ProviderOverride> overrides = {}) {
    trial->clock = &clock;
    overrides.push_back(clockProvider.overrideWithValue(&clock));
    overrides.push_back(session::sessionControllerNotifierProvider.overrideWithValue(
        std::static_pointer_cast<session::SessionController>(sessions)));
    overrides.push_back(
        session::sessionControllerProvider.overrideWithValue(session::SessionState::signedOut()));
    overrides.push_back(emailTrialRepositoryProvider.overrideWithValue(trialRepository()));
    overrides.push_back(tvPairingRepositoryProvider.overrideWithValue(pairingRepository()));
    container = std::make_unique<ProviderContainer>(std::move(overrides));
  }
  // Disposes the container while the clock still exists, because disposing a controller cancels
  // its timers.
  ~TrialPairingFixture() { container->dispose(); }

  EmailTrialRepository trialRepository() {
    std::shared_ptr<ScriptedTrialRepository> t = trial;
    Scheduler* c = &clock;
    EmailTrialRepository repository;
    // A plain lambda that records the address and passes its captures on as arguments. The waiting
    // part runs in requestAnswered, whose frame owns them even if this closure is gone by then.
    repository.requestTrialEmail = [t, c](QString email) {
      t->requested.push_back(email);
      return requestAnswered(t, c);
    };
    // This one is itself a coroutine and reads its capture through the closure. It awaits nothing,
    // so the body ends within the call; adding a co_await here would need the captures moved into
    // parameters first.
    repository.pendingEmailTrialExpiresAt = [t]() -> QCoro::Task<std::optional<UtcInstant>> {
      // Counts down per read: with 2 set, two reads throw and the third returns the marker.
      if (t->failingReads > 0) {
        --t->failingReads;
        throw network::ControlPlaneException(500, QString());
      }
      co_return t->readMarker();
    };
    return repository;
  }

  TvPairingRepository pairingRepository() {
    std::shared_ptr<ScriptedPairingRepository> p = pairing;
    Scheduler* c = &clock;
    TvPairingRepository repository;
    repository.createDeviceAuthorization = [p, c] {
      ++p->creates;
      return p->createAnswers.next(c);
    };
    // The selector is ignored; only the time of the poll is recorded, before its answer is taken.
    repository.pollDeviceAuthorization = [p, c](QString) {
      p->pollTimes.push_back(c->nowUtc());
      return p->pollAnswers.next(c);
    };
    return repository;
  }

  // An authorization valid for `lifetime` from now, polled every `interval` s.
  session::DeviceAuthorization authorization(std::chrono::seconds lifetime, int interval = 5) {
    // The expiry is fixed from the clock at the time of this call, so time advanced before start
    // eats into the lifetime. A negative lifetime gives an authorization that is already past.
    return session::DeviceAuthorization{
        .selector = QStringLiteral("abcdefghijABCDEFGHIJ0123456789_-abcdefghijk"),
        .userCode = QStringLiteral("ABCD-2345"),
        .verificationUriComplete = QStringLiteral("/tv?code=ABCD2345"),
        .expiresAt = clock.nowUtc() + lifetime,
        .intervalSeconds = interval};
  }

  std::shared_ptr<EmailTrialController> emailTrial() {
    return container->read(emailTrialControllerProvider);
  }
  std::shared_ptr<TvPairingController> tvPairing() {
    return container->read(tvPairingControllerProvider);
  }

  // Starts a task and lets everything already due run.
  void run(QCoro::Task<void> task) {
    // Detached rather than awaited, so a task still waiting for a delayed answer does not block
    // the test. The flush does not move time on; a poll due in 5 s needs advance.
    detach(std::move(task));
    clock.flush();
  }
  void advance(std::chrono::milliseconds by) { clock.advance(by); }
};

}  // namespace qm::client::onboarding::testing
