#pragma once
// What TvPairingPanel.qml shows of the TV pairing controller: the status, the
// user code, the QR code's image address, the remaining time (redrawn every
// second), the failure text and the other texts in the current language.
//
// The panel reports shown() after its first frame (which starts a pairing)
// and removed() when it goes away: the redraw timer stops, and cancel runs
// in a separate task right after, which leaves a running sign-in alone.

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>

#include "client/app/features/onboarding/application/tv_pairing_controller.hpp"
#include "client/core/scheduler.hpp"

class QImage;
class QQmlEngine;

namespace qm::client::onboarding {

// The image provider's id, used as image://tvpairingqr/<percent-encoded link>;
// image://tvpairingqr/L/<percent-encoded text> draws the text at the lowest
// error-correction level in pure black, for long texts such as device
// configurations.
inline constexpr char kTvPairingQrProviderId[] = "tvpairingqr";

// Registers the QR image provider on the engine once.
void installTvPairingQrImageProvider(QQmlEngine& engine);

// The QR code of `text` drawn as dark modules on a white rounded field,
// `side` pixels square; a null image when the text cannot be encoded.
QImage renderTvPairingQr(const QString& text, int side, bool lowCorrection = false);

class TvPairingPanelModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(QString userCode READ userCode NOTIFY changed)
  Q_PROPERTY(QString pairingLink READ pairingLink NOTIFY changed)
  Q_PROPERTY(QString qrSource READ qrSource NOTIFY changed)
  Q_PROPERTY(QString remainingText READ remainingText NOTIFY changed)
  Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
  Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)

 public:
  TvPairingPanelModel(std::shared_ptr<TvPairingController> controller, QString webBaseUrl,
                      bool russian, QObject* parent = nullptr);
  ~TvPairingPanelModel() override;

  QString status() const;
  QString userCode() const;
  QString pairingLink() const;
  QString qrSource() const;
  // "Code valid for " and m:ss.
  QString remainingText() const;
  QString failureText() const;
  QVariantMap texts() const;
  bool isTicking() const { return ticking_; }

  // The panel's first frame was drawn: start a pairing and the redraws.
  Q_INVOKABLE void shown();
  // "Get a new code".
  Q_INVOKABLE void restart();
  // The panel went away.
  Q_INVOKABLE void removed();
  // Registers the QR provider on the panel's engine (the panel calls it).
  Q_INVOKABLE void attachTo(QObject* panel);

 signals:
  void changed();

 private:
  QString text(const char* english, const char* russian) const;

  std::shared_ptr<TvPairingController> controller_;
  QString webBaseUrl_;
  bool russian_;
  bool qrReady_ = false;
  bool ticking_ = false;
  bool removed_ = false;
  TimerHandle redraw_;
};

// A panel model over the container's controller and language for the web
// base address; none outside TV mode (tvModeProvider), where no panel is shown.
std::unique_ptr<TvPairingPanelModel> makeTvPairingPanelModel(ProviderContainer& container,
                                                             QString webBaseUrl,
                                                             QObject* parent = nullptr);

}  // namespace qm::client::onboarding
