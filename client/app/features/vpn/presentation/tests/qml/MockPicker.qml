import QtQml

// A stand-in for the inline location picker's model: automatic and three
// countries (Netherlands chosen, favourites on), and the picker's calls
// written to `calls`.
QtObject {
    readonly property bool embedded: true
    property bool saving: false
    property bool shortcutsBusy: false
    property var texts: ({ title: "Location", clear: "Clear", reload: "Reload" })
    property var filters: [
        { key: "location_filter_all", name: "all", label: "All", enabled: true, selected: true },
        { key: "location_filter_favorites", name: "favorites", label: "Favourites", enabled: true, selected: false }
    ]
    property bool showClearButton: false
    property bool showReloadButton: false
    property string noticeText: ""
    property bool noticeIsError: false
    property var automaticRow: ({ title: "Automatic", subtitle: "Fastest location for you", tappable: true,
                                  selectable: true })
    // Rows as objects with an `entry`, as the picker's row model gives them.
    component Row: QtObject {
        required property string code
        required property string title
        required property string city
        property bool selected: false
        property bool tappable: true
        property bool favoriteEnabled: true
        readonly property var entry: ({ code: code, title: title, subtitle: city, tappable: tappable,
                                        selectable: true, selected: selected, hasFavoriteButton: true,
                                        favoriteEnabled: favoriteEnabled, favorite: false,
                                        favoriteKey: "favorite." + code,
                                        favoriteTooltip: "Add to favourites" })
    }
    property list<QtObject> rowModel: [
        Row { code: "DE"; title: "Germany"; city: "Frankfurt" },
        Row { code: "NL"; title: "Netherlands"; city: "Amsterdam"; selected: true },
        Row { code: "FI"; title: "Finland"; city: "Helsinki" }
    ]

    property var calls: []
    function record(entry) { calls = calls.concat([entry]) }
    function chooseAutomatic() { record("chooseAutomatic") }
    function chooseCountry(code) { record("chooseCountry:" + code) }
    function toggleFavorite(code, favorite) { record("toggleFavorite:" + code + ":" + favorite) }
    // As the real model, a choice hands out a new list: every chip is made
    // anew.
    function chooseFilter(name) {
        record("chooseFilter:" + name)
        filters = filters.map(f => Object.assign({}, f, { selected: f.name === name }))
    }
    function reloadSavedLocations() { record("reloadSavedLocations") }
    function clearSavedLocations() { record("clearSavedLocations") }
}
