/*
 * Turns the state of a shared pairing controller into what the TV panel displays: status, code,
 * link, remaining time, texts and a QR image. The model keeps no copy of that state; its getters
 * compute from the controller on each call, and one changed signal, sent on controller changes and
 * once a second, makes the view read them again. The QR image goes through an image provider that
 * attachTo has to install before qrSource gives out an address. shown() starts the pairing and the
 * ticking, restart() asks for another code, and removed(), which the destructor also calls, ends
 * the model's part for good.
 */
#include "client/app/features/onboarding/presentation/tv_pairing_panel_model.hpp"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QUrl>

#include <qrencode.h>

#include <chrono>
#include <utility>

#include "client/app/core/platform/tv_mode_provider.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::onboarding {

namespace {

// The link travels percent-encoded in the image id so that its "?" and "/"
// stay part of the id.
class TvPairingQrImageProvider final : public QQuickImageProvider {
 public:
  // Asks the engine for plain images, so requests go to requestImage and not to the texture or
  // pixmap variants.
  TvPairingQrImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override {
    // An "L/" prefix selects the low correction level. A panel link can't be mistaken for it,
    // because its own slashes are percent-encoded in the id.
    const bool low = id.startsWith(QLatin1String("L/"));
    const QString link = QUrl::fromPercentEncoding((low ? id.mid(2) : id).toUtf8());
    // The result is a square that fits the requested size, with unset dimensions ignored. A width
    // of 300 alone gives 300, a height of 100 alone gives 100, and a height of 400 alone stays at
    // 152. The clamp then raises very small requests to 32 and caps large ones at 2048, which
    // bounds the memory for one image.
    int side = 152;
    if (requestedSize.width() > 0) side = requestedSize.width();
    if (requestedSize.height() > 0) side = std::min(side, requestedSize.height());
    side = std::clamp(side, 32, 2048);
    QImage image = renderTvPairingQr(link, side, low);
    if (size) *size = image.size();
    return image;
  }
};

}  // namespace

// Returns a null image for an empty text, a side of zero or less, or a text too long for the
// chosen level, so callers should check isNull().
QImage renderTvPairingQr(const QString& text, int side, bool lowCorrection) {
  if (text.isEmpty() || side <= 0) return QImage();
  const QByteArray bytes = text.toUtf8();
  // Version 0 asks for the smallest version that holds the text.
  QRcode* code = QRcode_encodeString(bytes.constData(), 0,
                                     lowCorrection ? QR_ECLEVEL_L : QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) return QImage();
  // The code is square, so its width is also its number of rows. From here on there is no early
  // return, which is why a single QRcode_free at the end is enough.
  const int modules = code->width;
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing, true);
  // The white field carries the code's quiet zone, so it scans on a dark theme too.
  QPainterPath field;
  const double radius = side * 0.08;
  field.addRoundedRect(QRectF(0, 0, side, side), radius, radius);
  painter.fillPath(field, Qt::white);
  const double margin = side * 0.08;
  // Usually a fraction: with a side of 152 the margin is 12.16, and a code of 33 modules gets
  // cells of about 3.87 pixels. The cells are therefore placed by multiplying, so rounding errors
  // don't add up across a row.
  const double cell = (side - 2 * margin) / modules;
  // Smoothing is wanted for the rounded corners only. On fractional cell edges it would leave grey
  // seams between neighbouring modules.
  painter.setRenderHint(QPainter::Antialiasing, false);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // Only the lowest bit of each byte says whether the module is dark; the other bits describe
      // its role in the code.
      if (code->data[y * modules + x] & 1) {
        // The extra half pixel makes neighbouring dark cells overlap, so no white line appears
        // between them.
        painter.fillRect(QRectF(margin + x * cell, margin + y * cell, cell + 0.5, cell + 0.5),
                         lowCorrection ? QColor(Qt::black) : QColor(0x11, 0x13, 0x18));
      }
    }
  }
  painter.end();
  QRcode_free(code);
  return image;
}

// Can be called for each panel on the same engine, since it adds the provider just once. The
// engine takes ownership of the object, so it isn't deleted here.
void installTvPairingQrImageProvider(QQmlEngine& engine) {
  const QString id = QString::fromLatin1(kTvPairingQrProviderId);
  if (!engine.imageProvider(id)) engine.addImageProvider(id, new TvPairingQrImageProvider);
}

TvPairingPanelModel::TvPairingPanelModel(std::shared_ptr<TvPairingController> controller,
                                         QString webBaseUrl, bool russian, QObject* parent)
    : QObject(parent),
      controller_(std::move(controller)),
      webBaseUrl_(std::move(webBaseUrl)),
      russian_(russian) {
  connect(controller_.get(), &TvPairingController::stateChanged, this,
          &TvPairingPanelModel::changed);
}

// Covers a panel that goes away without calling removed(); if it did call it, this does nothing.
TvPairingPanelModel::~TvPairingPanelModel() {
  removed();
}

QString TvPairingPanelModel::text(const char* english, const char* russian) const {
  return QString::fromUtf8(russian_ ? russian : english);
}

QString TvPairingPanelModel::status() const {
  return tvPairingStatusName(controller_->state().status);
}

