// The picker's state and rows over fake callbacks whose completion each test
// controls: empty and stale catalogues, the rows' parts, saving, favourites,
// filters and the Russian texts.

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "client/app/features/catalog/domain/vpn_saved_locations.hpp"
#include "client/app/features/catalog/presentation/location_picker_row_model.hpp"
#include "client/app/features/catalog/presentation/location_picker_view_model.hpp"
#include "client/app/features/catalog/presentation/managed_location_errors.hpp"
#include "client/app/features/catalog/presentation/tests/picker_fixture.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/ui_kit/motion/haptics.hpp"

namespace qm::client::catalog {
namespace {

using testing::pickerCatalog;
using testing::pickerServer;
using testing::unavailablePatch;

// Callbacks that record their calls and wait for the test to finish them.
struct FakeActions {
  // Codes in the form the view model hands them over, so the tests also see its normalisation: "
  // se " is recorded as "SE", and Automatic as an empty string.
  QStringList selected;
  // One entry per call, the code with "+" for adding and "-" for removing, so "DE+" means Germany
  // was to become a favourite.
  QStringList favorites;
  int reloads = 0;
  int clears = 0;
  // Holds each save open until the test sets a value or an exception. A finished gate keeps its
  // outcome, so a test that saves again first assigns a fresh one.
  SharedResult<void> selectGate;
  // Shared by the favourite, reload and clear actions, which all answer with the saved locations.
  SharedResult<VpnSavedLocations> shortcutGate;

