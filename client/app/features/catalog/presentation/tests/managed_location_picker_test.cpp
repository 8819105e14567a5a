// The managed picker flow, its commit and recovery steps, and the inline
// list, over fake repository operations on virtual time and a fake sheet
// presenter that the tests drive.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>

#include <memory>

#include "client/app/features/catalog/presentation/managed_location_list.hpp"
#include "client/app/features/catalog/presentation/managed_location_picker.hpp"
#include "client/app/features/catalog/presentation/tests/picker_fixture.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/uncaught_capture.hpp"

namespace qm::client::catalog {
namespace {

using namespace std::chrono_literals;
using qm::client::testing::runTask;
using testing::pickerCatalog;
using testing::pickerServer;
using testing::unavailablePatch;

// Runs the managed picker, its recovery wrapper, its commit step and the inline list against
// scripted operations. FakeRepository holds the catalogue, the stored selection and the failure
// switches, and its methods become the callbacks in the inputs; FakePresenter keeps the model it
// is given and ends the sheet once its closing result is set. A test starts a flow, calls settle
// so that the 100 ms waits pass, acts on the model and settles again before it checks what was
// persisted or chosen. The callbacks point back into the repository, so each test declares it
// first and it outlives the flows and lists.
class FakePresenter final : public LocationSheetPresenter {
 public:
  int opened = 0;
  // Turns null when the model is destroyed, so a check of this pointer tells both that the sheet
  // was opened and that its model is still alive.
  QPointer<LocationPickerViewModel> model;
  // The outcome of the sheet: a code after a commit, nullopt for a dismissal. Copies share one
  // result, which is how the lambda in present and a test can both complete it.
  SharedResult<std::optional<QString>> closing;

  QCoro::Task<std::optional<QString>> present(QQuickItem*, LocationPickerViewModel* m) override {
    ++opened;
    model = m;
    // The sheet closes itself with the committed code, as the real one does.
    QObject::connect(m, &LocationPickerViewModel::closeRequested,
                     [closing = closing](const QString& code) mutable { closing.setValue(code); });
    return closing.get();
  }
};

// The repository's operations, each taking 100 ms of virtual time.
struct FakeRepository {
  VirtualScheduler scheduler;
  VpnCatalogSnapshot catalog =
      pickerCatalog({pickerServer("de-1", "DE"), pickerServer("se-1", "SE")});
  // Starts without a country, which stands for Automatic. persist overwrites it and restore reads
  // it, so a commit shows up in later reads.
  VpnSelection stored;
  // Reaches the code under test through the selection that persist returns, not through restore
  // before a commit.
  vpn::VpnProtocolPreference preference = vpn::VpnProtocolPreference::automatic;
  bool principalChanged = false;
  bool failLoad = false;
  // Null lets restore succeed; otherwise restore throws this after its wait.
  std::exception_ptr restoreFailure;
  // Counted on entry to load, before the wait, so a load that fails or is cancelled counts too.
  int loads = 0;
  QStringList persisted;
  struct Chosen {
    std::optional<QString> country;
    std::optional<VpnCatalogLocation> location;
    vpn::VpnTransportMode mode;
  };
  std::vector<Chosen> chosen;

  // The returned closure reads the flag at each call, so a test can change the principal in the
  // middle of a flow and the next check throws.
  std::function<void()> guard() {
    return [this] {
      if (principalChanged) throw VpnCatalogOperationCancelled();
    };
  }
  QCoro::Task<VpnCatalogSnapshot> load() {
    ++loads;
    co_await sleepFor(scheduler, 100ms);
    // The flag and the catalogue are read after the wait, so a change made during the 100 ms still
    // affects the load in flight.
    if (failLoad) throw SocketException(QStringLiteral("offline"));
    // Copies: the task's promise moves an lvalue out.
    co_return VpnCatalogSnapshot(catalog);
  }
  QCoro::Task<VpnSelection> restore() {
    co_await sleepFor(scheduler, 100ms);
    if (restoreFailure) std::rethrow_exception(restoreFailure);
    co_return VpnSelection(stored);
  }
  // Stands in for restoring, clearing and changing favourites alike, and yields an empty set each
  // time.
  QCoro::Task<VpnSavedLocations> saved() {
    co_await sleepFor(scheduler, 100ms);
    co_return VpnSavedLocations();
  }
  // Takes the code by value because the coroutine uses it after suspending; the parameter then
  // lives in the coroutine's frame.
  QCoro::Task<VpnSelection> persist(QString code) {
    co_await sleepFor(scheduler, 100ms);
    persisted.append(code);
    // An empty code becomes no country, while "SE" becomes country SE. The stored value is
    // replaced after the wait, so a read that ends earlier still sees the old one.
    stored = VpnSelection{code.isEmpty() ? std::nullopt : std::optional<QString>(code),
                          std::nullopt, preference};
    co_return VpnSelection(stored);
  }