QString TvPairingPanelModel::userCode() const {
  return controller_->state().userCode.value_or(QString());
}

QString TvPairingPanelModel::pairingLink() const {
  const auto& verification = controller_->state().verificationUriComplete;
  if (!verification) return QString();
  return tvPairingLink(webBaseUrl_, *verification);
}

// Empty until a link exists and attachTo has run, so the view doesn't ask the engine for an image
// from a provider it doesn't have yet.
QString TvPairingPanelModel::qrSource() const {
  const QString link = pairingLink();
  if (!qrReady_ || link.isEmpty()) return QString();
  return QStringLiteral("image://") + QString::fromLatin1(kTvPairingQrProviderId) +
         QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(link));
}

// Computed from the current UTC time on each call, which is why the view needs the one-second
// signal. A code valid for 125 seconds reads 2:05 at first and 2:00 five seconds later.
QString TvPairingPanelModel::remainingText() const {
  const auto& expiresAt = controller_->state().expiresAt;
  if (!expiresAt) return QString();
  const UtcInstant now = controller_->clock().nowUtc();
  std::int64_t micros = 0;
  // An extreme expiry time could overflow the 64-bit subtraction, which is undefined for signed
  // numbers; that case counts as no time left.
  if (__builtin_sub_overflow(expiresAt->time_since_epoch().count(), now.time_since_epoch().count(),
                             &micros)) {
    micros = 0;
  }
  const QString time = formatTvPairingRemaining(std::chrono::microseconds{micros});
  return (russian_ ? QStringLiteral("Код действует ещё ") : QStringLiteral("Code valid for ")) +
         time;
}

QString TvPairingPanelModel::failureText() const {
  return tvPairingFailureText(controller_->state().errorCode, russian_);
}

QVariantMap TvPairingPanelModel::texts() const {
  // Keeps only the host name, without scheme, port or path, so that the address stays short enough
  // to type by hand.
  const QString host = QUrl(webBaseUrl_.trimmed()).host() + QStringLiteral("/tv");
  return {
      {QStringLiteral("gettingCode"), text("Getting a code…", "Готовим код…")},
      {QStringLiteral("signingIn"), text("Signing in…", "Входим…")},
      {QStringLiteral("expired"), text("The code has expired.", "Код истёк.")},
      {QStringLiteral("newCode"), text("Get a new code", "Получить новый код")},
      {QStringLiteral("title"), text("Sign in from your phone", "Войдите с телефона")},
      {QStringLiteral("instructions"),
       russian_ ? QStringLiteral("Наведите камеру на QR-код или откройте ") + host +
                      QStringLiteral(" и введите код:")
                : QStringLiteral("Scan the QR code or open ") + host +
                      QStringLiteral(" and enter the code:")},
  };
}

// Does nothing for a null panel or for an object that no QML engine created. The ready flag is set
// after the provider is installed and before the signal, because the signal makes the view read
// qrSource again.
void TvPairingPanelModel::attachTo(QObject* panel) {
  QQmlEngine* engine = panel ? qmlEngine(panel) : nullptr;
  if (!engine) return;
  installTvPairingQrImageProvider(*engine);
  qrReady_ = true;
  emit changed();
}

void TvPairingPanelModel::shown() {
  // Ticking ends only in removed(), so a model starts at most once; repeated calls don't add a
  // second timer or a second pairing.
  if (removed_ || ticking_) return;
  ticking_ = true;
  // The remaining time changes without any change in the controller's state, so the view needs
  // this signal to redraw it.
  redraw_ = controller_->clock().periodic(std::chrono::seconds{1}, [this] { emit changed(); });
  detach(controller_->start());
}

// Leaves the timer alone, because the one started by shown() is still running.
void TvPairingPanelModel::restart() {
  if (removed_) return;
  detach(controller_->start());
}

void TvPairingPanelModel::removed() {
  if (removed_) return;
  // Set first and never reset, so later calls to shown() or restart() have no effect and the
  // cancel is queued only once.
  removed_ = true;
  ticking_ = false;
  redraw_.cancel();
  // In a task of its own, after the panel is gone; a running sign-in stays.
  std::weak_ptr<TvPairingController> weak = controller_;
  // The task holds neither the model nor a strong reference to the controller. The model may be
  // destroyed before it runs, and a controller that nobody else keeps is not held alive just to be
  // cancelled.
  controller_->clock().post([weak] {
    if (auto controller = weak.lock()) controller->cancel();
  });
}

// Gives null outside TV mode, before the controller is read from the container, so callers must
// check the result. The language is looked up once here and stays fixed for the life of the model.
std::unique_ptr<TvPairingPanelModel> makeTvPairingPanelModel(ProviderContainer& container,
                                                             QString webBaseUrl, QObject* parent) {
  if (!container.read(platform::tvModeProvider)) return nullptr;
  const bool russian =
      l10n::lookupAppLocalizations(container.read(l10n::appLocaleProvider)).isRussian();
  return std::make_unique<TvPairingPanelModel>(container.read(tvPairingControllerProvider),
                                               std::move(webBaseUrl), russian, parent);
}

}  // namespace qm::client::onboarding