  // The callbacks capture this object by pointer, so it must outlive the view model. Each test
  // declares the fake before the model, which makes the model go first.
  LocationPickerActions actions() {
    LocationPickerActions a;
    a.onSelect = [this](QString code) {
      selected.append(code);
      // The call is recorded before the task is handed back, so a test can check what was asked
      // while the save is still pending.
      return selectGate.get();
    };
    a.onSetFavorite = [this](QString code, bool favorite) {
      favorites.append(code + (favorite ? QStringLiteral("+") : QStringLiteral("-")));
      return shortcutGate.get();
    };
    a.onReloadSavedLocations = [this] {
      ++reloads;
      return shortcutGate.get();
    };
    a.onClearSavedLocations = [this] {
      ++clears;
      return shortcutGate.get();
    };
    return a;
  }
};

// Builds saved locations from lists written in the order the picker shows them. Recents are
// replayed from the back because the country connected last is listed first: {NL, DE} connects DE,
// then NL, and reads back as NL, DE.
VpnSavedLocations savedWith(QStringList favorites, QStringList recents = {}) {
  VpnSavedLocations saved;
  for (auto it = recents.crbegin(); it != recents.crend(); ++it)
    saved = saved.withConnectedCountry(*it);
  for (const auto& code : favorites) saved = saved.withFavorite(code, true);
  return saved;
}

// Looks among the rows of the filter in effect, so a test may have to choose a filter first. A
// code without a row gives an empty map, whose fields read as false or empty.
QVariantMap rowOf(const LocationPickerViewModel& model, const QString& code) {
  for (const auto& row : model.rows()) {
    if (row.toMap().value(QStringLiteral("code")).toString() == code) return row.toMap();
  }
  return {};
}

// Titles in the order shown, for checks where the sorting matters as well as the content.
QStringList titles(const LocationPickerViewModel& model) {
  QStringList out;
  for (const auto& row : model.rows())
    out.append(row.toMap().value(QStringLiteral("title")).toString());
  return out;
}

// One text for three cases: a choice made with an empty catalogue, a stored country the catalogue
// lacks, and a save refused with ManagedLocationUnavailable.
const QString kSavedUnavailable =
    QStringLiteral("Your saved location is unavailable. Choose another or use Automatic.");

// An empty catalogue is first reported as plain information. It becomes an error only when the
// user tries to choose, and that attempt is turned down inside the model without reaching the
// select callback.
TEST(LocationPickerViewModelTest, EmptyCatalogueOffersOnlyAutomaticAndRefusesToSave) {
  FakeActions fake;
  LocationPickerViewModel model(false, fake.actions());
  model.setLocations({});
  EXPECT_TRUE(model.rows().isEmpty());
  EXPECT_EQ(model.automaticRow().value(QStringLiteral("title")), QStringLiteral("Automatic"));
  EXPECT_TRUE(model.automaticRow().value(QStringLiteral("selected")).toBool());
  EXPECT_EQ(model.noticeText(),
            QStringLiteral("No locations available right now. Try again later."));
  EXPECT_FALSE(model.noticeIsError());
  EXPECT_TRUE(model.filters().isEmpty());

  // No gate has to be finished here: the refusal is complete when the call returns, so no save is
  // left running.
  model.chooseAutomatic();
  EXPECT_EQ(model.noticeText(), kSavedUnavailable);
  EXPECT_TRUE(model.noticeIsError());
  EXPECT_TRUE(fake.selected.isEmpty());
  EXPECT_FALSE(model.saving());
}

// Follows servers into country rows: two German servers merge into one row, and Finland, the
// Netherlands and Sweden each show a different lack of data or availability.
TEST(LocationPickerViewModelTest, RowsCarryNamesCitiesMetricsSignalAndStatus) {
  FakeActions fake;
  LocationPickerViewModel model(false, fake.actions());
  // The servers are listed by code, and Frankfurt comes before Berlin, so the sorted titles and
  // cities checked below cannot come from the input order.
  const auto catalog = pickerCatalog({
      pickerServer("de-1", "DE",
                   {{"city", "Frankfurt"},
                    {"load_percent", 20},
                    {"latency_hint_ms", 50},
                    {"available_slots", 5},
                    {"capabilities", {{"streaming", true}}}}),
      pickerServer("de-2", "DE", {{"city", "Berlin"}, {"available_slots", 5}}),
      pickerServer("fi-1", "FI", unavailablePatch()),
      pickerServer("nl-1", "NL", {{"load_percent", 85}}),
      pickerServer("se-1", "SE"),
  });
  model.setLocations(catalog.locations());
  model.setSavedLocations(VpnSavedLocations());
  // The spaces and lower case are deliberate input: the row with code FI must still be marked as
  // selected further down.
  model.setSelectedCountryCode(QStringLiteral(" fi "));

  // Rows are ordered by the displayed name, not the code. Finland therefore precedes Germany
  // although DE sorts before FI.
  EXPECT_EQ(titles(model), (QStringList{QStringLiteral("Finland"), QStringLiteral("Germany"),
                                        QStringLiteral("Netherlands"),
                                        // No label of its own: the catalogue's name.
                                        QStringLiteral("SE")}));
  const auto de = rowOf(model, QStringLiteral("DE"));
  EXPECT_EQ(de.value(QStringLiteral("subtitle")), QStringLiteral("Berlin, Frankfurt"));
  // Only de-1 is given a load and a latency here; the merged row shows those figures even though
  // de-2 brings none.
  EXPECT_EQ(de.value(QStringLiteral("metrics")), QStringLiteral("20% · 50 ms"));
  EXPECT_EQ(de.value(QStringLiteral("signalLevel")), 2);
  EXPECT_EQ(de.value(QStringLiteral("signalColor")), QStringLiteral("warning"));
  EXPECT_EQ(de.value(QStringLiteral("signalKey")), QStringLiteral("location_signal.DE"));
  // A limited country is still offered. The state shows up in the accessible value as "Limited"
  // after the cities, whereas an unavailable country is dimmed and cannot be tapped.
  EXPECT_TRUE(de.value(QStringLiteral("degraded")).toBool());
  EXPECT_EQ(de.value(QStringLiteral("badges")).toStringList(),
            QStringList{QStringLiteral("Streaming")});
  EXPECT_EQ(de.value(QStringLiteral("accessibleValue")),
            QStringLiteral("Berlin, Frankfurt, Limited"));
  EXPECT_EQ(de.value(QStringLiteral("favoriteKey")), QStringLiteral("location_favorite.DE"));
  EXPECT_EQ(de.value(QStringLiteral("favoriteTooltip")),
            QStringLiteral("Add Germany to favorites"));

  const auto nl = rowOf(model, QStringLiteral("NL"));
  // A load of 85 with no latency gives one bar in the danger colour, against two bars in the
  // warning colour for Germany with 20% and 50 ms.
  EXPECT_EQ(nl.value(QStringLiteral("signalLevel")), 1);
  EXPECT_EQ(nl.value(QStringLiteral("signalColor")), QStringLiteral("danger"));
  // No telemetry: no signal and no metrics.
  const auto se = rowOf(model, QStringLiteral("SE"));
  EXPECT_EQ(se.value(QStringLiteral("signalLevel")), 0);
  EXPECT_EQ(se.value(QStringLiteral("metrics")), QString());

  // The stored choice is unavailable: dimmed, no tap, named by the notice.
  const auto fi = rowOf(model, QStringLiteral("FI"));
  EXPECT_TRUE(fi.value(QStringLiteral("dimmed")).toBool());
  EXPECT_TRUE(fi.value(QStringLiteral("selected")).toBool());
  EXPECT_FALSE(fi.value(QStringLiteral("tappable")).toBool());
  EXPECT_EQ(fi.value(QStringLiteral("subtitle")), QStringLiteral("Unavailable"));
  EXPECT_EQ(fi.value(QStringLiteral("metrics")), QString());
  // While the stored country has a row, the notice can name it. It stays information rather than
  // an error, since no action of the user has failed.
  EXPECT_EQ(model.noticeText(),
            QStringLiteral("Finland is unavailable. Choose another or use Automatic."));
  EXPECT_FALSE(model.noticeIsError());
  // The model checks availability itself and does not rely on the view leaving the row untappable,
  // so a direct call must not start a save either.
  model.chooseCountry(QStringLiteral("FI"));
  EXPECT_TRUE(fake.selected.isEmpty());

  // A stored country missing from the catalogue selects no row.
  model.setSelectedCountryCode(QStringLiteral("JP"));
  for (const auto& row : model.rows())
    EXPECT_FALSE(row.toMap().value(QStringLiteral("selected")).toBool());
  // A missing country must not look like Automatic: the stored choice is still a country, so no
  // mark appears anywhere and the notice explains why.
  EXPECT_FALSE(model.automaticRow().value(QStringLiteral("selected")).toBool());
  EXPECT_EQ(model.noticeText(), kSavedUnavailable);
}

// The sheet's save from start to end: one save at a time, a failure that keeps the sheet open with
// the tried country still chosen, then a retry that closes it. The final save shows that the type
// of the exception decides the notice.
TEST(LocationPickerViewModelTest, SheetSavesOnceClosesOnSuccessAndKeepsTheChoiceOnFailure) {
  FakeActions fake;
  ui_kit::RecordingHaptics haptics;
  LocationPickerViewModel model(false, fake.actions());
  model.setHaptics(&haptics);
  model.setLocations(
      pickerCatalog({pickerServer("de-1", "DE"), pickerServer("se-1", "SE")}).locations());
  // The signal asks the view to close and carries the saved code, so its count tells a successful
  // save from a failed one.
  QSignalSpy closed(&model, &LocationPickerViewModel::closeRequested);

  model.chooseCountry(QStringLiteral(" se "));
  EXPECT_EQ(fake.selected, QStringList{QStringLiteral("SE")});
  EXPECT_EQ(haptics.impulses.size(), 1U);
  EXPECT_TRUE(model.saving());
  // The sheet must stay open while the save runs, as its outcome still has to be shown or turned
  // into a close request.
  EXPECT_FALSE(model.canDismiss());
  // Everything else is refused while the save runs.
  model.chooseCountry(QStringLiteral("DE"));
  model.chooseAutomatic();
  model.toggleFavorite(QStringLiteral("DE"), true);
  EXPECT_EQ(fake.selected.size(), 1);
  // The refusal is visible in the rows as well: Germany is available, yet loses its tap until the
  // save ends.
  EXPECT_FALSE(rowOf(model, QStringLiteral("DE")).value(QStringLiteral("tappable")).toBool());

  // No event loop is run in this test. Finishing the gate resumes the waiting save before the call
  // returns, so the next lines already see its outcome.
  fake.selectGate.setException(std::make_exception_ptr(TimeoutException(QStringLiteral("slow"))));
  EXPECT_FALSE(model.saving());
  EXPECT_EQ(model.noticeText(), QStringLiteral("Couldn’t save your choice. Try again."));
  EXPECT_TRUE(model.noticeIsError());
  // In the sheet the failed choice stays pending, so the user can simply try it again. The
  // embedded list goes back to the stored choice instead.
  EXPECT_EQ(model.pendingChoice(), QStringLiteral("SE"));
  EXPECT_EQ(closed.count(), 0);

  // The same row again saves again (no second tick) and closes on success.
  fake.selectGate = SharedResult<void>();
  model.chooseCountry(QStringLiteral("SE"));
  EXPECT_EQ(haptics.impulses.size(), 1U);
  EXPECT_TRUE(model.noticeText().isEmpty());
  fake.selectGate.setValue();
  // An assertion that stops the test, because the next line reads the first recorded signal and
  // needs it to exist.
  ASSERT_EQ(closed.count(), 1);
  EXPECT_EQ(closed.at(0).at(0).toString(), QStringLiteral("SE"));
  EXPECT_TRUE(model.canDismiss());

  // Without a new gate this save would end at once with the success of the previous one.
  fake.selectGate = SharedResult<void>();
  model.chooseAutomatic();
  EXPECT_EQ(fake.selected.last(), QString());
  // The callback reports the location itself as unusable, so the text asks for another choice. The
  // timeout above was a general failure and led to "Try again".
  fake.selectGate.setException(std::make_exception_ptr(ManagedLocationUnavailable()));
  EXPECT_EQ(model.noticeText(), kSavedUnavailable);
}

// Embedded in the home screen there is no sheet to keep open, so a failed save must not leave a
// mark on a country that was not stored. SE is tried, the save fails, and the mark returns to DE.
TEST(LocationPickerViewModelTest, EmbeddedFailureReturnsToTheStoredChoice) {
  FakeActions fake;
  LocationPickerViewModel model(true, fake.actions());
  model.setLocations(
      pickerCatalog({pickerServer("de-1", "DE"), pickerServer("se-1", "SE")}).locations());
  model.setSelectedCountryCode(QStringLiteral("DE"));
  QSignalSpy closed(&model, &LocationPickerViewModel::closeRequested);
  model.chooseCountry(QStringLiteral("SE"));
  fake.selectGate.setException(std::make_exception_ptr(SocketException(QStringLiteral("down"))));
  EXPECT_EQ(model.pendingChoice(), QStringLiteral("DE"));
  EXPECT_TRUE(rowOf(model, QStringLiteral("DE")).value(QStringLiteral("selected")).toBool());
  EXPECT_EQ(model.noticeText(), QStringLiteral("Couldn’t save your choice. Try again."));
  EXPECT_EQ(closed.count(), 0);
  EXPECT_FALSE(model.showReloadButton());
}

// While the home screen connects no row can be chosen, yet every row that
// could be stays one the keyboard can reach (the list keeps the focus on
// it); a choice that arrives anyway is refused.
TEST(LocationPickerViewModelTest, RowsCannotBeChosenWhileSelectionIsOff) {
  FakeActions fake;
  LocationPickerViewModel model(true, fake.actions());
  model.setLocations(
      pickerCatalog({pickerServer("de-1", "DE"), pickerServer("fi-1", "FI", unavailablePatch())})
          .locations());
  model.setSavedLocations(savedWith({QStringLiteral("JP")}));
  model.setSelectionEnabled(false);
  for (const auto& row : model.rows()) {
    const auto map = row.toMap();
    // Names the row's code in a failure message, since the checks in this loop are the same for
    // each row.
    SCOPED_TRACE(map.value(QStringLiteral("code")).toString().toStdString());
    EXPECT_FALSE(map.value(QStringLiteral("tappable")).toBool());
    // Finland is unavailable and Japan a favourite the catalogue lacks.
    EXPECT_EQ(map.value(QStringLiteral("selectable")).toBool(),
              map.value(QStringLiteral("code")) == QStringLiteral("DE"));
  }
  EXPECT_FALSE(model.automaticRow().value(QStringLiteral("tappable")).toBool());
  EXPECT_TRUE(model.automaticRow().value(QStringLiteral("selectable")).toBool());
  model.chooseCountry(QStringLiteral("DE"));
  model.chooseAutomatic();
  EXPECT_TRUE(fake.selected.isEmpty());
  EXPECT_FALSE(model.saving());

  // Switching selection on again is enough to restore the taps; the locations do not have to be
  // set anew.
  model.setSelectionEnabled(true);
  EXPECT_TRUE(rowOf(model, QStringLiteral("DE")).value(QStringLiteral("tappable")).toBool());
  model.chooseCountry(QStringLiteral("DE"));
  EXPECT_EQ(fake.selected, QStringList{QStringLiteral("DE")});
  // Ends the save, so no task is left waiting on the gate when the test finishes.
  fake.selectGate.setValue();
}

// While the person's own server carries the tunnel the stored selection
// still says Automatic, yet no managed row is marked; a choice being saved
// is, and a failed one leaves nothing marked again.
TEST(LocationPickerViewModelTest, AnOwnServerInUseMarksNoManagedLocation) {
  FakeActions fake;
  LocationPickerViewModel model(true, fake.actions());
  model.setLocations(
      pickerCatalog({pickerServer("de-1", "DE"), pickerServer("se-1", "SE")}).locations());
  // No stored country means Automatic, which is why its row is the one marked before the own
  // server comes into use.
  model.setSelectedCountryCode(std::nullopt);
  // Collects each marked row, with an empty entry for Automatic. Comparing the whole list also
  // catches two marks at once, which looking up a single row would miss.
  const auto marked = [&model] {
    QStringList out;
    if (model.automaticRow().value(QStringLiteral("selected")).toBool()) out << QStringLiteral("");
    for (const auto& row : model.rows()) {
      if (row.toMap().value(QStringLiteral("selected")).toBool())
        out << row.toMap().value(QStringLiteral("code")).toString();
    }
    return out;
  };
  EXPECT_EQ(marked(), QStringList{QString()});
  model.setPrivateServerInUse(true);
  EXPECT_EQ(marked(), QStringList());

  // A choice in progress outranks the own server, so Automatic is marked while it is saved. After
  // the failure the pending choice is dropped and the own server hides the mark again.
  model.chooseAutomatic();
  EXPECT_EQ(fake.selected, QStringList{QString()});
  EXPECT_EQ(marked(), QStringList{QString()});
  fake.selectGate.setException(std::make_exception_ptr(SocketException(QStringLiteral("down"))));
  EXPECT_EQ(marked(), QStringList());

  fake.selectGate = SharedResult<void>();
  model.chooseCountry(QStringLiteral("SE"));
  EXPECT_EQ(marked(), QStringList{QStringLiteral("SE")});
  // The caller let the own server go and stored the choice.
  model.setPrivateServerInUse(false);
  // Both updates arrive before the save is finished. The mark therefore passes from the pending
  // choice to the stored one and stays on SE throughout.
  model.setSelectedCountryCode(QStringLiteral("SE"));
  fake.selectGate.setValue();
  EXPECT_EQ(marked(), QStringList{QStringLiteral("SE")});
}

// Separates two kinds of favourite failure. Reaching the limit leaves the saved locations intact
// and explains itself, while another error means they can no longer be relied on, so they are
// dropped until a reload succeeds.
TEST(LocationPickerViewModelTest, FavouriteFailuresAndTheLimit) {
  FakeActions fake;
  LocationPickerViewModel model(false, fake.actions());
  model.setLocations(
      pickerCatalog({pickerServer("de-1", "DE"), pickerServer("se-1", "SE")}).locations());
  model.setSavedLocations(savedWith({QStringLiteral("SE")}));

  // The model has a single favourite here and still passes the request on: the limit is reported
  // by the callback, not counted in the model.
  model.toggleFavorite(QStringLiteral("de"), true);
  EXPECT_EQ(fake.favorites, QStringList{QStringLiteral("DE+")});
  EXPECT_TRUE(model.shortcutsBusy());
  EXPECT_FALSE(
      rowOf(model, QStringLiteral("DE")).value(QStringLiteral("favoriteEnabled")).toBool());
  fake.shortcutGate.setException(std::make_exception_ptr(VpnFavoriteLimitReached()));
  EXPECT_FALSE(model.shortcutsBusy());
  EXPECT_EQ(model.noticeText(), QStringLiteral("Up to 24 favorites. Remove one to add another."));
  EXPECT_FALSE(rowOf(model, QStringLiteral("DE")).value(QStringLiteral("favorite")).toBool());
  // The list is still valid after the limit, so the favourites and their buttons stay available.
  EXPECT_TRUE(model.savedLocations().has_value());

  // Any other failure drops the saved locations: no filters, "Reload".
  model.chooseFilter(QStringLiteral("favorites"));
  EXPECT_EQ(model.effectiveFilter(), QStringLiteral("favorites"));
  fake.shortcutGate = SharedResult<VpnSavedLocations>();
  model.toggleFavorite(QStringLiteral("SE"), false);
  // A new attempt clears the notice of the last one before its own outcome is known.
  EXPECT_TRUE(model.noticeText().isEmpty());
  fake.shortcutGate.setException(std::make_exception_ptr(FormatException(QStringLiteral("bad"))));
  EXPECT_FALSE(model.savedLocations().has_value());
  EXPECT_TRUE(model.filters().isEmpty());
  // The favourites filter was chosen, but with no saved locations there are no filters to offer,
  // and the list falls back to showing all rows.
  EXPECT_EQ(model.effectiveFilter(), QStringLiteral("all"));
  EXPECT_TRUE(model.showReloadButton());

  fake.shortcutGate = SharedResult<VpnSavedLocations>();
  model.reloadSavedLocations();
  EXPECT_EQ(fake.reloads, 1);
  // The reloaded list replaces the dropped one: Germany is now a favourite, although the earlier
  // attempt to add it had failed.
  fake.shortcutGate.setValue(savedWith({QStringLiteral("DE")}));
  EXPECT_FALSE(model.showReloadButton());
  EXPECT_TRUE(rowOf(model, QStringLiteral("DE")).value(QStringLiteral("favorite")).toBool());
  EXPECT_EQ(rowOf(model, QStringLiteral("DE")).value(QStringLiteral("favoriteTooltip")),
            QStringLiteral("Remove Germany from favorites"));
}

// Follows which filters are offered as the saved locations change, and how the chosen filter
// differs from the one in effect.
TEST(LocationPickerViewModelTest, FiltersFollowTheSavedLocations) {
  FakeActions fake;
  LocationPickerViewModel model(false, fake.actions());
  model.setLocations(pickerCatalog({pickerServer("de-1", "DE"), pickerServer("se-1", "SE"),
                                    pickerServer("nl-1", "NL")})
                         .locations());
  const auto names = [&] {
    QStringList out;
    for (const auto& f : model.filters())
      out.append(f.toMap().value(QStringLiteral("key")).toString());
    return out;
  };
  // Recents all outside the catalogue offer no filter at all.
  model.setSavedLocations(savedWith({}, {QStringLiteral("JP")}));
  EXPECT_TRUE(names().isEmpty());
  // Three locations are enough for the favourite buttons to appear, even when nothing saved leads
  // to a filter.
  EXPECT_TRUE(
      rowOf(model, QStringLiteral("DE")).value(QStringLiteral("hasFavoriteButton")).toBool());

  model.setSavedLocations(savedWith({QStringLiteral("US"), QStringLiteral("SE")},
                                    {QStringLiteral("NL"), QStringLiteral("DE")}));
  EXPECT_EQ(names(), (QStringList{QStringLiteral("location_filter.all"),
                                  QStringLiteral("location_filter.favorites"),
                                  QStringLiteral("location_filter.recent")}));
  model.chooseFilter(QStringLiteral("recent"));
  // Recents keep the order of use, newest first. By name Germany would come before the
  // Netherlands.
  EXPECT_EQ(titles(model), (QStringList{QStringLiteral("Netherlands"), QStringLiteral("Germany")}));
  EXPECT_TRUE(model.showClearButton());

  // Favourites keep name order; a missing favourite follows, dimmed and starred.
  model.chooseFilter(QStringLiteral("favorites"));
  const auto rows = model.rows();
  // Stops the test when a row is missing, because both rows are read by index below.
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows.at(0).toMap().value(QStringLiteral("code")), QStringLiteral("SE"));
  const auto us = rows.at(1).toMap();
  EXPECT_EQ(us.value(QStringLiteral("code")), QStringLiteral("US"));
  EXPECT_TRUE(us.value(QStringLiteral("dimmed")).toBool());
  EXPECT_TRUE(us.value(QStringLiteral("favorite")).toBool());
  EXPECT_EQ(us.value(QStringLiteral("subtitle")), QStringLiteral("Unavailable"));
  EXPECT_EQ(us.value(QStringLiteral("accessibleLabel")),
            QStringLiteral("US is no longer available. Remove it from favorites."));

