#pragma once
// What the account page needs of the news feature: the sheet it opens from
// its news entry, and the unread count it shows beside that entry
// (inboxUnreadCountProvider: the inbox's count while it is loaded, else 0;
// reading it starts the inbox's first load).

#include <QCoro/QCoroTask>

#include "client/app/features/notifications/application/news_feeds.hpp"
#include "client/core/provider.hpp"

class QQuickItem;

namespace qm::client::notifications {

// Shows the news sheet through the process's modal presenter over the
// window of `context`; completes when the sheet closes. Opening it creates
// the feeds if nothing read them yet.
QCoro::Task<void> showNewsSheet(ProviderContainer& container, QQuickItem* context);

}  // namespace qm::client::notifications
