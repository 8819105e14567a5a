#pragma once
// Article covers for the news sheets' Qt Quick Tests, as "image://covers/<id>":
// "stalled" never arrives (a host that does not answer), "broken" fails, and
// any other id arrives at once as a small picture.

#include <QQuickAsyncImageProvider>

namespace qm::client::notifications::testing {

class CoverImageProvider final : public QQuickAsyncImageProvider {
 public:
  QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requestedSize) override;
};

}  // namespace qm::client::notifications::testing