  // The chosen filter falls back to all while unavailable, without a reset.
  model.setSavedLocations(savedWith({}, {QStringLiteral("NL")}));
  EXPECT_EQ(model.effectiveFilter(), QStringLiteral("all"));
  model.setSavedLocations(savedWith({QStringLiteral("SE")}));
  // No filter was chosen in between: the model remembers the user's choice, and it takes effect
  // again as soon as a favourite exists.
  EXPECT_EQ(model.effectiveFilter(), QStringLiteral("favorites"));

  model.clearSavedLocations();
  EXPECT_EQ(fake.clears, 1);
  // The clear ends with an empty list rather than a failure, so the filters disappear because
  // nothing is saved.
  fake.shortcutGate.setValue(VpnSavedLocations());
  EXPECT_EQ(model.effectiveFilter(), QStringLiteral("all"));
  EXPECT_TRUE(model.filters().isEmpty());
}

// Checks that the item model the view binds to shows the same rows as rows(), and that changes
// reach it as small updates. A reset would make the view rebuild its rows.
TEST(LocationPickerViewModelTest, TheRowModelKeepsRowsInPlaceAndMatchesTheRows) {
  FakeActions fake;
  LocationPickerViewModel model(false, fake.actions());
  auto* rowModel = qobject_cast<QAbstractItemModel*>(model.rowModel());
  ASSERT_NE(rowModel, nullptr);
  const auto keys = [rowModel] {
    QStringList out;
    for (int i = 0; i < rowModel->rowCount(); ++i)
      out.append(rowModel->index(i, 0)
                     .data(Qt::UserRole + 1)
                     .toMap()
                     .value(QStringLiteral("key"))
                     .toString());
    return out;
  };
  const auto rowKeys = [&model] {
    QStringList out;
    for (const auto& row : model.rows())
      out.append(row.toMap().value(QStringLiteral("key")).toString());
    return out;
  };
  model.setLocations(pickerCatalog({pickerServer("de-1", "DE"), pickerServer("se-1", "SE"),
                                    pickerServer("nl-1", "NL")})
                         .locations());
  model.setSavedLocations(savedWith({QStringLiteral("US"), QStringLiteral("SE")},
                                    {QStringLiteral("SE"), QStringLiteral("DE")}));
  // Both sides are read through different paths, the item model's role and the list of maps, so
  // this also checks their order.
  EXPECT_EQ(keys(), rowKeys());

  // A choice changes two rows' fields and nothing else.
  QSignalSpy reset(rowModel, &QAbstractItemModel::modelReset);
  QSignalSpy removed(rowModel, &QAbstractItemModel::rowsRemoved);
  QSignalSpy inserted(rowModel, &QAbstractItemModel::rowsInserted);
  QSignalSpy moved(rowModel, &QAbstractItemModel::rowsMoved);
  QSignalSpy changed(rowModel, &QAbstractItemModel::dataChanged);
  model.setSelectedCountryCode(QStringLiteral("NL"));
  // From Automatic to NL only the NL row gains a mark, hence one signal. Going on to SE clears NL
  // and marks SE, two more, which makes three.
  EXPECT_EQ(changed.count(), 1);
  model.setSelectedCountryCode(QStringLiteral("SE"));
  EXPECT_EQ(changed.count(), 3);
  EXPECT_EQ(reset.count() + removed.count() + inserted.count() + moved.count(), 0);

  // Filters remove, reorder and add rows; the kept rows move, never rebuilt.
  for (const char* filter : {"recent", "favorites", "all", "favorites", "recent"}) {
    SCOPED_TRACE(filter);
    model.chooseFilter(QString::fromLatin1(filter));
    EXPECT_EQ(keys(), rowKeys());
  }
  // A move is unavoidable here: the recents are SE, DE, while the full list has DE before SE, so
  // switching to "recent" has to swap the two kept rows.
  EXPECT_GT(moved.count(), 0);
  EXPECT_EQ(reset.count(), 0);
  EXPECT_EQ(rowModel->index(0, 0).data(Qt::UserRole + 1).toMap(), model.rows().at(0).toMap());
}

// A view follows the row model only through its signals: a copy kept in
// step by them alone must end equal to the rows, and a row whose key stays
// (once) must never be removed and inserted again.
TEST(LocationPickerViewModelTest, TheRowModelsSignalsDescribeEachMerge) {
  struct Case {
    const char* before;
    const char* after;
  };
  // One letter a row: its key; an upper-case letter differs in its fields
  // from the lower-case one.
  const Case cases[] = {
      {"", "abc"},    {"abc", ""},    {"abc", "cab"},   {"abcde", "edcba"}, {"abc", "xbyaz"},
      {"abcd", "db"}, {"ab", "aab"},  {"aab", "ba"},    {"abab", "bba"},    {"abc", "ABC"},
      {"abc", "Cxa"}, {"a", "bcdea"}, {"abcdef", "fa"}, {"aa", "aa"},       {"abc", "ccc"},
  };
  // Turns letters into rows: "Cxa" has the keys c, x and a, with "upper" set on the first. Coming
  // from "abc", the c row is therefore both moved and changed.
  const auto rowsOf = [](const char* letters) {
    QVariantList rows;
    for (const char* c = letters; *c; ++c) {
      const QChar letter = QChar::fromLatin1(*c);
      rows.append(QVariantMap{{QStringLiteral("key"), QString(letter.toLower())},
                              {QStringLiteral("upper"), letter.isUpper()}});
    }
    return rows;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " -> " + c.after);
    LocationPickerRowModel model;
    // Filled before the tester, the copy and the connections exist, so they observe just the merge
    // from "before" to "after".
    model.update(rowsOf(c.before));
    // Qt's own checker follows the model's signals too and aborts the test as soon as they break
    // the rules for item models.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The copy: each row's data and the serial it was inserted under.
    QList<QPair<QVariant, int>> copy;
    // The original rows carry serial 0 and inserted ones count up from 1, so a row that was
    // removed and inserted again can be told from one that stayed.
    for (const auto& row : model.rows()) copy.append({row, 0});
    int serial = 0;
    const auto at = [&model](int row) {
      return model.data(model.index(row), LocationPickerRowModel::EntryRole);
    };
    QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex&, int first, int last) {
                       // The model already holds the new rows when this signal arrives, so they
                       // can be read from it. Going upwards puts each row at its final index
                       // within the range.
                       for (int i = first; i <= last; ++i) copy.insert(i, {at(i), ++serial});
                     });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                     [&](const QModelIndex&, int first, int last) {
                       // Qt reports the last row as included in the range, while erase stops
                       // before its end, hence the added one.
                       copy.erase(copy.begin() + first, copy.begin() + last + 1);
                     });
    QObject::connect(&model, &QAbstractItemModel::rowsMoved,
                     [&](const QModelIndex&, int first, int last, const QModelIndex&, int to) {
                       // The copy follows moves of a single row, so a move of a longer block has
                       // to fail here rather than be applied wrongly.
                       ASSERT_EQ(first, last);
                       const auto moved = copy.takeAt(first);
                       // Qt gives the target as it was before the row was taken out. Moving row 0
                       // to the end of three rows reports 3, and after the removal the right index
                       // is 2; a move upwards needs no correction.
                       copy.insert(to > first ? to - 1 : to, moved);
                     });
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex& to) {
                       // Replaces the data but keeps the serial, as a changed row is still the
                       // same row.
                       for (int i = from.row(); i <= to.row(); ++i) copy[i].first = at(i);
                     });
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    const QVariantList after = rowsOf(c.after);
    model.update(after);
    EXPECT_EQ(model.rows(), after);
    QVariantList seen;
    for (const auto& entry : copy) seen.append(entry.first);
    // The model's own rows were checked above; this compares the copy built from signals alone,
    // which is what a view would show.
    EXPECT_EQ(seen, after);
    EXPECT_EQ(reset.count(), 0);
    for (const auto& entry : copy) {
      const QString key = entry.first.toMap().value(QStringLiteral("key")).toString();
      // With repeated keys it is open which row was kept, so only keys found once on both sides
      // count: in "ab" to "aab" just b is checked. Lower case is used because "A" and "a" share a
      // key.
      if (QString::fromLatin1(c.before).toLower().count(key) == 1 &&
          QString::fromLatin1(c.after).toLower().count(key) == 1) {
        EXPECT_EQ(entry.second, 0) << "row " << key.toStdString() << " was rebuilt";
      }
    }
  }
}

