import QtQml

// A stand-in for the news sheet's model: three notices (the first unread),
// two articles and a further page; the sheet's calls go to `calls`, and
// opening a notice marks it read at once, as the inbox does.
QtObject {
    id: mock
    property bool russian: false
    property bool loading: false
    property bool hasMore: true
    property bool loadingMore: false
    property var calls: []
    property var notices: [
        { id: "n1", title: "Your plan renews soon", body: "In three days.", date: "March 1", unread: true },
        { id: "n2", title: "Payment received", body: "", date: "February 27", unread: false },
        { id: "n3", title: "New locations", body: "Two more cities.", date: "February 20", unread: false }
    ]
    property var articles: [
        { id: "a1", title: "Faster connects", excerpt: "What changed in the app.", date: "March 3" },
        { id: "a2", title: "Holiday hours", excerpt: "", date: "February 28" }
    ]

    function openNoticeLater(id) {
        calls = calls.concat(["notice:" + id]);
        notices = notices.map(function(n) {
            return n.id === id ? Object.assign({}, n, { unread: false }) : n;
        });
    }
    function openArticle(id, context) { calls = calls.concat(["article:" + id]); }
    function loadMore() {
        calls = calls.concat(["more"]);
        loadingMore = true;
    }
}