  ManagedLocationPickerInputs pickerInputs(std::shared_ptr<FakePresenter> presenter) {
    ManagedLocationPickerInputs in;
    in.clearSavedLocations = [this] { return saved(); };
    in.sessionGuard = guard();
    in.loadCatalog = [this] { return load(); };
    in.restoreSavedLocations = [this] { return saved(); };
    in.restoreSelection = [this] { return restore(); };
    in.onCatalogLoaded = [] {};
    in.onLocationChosen = [this](std::optional<QString> country,
                                 std::optional<VpnCatalogLocation> location,
                                 vpn::VpnTransportMode mode) -> QCoro::Task<void> {
      chosen.push_back({std::move(country), std::move(location), mode});
      // Makes the lambda a coroutine, so the call returns a task although nothing in it waits.
      co_return;
    };
    in.persistCountrySelection = [this](QString code) { return persist(std::move(code)); };
    in.setFavoriteCountry = [this](QString, bool) { return saved(); };
    in.presenter = std::move(presenter);
    return in;
  }
};

// The item is a child of the window's content item and is destroyed with it. A test may delete the
// item earlier, as a QObject then leaves its parent. The window must stay declared first because
// the item's initializer uses it.
struct Host {
  QQuickWindow window;
  QQuickItem* item = new QQuickItem(window.contentItem());
};

// Advances in ten steps of 100 ms, so that an operation begun when the previous one ends gets a
// step of its own. A chain such as load, restore and persist thus finishes within one call.
void settle(FakeRepository& repo) {
  for (int i = 0; i < 10; ++i) repo.scheduler.advance(100ms);
}

// Both calls name the same host item and start before any time passes, so the second joins the
// first flow: one load, one sheet, and both callers complete when it closes.
TEST(ManagedLocationPickerTest, TwoQuickTapsShareOneSheetAndADismissalCallsNothing) {
  FakeRepository repo;
  Host host;
  auto presenter = std::make_shared<FakePresenter>();
  auto first = SharedResult<void>::fromTask(
      showManagedLocationPicker(host.item, repo.pickerInputs(presenter)));
  auto second = SharedResult<void>::fromTask(
      showManagedLocationPicker(host.item, repo.pickerInputs(presenter)));
  settle(repo);
  EXPECT_EQ(presenter->opened, 1);
  EXPECT_EQ(repo.loads, 1);
  EXPECT_EQ(managedLocationPickerFlightCount(), 1U);
  ASSERT_TRUE(presenter->model);
  EXPECT_FALSE(presenter->model->embedded());

  // A close without a code is a dismissal, so nothing may be persisted or passed to the caller.
  presenter->closing.setValue(std::nullopt);
  settle(repo);
  EXPECT_TRUE(first.isCompleted());
  EXPECT_TRUE(second.isCompleted());
  EXPECT_EQ(managedLocationPickerFlightCount(), 0U);
  EXPECT_TRUE(repo.persisted.isEmpty());
  EXPECT_TRUE(repo.chosen.empty());
}

TEST(ManagedLocationPickerTest, ACommittedChoiceReachesTheCallerAfterTheSheetCloses) {
  for (const auto preference :
       {vpn::VpnProtocolPreference::fast, vpn::VpnProtocolPreference::automatic}) {
    // A new repository for each preference keeps the persisted codes and choices of one round out
    // of the next.
    FakeRepository repo;
    repo.preference = preference;
    Host host;
    auto presenter = std::make_shared<FakePresenter>();
    auto flow = SharedResult<void>::fromTask(
        showManagedLocationPicker(host.item, repo.pickerInputs(presenter)));
    settle(repo);
    ASSERT_TRUE(presenter->model);
    ASSERT_EQ(presenter->model->rows().size(), 2);
    EXPECT_EQ(presenter->model->noticeText(), QString());
    // The lower-case code is deliberate input: persist must receive "DE", so the code is
    // normalised on the way.
    presenter->model->chooseCountry(QStringLiteral("de"));
    // Saving is set within the call itself, before the clock moves.
    EXPECT_TRUE(presenter->model->saving());
    settle(repo);
    // The test does not complete the closing result here; the model's closeRequested does it after
    // the commit.
    ASSERT_TRUE(flow.isCompleted());
    EXPECT_EQ(repo.persisted, QStringList{QStringLiteral("DE")});
    ASSERT_EQ(repo.chosen.size(), 1U);
    EXPECT_EQ(repo.chosen[0].country, QStringLiteral("DE"));
    ASSERT_TRUE(repo.chosen[0].location);
    EXPECT_EQ(repo.chosen[0].location->countryCode(), QStringLiteral("DE"));
    // The mode follows the preference in the selection persist returned: fast gives fast,
    // automatic gives stable.
    EXPECT_EQ(repo.chosen[0].mode, preference == vpn::VpnProtocolPreference::fast
                                       ? vpn::VpnTransportMode::fast
                                       : vpn::VpnTransportMode::stable);
  }
}

// The connect passed the stored country over and runs in another: the sheet
// marks the country connected and names the stored one as unavailable.
TEST(ManagedLocationPickerTest, APassedOverChoiceIsNamedAndTheCountryConnectedIsMarked) {
  // Finland is in the catalogue with an ordinary server, so the notice below must come from the
  // passed-over code and not from a missing location.
  FakeRepository repo;
  repo.catalog = pickerCatalog({pickerServer("de-1", "DE"), pickerServer("fi-1", "FI")});
  repo.stored.countryCode = QStringLiteral("FI");
  Host host;
  auto presenter = std::make_shared<FakePresenter>();
  auto in = repo.pickerInputs(presenter);
  in.passedOverCountryCode = QStringLiteral("FI");
  in.connectedCountryCode = QStringLiteral("DE");
  auto flow = SharedResult<void>::fromTask(showManagedLocationPicker(host.item, std::move(in)));
  settle(repo);
  ASSERT_TRUE(presenter->model);
  EXPECT_EQ(presenter->model->pendingChoice(), QStringLiteral("DE"));
  EXPECT_EQ(presenter->model->noticeText(),
            QStringLiteral("Finland is unavailable. Choose another or use Automatic."));
  presenter->closing.setValue(std::nullopt);
  settle(repo);
  EXPECT_TRUE(flow.isCompleted());
}

// The commit step of a choice of Automatic over `repo`; `refused` says
// whether the step refused with its own type. Both are parameters, held in
// the coroutine's own frame.
QCoro::Task<void> commitNothingSelectable(FakeRepository* repo, bool* refused) {
  try {
    // The callbacks are named locals, so they live in this coroutine's frame until the awaited
    // step has ended.
    std::function<void()> check = [] {};
    std::function<QCoro::Task<VpnCatalogSnapshot>()> load = [repo] { return repo->load(); };
    std::function<void(const VpnCatalogSnapshot&)> show = [](const VpnCatalogSnapshot&) {};
    std::function<QCoro::Task<VpnSelection>(QString)> persist = [repo](QString code) {
      return repo->persist(std::move(code));
    };
    auto step = commitManagedLocationChoice(check, load, show, persist, QString());
    co_await std::move(step);
  } catch (const ManagedLocationUnavailable&) {
    *refused = true;
  }
}

TEST(ManagedLocationPickerTest, AutomaticWithNothingSelectableStoresNothing) {
  FakeRepository repo;
  Host host;
  auto presenter = std::make_shared<FakePresenter>();
  auto flow = SharedResult<void>::fromTask(
      showManagedLocationPicker(host.item, repo.pickerInputs(presenter)));
  settle(repo);
  ASSERT_TRUE(presenter->model);
  // Between opening and choosing, every location went away.
  repo.catalog = pickerCatalog({pickerServer("de-1", "DE", unavailablePatch())});
  // The choice loads the catalogue again and judges against the new one, in which the sole
  // location is unavailable.
  presenter->model->chooseAutomatic();
  settle(repo);
  EXPECT_TRUE(repo.persisted.isEmpty());
  // A refused choice leaves the sheet open with a notice, so the user can pick again.
  EXPECT_FALSE(flow.isCompleted());
  EXPECT_EQ(presenter->model->noticeText(),
            QStringLiteral("Your saved location is unavailable. Choose another or use Automatic."));
  // The sheet shows the fresh catalogue.
  ASSERT_EQ(presenter->model->rows().size(), 1);
  EXPECT_TRUE(presenter->model->rows().at(0).toMap().value(QStringLiteral("dimmed")).toBool());

  // And the step itself refuses with its own type.
  bool refused = false;
  // Calls the commit step directly, because through the sheet the refusal is visible just as a
  // notice, not as an exception type.
  auto done = SharedResult<void>::fromTask(commitNothingSelectable(&repo, &refused));
  settle(repo);
  EXPECT_TRUE(done.isCompleted());
  EXPECT_TRUE(refused);
  EXPECT_TRUE(repo.persisted.isEmpty());
  // Ends the open flow while the repository and the host it uses still exist.
  presenter->closing.setValue(std::nullopt);
  settle(repo);
}

TEST(ManagedLocationPickerTest, AHostDestroyedWhileLoadingEndsQuietly) {
  FakeRepository repo;
  auto host = std::make_unique<Host>();
  auto presenter = std::make_shared<FakePresenter>();
  auto flow = SharedResult<void>::fromTask(
      showManagedLocationPicker(host->item, repo.pickerInputs(presenter)));
  // Half of the 100 ms load, so the flow is suspended inside it when the host item goes.
  repo.scheduler.advance(50ms);
  delete host->item;
  // The flight is dropped by the destruction itself, before any more time passes.
  EXPECT_EQ(managedLocationPickerFlightCount(), 0U);
  settle(repo);
  ASSERT_TRUE(flow.isCompleted());
  // Awaiting the result brings out an error the flow may have ended with, which completion alone
  // would not show.
  EXPECT_NO_THROW(runTask(flow.get()));
  EXPECT_EQ(presenter->opened, 0);
  EXPECT_TRUE(repo.chosen.empty());
}

TEST(ManagedLocationPickerTest, APrincipalChangeAfterTheSheetClosedReachesTheRecoveryHandler) {
  FakeRepository repo;
  Host host;
  auto presenter = std::make_shared<FakePresenter>();
  // Hold the sheet's close until the principal has changed.
  auto realClosing = presenter->closing;
  presenter->closing = SharedResult<std::optional<QString>>();
  QStringList handled;
  auto flow = SharedResult<void>::fromTask(runManagedLocationRecovery(
      [&] { return showManagedLocationPicker(host.item, repo.pickerInputs(presenter)); },
      [&](std::exception_ptr error) -> QCoro::Task<void> {
        // Records the type name, so the test can tell a cancellation from another error that
        // reached the handler.
        handled.append(errorTypeName(error));
        co_return;
      }));
  settle(repo);
  ASSERT_TRUE(presenter->model);
  auto model = presenter->model;
  // The commit completes; the sheet's close comes after the sign-out.
  QObject::disconnect(model, &LocationPickerViewModel::closeRequested, nullptr, nullptr);
  model->chooseCountry(QStringLiteral("SE"));
  settle(repo);
  EXPECT_EQ(repo.persisted, QStringList{QStringLiteral("SE")});
  // Set before the close, so the session check that follows the sheet throws. The code is already
  // persisted by then, yet the caller is not told of a choice.
  repo.principalChanged = true;
  presenter->closing.setValue(QStringLiteral("SE"));
  settle(repo);
  ASSERT_TRUE(flow.isCompleted());
  EXPECT_NO_THROW(runTask(flow.get()));
  EXPECT_EQ(handled, QStringList{QStringLiteral("VpnCatalogOperationCancelled")});
  EXPECT_TRUE(repo.chosen.empty());
}

// An unavailable location goes to the handler and the wrapper ends normally. StateError and
// std::logic_error pass through to the awaiting caller, and the count staying at 1 shows that the
// handler did not see them.
TEST(ManagedLocationPickerTest, RecoveryHandlesExceptionsAndPassesProgrammingErrorsOn) {
  int handled = 0;
  auto handler = [&](std::exception_ptr) -> QCoro::Task<void> {
    ++handled;
    co_return;
  };
  auto failWith = [](std::exception_ptr error) {
    return [error]() -> QCoro::Task<void> {
      std::rethrow_exception(error);
      // Not reached, but its presence makes the lambda a coroutine, so the exception is stored in
      // the task instead of leaving the call directly.
      co_return;
    };
  };
  EXPECT_NO_THROW(runTask(runManagedLocationRecovery(
      failWith(std::make_exception_ptr(ManagedLocationUnavailable())), handler)));
  EXPECT_EQ(handled, 1);
  EXPECT_THROW(runTask(runManagedLocationRecovery(
                   failWith(std::make_exception_ptr(StateError(QStringLiteral("bug")))), handler)),
               StateError);
  EXPECT_THROW(runTask(runManagedLocationRecovery(
                   failWith(std::make_exception_ptr(std::logic_error("bug"))), handler)),
               std::logic_error);
  EXPECT_EQ(handled, 1);
}

// Binds the same repository operations to the inline list. The lambdas hold the repository by
// reference, so it must outlive the list.
ManagedLocationListInputs listInputs(FakeRepository& repo) {
  ManagedLocationListInputs in;
  in.loadCatalog = [&repo] { return repo.load(); };
  in.restoreSelection = [&repo] { return repo.restore(); };
  in.persistCountrySelection = [&repo](QString code) { return repo.persist(std::move(code)); };
  in.onCatalogLoaded = [] {};
  in.onCommitted = [](VpnSelection, VpnSelection,
                      std::optional<VpnCatalogLocation>) -> QCoro::Task<void> { co_return; };
  in.sessionGuard = repo.guard();
  in.restoreSavedLocations = [&repo] { return repo.saved(); };
  in.clearSavedLocations = [&repo] { return repo.saved(); };
  in.setFavoriteCountry = [&repo](QString, bool) { return repo.saved(); };
  return in;
}

TEST(ManagedLocationListTest, AFailedLoadOffersTryAgainWhichShowsTheLoadingViewFirst) {
  FakeRepository repo;
  repo.failLoad = true;
  ManagedLocationList list(listInputs(repo));
  // The constructor starts the load, so the list reports loading before the clock moves.
  EXPECT_EQ(list.status(), QStringLiteral("loading"));
  settle(repo);
  EXPECT_EQ(list.status(), QStringLiteral("failed"));
  EXPECT_EQ(list.texts().value(QStringLiteral("loadFailed")),
            QStringLiteral("Couldn't load locations."));
  EXPECT_EQ(list.texts().value(QStringLiteral("tryAgain")), QStringLiteral("Try again"));

  // Must be cleared before the retry finishes its wait, as load reads the flag at that point.
  repo.failLoad = false;
  list.retry();
  // The retry leaves the failed state at once instead of showing it until the new load ends.
  EXPECT_EQ(list.status(), QStringLiteral("loading"));
  settle(repo);
  EXPECT_EQ(list.status(), QStringLiteral("shown"));
  EXPECT_TRUE(list.pickerModel()->embedded());
  EXPECT_EQ(list.pickerModel()->rows().size(), 2);
}

TEST(ManagedLocationListTest, ACancelledLoadStaysLoadingAndACommitRefreshesTheSelection) {
  FakeRepository repo;
  {
    ManagedLocationList list(listInputs(repo));
    // Changes the principal while the first load is waiting. The resulting cancellation is not a
    // failure, so the status must not become "failed".
    repo.principalChanged = true;
    settle(repo);
    EXPECT_EQ(list.status(), QStringLiteral("loading"));
  }
  // The second list reads the same flag through its guard and would be cancelled too if it stayed
  // set.
  repo.principalChanged = false;
  ManagedLocationList list(listInputs(repo));
  settle(repo);
  ASSERT_EQ(list.status(), QStringLiteral("shown"));
  list.pickerModel()->chooseCountry(QStringLiteral("SE"));
  settle(repo);
  EXPECT_EQ(repo.persisted, QStringList{QStringLiteral("SE")});
  // Holds the selection from before the commit, here one without a country, while the pending
  // choice moves on to SE.
  ASSERT_TRUE(list.previousSelection());
  EXPECT_EQ(list.previousSelection()->countryCode, std::nullopt);
  EXPECT_EQ(list.pickerModel()->pendingChoice(), QStringLiteral("SE"));
  EXPECT_FALSE(list.pickerModel()->saving());

  // A change from elsewhere re-reads the selection without a catalogue load.
  const int loads = repo.loads;
  // The store has to change before the list is told, because the list takes the new mark from its
  // re-read.
  repo.stored.countryCode = QStringLiteral("DE");
  list.setSelectedCountryCode(QStringLiteral("DE"));
  settle(repo);
  EXPECT_EQ(repo.loads, loads);
  EXPECT_EQ(list.pickerModel()->pendingChoice(), QStringLiteral("DE"));
}

TEST(ManagedLocationListTest, ASelectionReReadKeepsTheRowOnAFailureAndPassesProgramFaultsOn) {
  FakeRepository repo;
  repo.stored.countryCode = QStringLiteral("SE");
  ManagedLocationList list(listInputs(repo));
  settle(repo);
  ASSERT_EQ(list.status(), QStringLiteral("shown"));
  // Collects errors that leave the list's own background work, where no caller awaits a task that
  // could carry them.
  client::testing::UncaughtCapture uncaught;
  struct Case {
    const char* name;
    std::exception_ptr failure;
    // True where the error must reach the capture; false where the list absorbs it.
    bool escapes;
  };
  const Case cases[] = {
      {"failed read", std::make_exception_ptr(FormatException(QStringLiteral("bad"))), false},
      {"state fault", std::make_exception_ptr(StateError(QStringLiteral("bug"))), true},
      {"foreign fault", std::make_exception_ptr(std::logic_error("bug")), true},
  };
  int change = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what the previous row left, so the size checked below belongs to this row.
    uncaught.escaped.clear();
    // Set after the list is shown, since the first load restores the selection through the same
    // operation.
    repo.restoreFailure = c.failure;
    // The counter runs 1, 2, 3 and gives DE, SE, DE, so each round passes a code different from
    // the last and counts as a change.
    list.setSelectedCountryCode(++change % 2 ? QStringLiteral("DE") : QStringLiteral("SE"));
    settle(repo);
    EXPECT_EQ(uncaught.escaped.size(), c.escapes ? 1U : 0U);
    // The failed read brings no new selection, so the mark stays on SE even in the rounds that
    // announce DE.
    EXPECT_EQ(list.pickerModel()->pendingChoice(), QStringLiteral("SE"));
  }
}

// The list marks the country connected in place of a passed-over choice
// and names the choice; once nothing is passed over, the stored choice is
// marked again and the notice goes.
TEST(ManagedLocationListTest, APassedOverChoiceMarksTheCountryConnectedUntilItEnds) {
  FakeRepository repo;
  repo.catalog = pickerCatalog({pickerServer("de-1", "DE"), pickerServer("fi-1", "FI")});
  // The stored choice stays FI throughout; the passed-over pair changes what is marked, not what
  // is stored.
  repo.stored.countryCode = QStringLiteral("FI");
  auto in = listInputs(repo);
  in.passedOverCountryCode = QStringLiteral("FI");
  in.connectedCountryCode = QStringLiteral("DE");
  ManagedLocationList list(std::move(in));
  settle(repo);
  ASSERT_EQ(list.status(), QStringLiteral("shown"));
  const QString notice = QStringLiteral("Finland is unavailable. Choose another or use Automatic.");
  EXPECT_EQ(list.pickerModel()->pendingChoice(), QStringLiteral("DE"));
  EXPECT_EQ(list.pickerModel()->noticeText(), notice);

  // A re-read of the selection keeps the mark where the connection is.
  list.setSelectedCountryCode(QStringLiteral("DE"));
  // Lets the re-read finish. It returns FI from the store, and the mark must still be on DE.
  settle(repo);
  EXPECT_EQ(list.pickerModel()->pendingChoice(), QStringLiteral("DE"));

  // No settle follows, so the mark and the notice must change within the call, from the selection
  // the list already holds.
  list.setPassedOver(std::nullopt, std::nullopt);
  EXPECT_EQ(list.pickerModel()->pendingChoice(), QStringLiteral("FI"));
  EXPECT_EQ(list.pickerModel()->noticeText(), QString());

  // Setting the pair again restores both the mark and the notice, also without waiting.
  list.setPassedOver(QStringLiteral("FI"), QStringLiteral("DE"));
  EXPECT_EQ(list.pickerModel()->pendingChoice(), QStringLiteral("DE"));
  EXPECT_EQ(list.pickerModel()->noticeText(), notice);
}

}  // namespace
}  // namespace qm::client::catalog