// With one country and nothing saved there is nothing to sort or pick out, so the favourite button
// is left off.
TEST(LocationPickerViewModelTest, SingleLocationWithNothingSavedHasNoShortcuts) {
  FakeActions fake;
  LocationPickerViewModel model(false, fake.actions());
  model.setLocations(pickerCatalog({pickerServer("de-1", "DE")}).locations());
  model.setSavedLocations(VpnSavedLocations());
  EXPECT_FALSE(
      rowOf(model, QStringLiteral("DE")).value(QStringLiteral("hasFavoriteButton")).toBool());
  // An empty list that was read successfully is not a failed read, so no reload is offered.
  EXPECT_FALSE(model.showReloadButton());
}

// Covers texts that put a country name or code into a Russian sentence, along with the fixed
// labels.
TEST(LocationPickerViewModelTest, RussianTexts) {
  FakeActions fake;
  LocationPickerViewModel model(false, fake.actions());
  model.setLocale(QStringLiteral("ru"));
  model.setLocations(
      pickerCatalog({pickerServer("de-1", "DE", unavailablePatch()), pickerServer("nl-1", "NL")})
          .locations());
  model.setSavedLocations(savedWith({QStringLiteral("US")}));
  model.setSelectedCountryCode(QStringLiteral("DE"));
  EXPECT_EQ(model.texts().value(QStringLiteral("title")), QStringLiteral("Локация"));
  EXPECT_EQ(model.automaticRow().value(QStringLiteral("title")), QStringLiteral("Автовыбор"));
  EXPECT_EQ(model.noticeText(),
            QStringLiteral("Локация Германия недоступна. Выберите другую или оставьте автовыбор."));
  EXPECT_EQ(rowOf(model, QStringLiteral("NL")).value(QStringLiteral("favoriteTooltip")),
            QStringLiteral("Добавить Нидерланды в избранное"));
  QStringList labels;
  for (const auto& f : model.filters())
    labels.append(f.toMap().value(QStringLiteral("label")).toString());
  // Two labels only: there is a favourite but no recent country, so the filter for recents is not
  // offered.
  EXPECT_EQ(labels, (QStringList{QStringLiteral("Все локации"), QStringLiteral("Избранное")}));
  EXPECT_EQ(model.texts().value(QStringLiteral("clear")),
            QStringLiteral("Очистить избранное и недавние"));
  model.chooseFilter(QStringLiteral("favorites"));
  EXPECT_EQ(rowOf(model, QStringLiteral("US")).value(QStringLiteral("accessibleLabel")),
            QStringLiteral("Локация US больше недоступна. Удалите её из избранного."));
  model.toggleFavorite(QStringLiteral("NL"), true);
  fake.shortcutGate.setException(std::make_exception_ptr(VpnFavoriteLimitReached()));
  EXPECT_EQ(model.noticeText(),
            QStringLiteral("В избранном до 24 локаций. Удалите одну, чтобы добавить новую."));
}

}  // namespace
}  // namespace qm::client::catalog
