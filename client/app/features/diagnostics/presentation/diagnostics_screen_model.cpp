/*
 * Feeds the diagnostics screen: it turns the view model's state into one map of ready texts and
 * flags, and turns the person's actions into calls on that view model. State flows one way, from
 * the subscription through rebuild() to viewChanged, and the actions return nothing themselves.
 * The draft of the support request lives here until collect() checks it and hands it over. Work
 * that may finish after the screen is gone holds a QPointer or the shared alive flag instead of
 * the bare object.
 */
#include "client/app/features/diagnostics/presentation/diagnostics_screen_model.hpp"

#include <QDateTime>
#include <QPointer>
#include <QRegularExpression>
#include <QTimeZone>
#include <QUrl>

#include <algorithm>

#include "client/app/core/platform/clipboard.hpp"
#include "client/app/core/platform/first_party_links.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/core/tunnel/service_repair.hpp"
#include "client/app/core/tunnel/traffic_block_localization.hpp"
#include "client/app/core/tunnel/traffic_block_status.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/diagnostics/application/diagnostics_view_model.hpp"
#include "client/app/features/diagnostics/presentation/diagnostics_screen_texts.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/product_truth/domain/client_status_taxonomy.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::diagnostics {

namespace {

using screen_text::draftErrorText;
using screen_text::networkRows;
using screen_text::networkSummary;
using screen_text::optionalMessage;
using screen_text::pick;

// The draft stores attachments as wire names; this table is what toggleAttachment() checks them
// against and what collect() uses to turn them back into kinds.
const SupportAttachmentKind kAttachmentKinds[] = {
    SupportAttachmentKind::screenshot, SupportAttachmentKind::screenRecording,
    SupportAttachmentKind::paymentReceipt, SupportAttachmentKind::orderConfirmation};
// issueType_ is an index into this table and issueTypeLabels() lists its texts in the same order,
// so a change in one needs the same change in the other.
const SupportIssueType kIssueTypes[] = {
    SupportIssueType::connection,  SupportIssueType::subscription, SupportIssueType::permissions,
    SupportIssueType::diagnostics, SupportIssueType::payment,      SupportIssueType::other};
// contactMethod_ indexes this table, with -1 for no contact. contactMethodLabels() has one more
// entry at its front, so a label's position is the method's index plus one: Telegram is label 2
// and method 1.
const SupportContactMethod kContactMethods[] = {
    SupportContactMethod::email, SupportContactMethod::telegram, SupportContactMethod::phone,
    SupportContactMethod::other};

// The checked handle the page keeps on its container.
const Provider<Ref> diagnosticsScreenContainerRefProvider{"diagnosticsScreenContainerRefProvider",
                                                          [](Ref ref) { return ref; }};

}  // namespace

DiagnosticsScreenModel::DiagnosticsScreenModel(ProviderContainer& container, QString supportUrl,
                                               QString statusUrl, QObject* parent)
    : QObject(parent),
      containerRef_(container.read(diagnosticsScreenContainerRefProvider)),
      supportUrl_(std::move(supportUrl)),
      statusUrl_(std::move(statusUrl)) {
  // The language is read before the subscriptions are set up, because rebuild() picks its texts by
  // it.
  russian_ = container.read(l10n::appLocaleProvider) == u"ru";
  // The callbacks hold a QPointer, which turns null once the object is destroyed, so a late call
  // returns instead of touching freed memory.
  QPointer<DiagnosticsScreenModel> self = this;
  stateSubscription_ = container.listen(
      diagnosticsViewStateProvider,
      [self](const AsyncValue<DiagnosticsViewState>*,
             const AsyncValue<DiagnosticsViewState>& next) {
        if (!self) return;
        // A value is tested first, so it wins even if an error comes with it. An error drops the
        // old state and empties the view. Loading keeps a state that is already there: after data
        // the status stays "data" during a reload, but after an error it goes back to "loading".
        if (next.hasValue()) {
          self->state_ = *next.valueOrNull();
          self->status_ = QStringLiteral("data");
        } else if (next.hasError()) {
          self->state_.reset();
          self->status_ = QStringLiteral("error");
        } else if (!self->state_) {
          self->status_ = QStringLiteral("loading");
        }
        self->rebuild();
      },
      true);
  try {
    // The callback ignores the published value, since rebuild() reads the requirement from the
    // provider itself.
    updateSubscription_ =
        container.listen(settings::updateRequirementStateProvider,
                         [self](const AsyncValue<settings::UpdateRequirementState>*,
                                const AsyncValue<settings::UpdateRequirementState>&) {
                           if (self) self->rebuild();
                         });
  } catch (...) {
    // Without an update requirement the Update tile reads "Checking".
  }
  try {
    const auto lifecycle = container.read(settings::appLifecycleProvider);
    if (lifecycle) {
      lifecycleRegistration_ = lifecycle->observe([self](platform::AppLifecycleState state) {
        // The person may have changed system settings while the app was in the background, so the
        // system status is fetched again on return.
        if (self && state == platform::AppLifecycleState::resumed) self->refreshSystemStatus();
      });
    }
  } catch (...) {
    // No lifecycle: no refresh on resume.
  }
}

// The flag is lowered first, for work that holds a copy of it, such as openServicesConsole(). A
// QPointer alone would not do during destruction: it is cleared in the QObject base destructor,
// after this class's members are gone. The subscriptions are closed here while those members still
// exist.
DiagnosticsScreenModel::~DiagnosticsScreenModel() {
  *alive_ = false;
  stateSubscription_.close();
  updateSubscription_.close();
}

QString DiagnosticsScreenModel::txt(const char* english, const char* russianText) const {
  return pick(russian_, english, russianText);
}

// A view model that cannot be read is logged by the type of its error and returned as null. The
// actions below test for that and then do nothing, so a button press does not throw.
std::shared_ptr<DiagnosticsActions> DiagnosticsScreenModel::actions() const {
  try {
    return container().read(diagnosticsViewModelProvider);
  } catch (...) {
    debugPrintThrottled(QStringLiteral("[DIAGNOSTICS] View model unavailable: ") +
                        errorTypeName(std::current_exception()));
    return nullptr;
  }
}

namespace {

// The collected report and its sending: what was collected, whether it may
// be sent, and every error of the report's export, upload and deletion.
void addReportView(QVariantMap& v, const DiagnosticsViewState& s, bool russian) {
  const bool hasReport = s.exportedJson.has_value();
  const bool hasPacket = s.exportedSupportPacketJson.has_value();
  v[QStringLiteral("hasReport")] = hasReport;
  // Absent texts are written as empty strings next to their has-flags, so the page finds these
  // keys in the map whenever there is a state.
  v[QStringLiteral("reportJson")] = s.exportedJson.value_or(QString());
  v[QStringLiteral("hasFile")] = s.exportedFile.has_value();
  v[QStringLiteral("filePath")] = s.exportedFile ? s.exportedFile->path : QString();
  v[QStringLiteral("hasPacket")] = hasPacket;
  v[QStringLiteral("packetJson")] = s.exportedSupportPacketJson.value_or(QString());
  v[QStringLiteral("isExporting")] = s.isExporting;
  v[QStringLiteral("collectLabel")] = s.isExporting
                                          ? pick(russian, "Collecting report…", "Собираем отчёт…")
                                          : pick(russian, "Collect report", "Собрать отчёт");
  v[QStringLiteral("collectedLine")] = s.exportedFile
                                           ? pick(russian, "File ready: quellmark-diagnostics.zip",
                                                  "Файл готов: quellmark-diagnostics.zip")
                                           : pick(russian, "Report collected", "Отчёт собран");
  // Sending is offered for a packet that has no receipt yet, or whose uploaded copy was deleted.
  // After an upload the button disappears; after the deletion it returns, labelled "Send again".
  v[QStringLiteral("showSend")] = hasPacket && (!s.uploadReceipt || s.uploadDeleted);
  v[QStringLiteral("isUploading")] = s.isUploading;
  v[QStringLiteral("sendLabel")] =
      s.isUploading     ? pick(russian, "Sending report…", "Отправляем отчёт…")
      : s.uploadDeleted ? pick(russian, "Send again", "Отправить повторно")
                        : pick(russian, "Send to support", "Отправить в поддержку");
  v[QStringLiteral("exportError")] = optionalMessage(s.exportError, russian);
  v[QStringLiteral("uploadError")] = optionalMessage(s.uploadError, russian);
  v[QStringLiteral("deleteError")] = optionalMessage(s.deleteUploadError, russian);
}

// The ticket the sent report became: its state, its receipt's texts and
// the deletion from the server.
void addTicketView(QVariantMap& v, const DiagnosticsViewState& s, bool russian) {
  // Ticket continuity: "deleted", "waiting" or "receipt".
  QString ticket = QStringLiteral("waiting");
  // Deletion is tested before the receipt because both may be set at once; the ticket then reads
  // "deleted" although the receipt's texts below are still filled in.
  if (s.uploadDeleted) {
    ticket = QStringLiteral("deleted");
  } else if (s.uploadReceipt) {
    ticket = QStringLiteral("receipt");
  }
  v[QStringLiteral("ticket")] = ticket;
  // Without a receipt these keys are left out of the map, so the page should go by "ticket" before
  // it reads them.
  if (s.uploadReceipt) {
    const auto& r = *s.uploadReceipt;
    v[QStringLiteral("receiptTitle")] =
        (russian ? QStringLiteral("Обращение создано: ") : QStringLiteral("Request created: ")) +
        r.ticketId;
    QString kept = russian ? QStringLiteral("Срок хранения: %1 дн.").arg(r.retentionDays)
                           : QStringLiteral("Kept for %1 days").arg(r.retentionDays);
    // The two languages join the tag differently because the Russian text already ends in a full
    // stop. With 30 days and the tag A1 the English line reads "Kept for 30 days. Support
    // reference: A1".
    if (r.supportTag && !r.supportTag->isEmpty()) {
      kept += russian ? QStringLiteral(" Номер для поддержки: ") + *r.supportTag
                      : QStringLiteral(". Support reference: ") + *r.supportTag;
    }
    v[QStringLiteral("receiptKept")] = kept;
    v[QStringLiteral("deleteSupported")] = r.deleteSupported;
  }
  v[QStringLiteral("isDeleting")] = s.isDeletingUpload;
  v[QStringLiteral("deleteLabel")] =
      s.isDeletingUpload ? pick(russian, "Deleting report…", "Удаляем отчёт…")
                         : pick(russian, "Delete report from server", "Удалить отчёт с сервера");
}

// The local connection repair: whether it may run now and what it said.
void addRepairView(QVariantMap& v, const DiagnosticsViewState& s, bool russian) {
  // The answer rests on the tunnel phase in this state, so it changes only when a new state
  // arrives and the view is rebuilt.
  const bool blocked = isLocalConnectionRepairBlocked(s.tunnelSnapshot.phase());
  v[QStringLiteral("repairBlocked")] = blocked;
  v[QStringLiteral("isRepairing")] = s.isRepairingLocalState;
  v[QStringLiteral("repairMessage")] = optionalMessage(s.localRepairMessage, russian);
  v[QStringLiteral("repairDetail")] = s.localRepairDetail.value_or(QString());
  v[QStringLiteral("repairError")] = optionalMessage(s.localRepairError, russian);
}

// The network check's rows and summary, and the stable mode it offers when
// the network restricts foreign traffic: "none", "offer" or "applied".
void addNetworkCheckView(QVariantMap& v, const DiagnosticsViewState& s, bool russian) {
  v[QStringLiteral("hasNetworkCheck")] = s.networkCheck.has_value();
  v[QStringLiteral("isCheckingNetwork")] = s.isCheckingNetwork;
  QString stable = QStringLiteral("none");
  if (s.networkCheck) {
    const auto& report = *s.networkCheck;
    v[QStringLiteral("networkRows")] = networkRows(report, russian);
    v[QStringLiteral("networkSummary")] = networkSummary(report, russian);
    v[QStringLiteral("networkAllOk")] = report.allOk();
    // Either finding is enough for the offer, and the SNI check may be missing from the report. If
    // that check alone is restricted and the preference is already stable, the result is
    // "applied"; with another preference it is "offer".
    const bool offer =
        report.foreignThrottle.outcome == network::NetworkCheckOutcome::restricted ||
        (report.sniFilter && report.sniFilter->outcome == network::NetworkCheckOutcome::restricted);
    if (offer) {
      stable = s.protocolPreference == vpn::VpnProtocolPreference::stable
                   ? QStringLiteral("applied")
                   : QStringLiteral("offer");
    }
  }
  v[QStringLiteral("stableMode")] = stable;
}

}  // namespace

// The map is built afresh each time, so no key of an earlier state survives. Without a state it
// stays empty, and viewChanged is still emitted because the status may have changed.
void DiagnosticsScreenModel::rebuild() {
  QVariantMap v;
  if (state_) {
    const auto& s = *state_;
    addReportView(v, s, russian_);
    addTicketView(v, s, russian_);
    addRepairView(v, s, russian_);
    addNetworkCheckView(v, s, russian_);

    // The system state grid, with the update requirement as last published.
    const settings::UpdateRequirementState* update = nullptr;
    // The requirement is copied out here because the value read below ends with its try block,
    // while the pointer into it is used later for the tiles. The pointer stays null when nothing
    // is known.
    std::optional<settings::UpdateRequirementState> updateValue;
    try {
      const auto value = container().read(settings::updateRequirementStateProvider);
      if (value.hasValue()) {
        updateValue = *value.valueOrNull();
        update = &*updateValue;
      }
    } catch (...) {
      // A failed update requirement reads as not known yet.
    }
    v[QStringLiteral("tiles")] = systemStateTiles(s, update, russian_);
    v[QStringLiteral("capabilityLine")] = tunnel::localizedDiagnosticsCapabilityLine(
        l10n::lookupAppLocalizations(russian_ ? QStringLiteral("ru") : QStringLiteral("en")));
  }
  view_ = v;
  emit viewChanged();
}

// The order must stay that of kIssueTypes, since the chosen position comes back through
// setIssueType().
QStringList DiagnosticsScreenModel::issueTypeLabels() const {
  return {txt("Connection", "Подключение"),
          txt("Subscription and access", "Подписка и доступ"),
          txt("System permissions", "Системные разрешения"),
          txt("Diagnostics", "Диагностика"),
          txt("Payment", "Оплата"),
          txt("Other", "Другое")};
}

QStringList DiagnosticsScreenModel::contactMethodLabels() const {
  return {txt("Do not provide one", "Не указывать"), QStringLiteral("Email"),
          QStringLiteral("Telegram"), txt("Phone", "Телефон"), txt("Other", "Другое")};
}

QString DiagnosticsScreenModel::contactFieldLabel() const {
  // The numbers are positions in kContactMethods, and contactFieldHint() uses the same ones. The
  // default covers -1, where no contact is wanted and the field has no label.
  switch (contactMethod_) {
    case 0:
      return txt("Reply email", "Email для ответа");
    case 1:
      return txt("Reply Telegram", "Telegram для ответа");
    case 2:
      return txt("Reply phone", "Телефон для ответа");
    case 3:
      return txt("Reply channel", "Канал для ответа");
    default:
      return {};
  }
}

QString DiagnosticsScreenModel::contactFieldHint() const {
  switch (contactMethod_) {
    case 0:
      return QStringLiteral("name@example.com");
    case 1:
      return QStringLiteral("@username");
    case 2:
      return QStringLiteral("+1234567890");
    case 3:
      return txt("Signal, Matrix or other", "Signal, Matrix или другой");
    default:
      return {};
  }
}

QVariantList DiagnosticsScreenModel::attachmentRows() const {
  // Each pair of texts holds English first and Russian second, in the order txt() takes them. The
  // wire name put into "kind" is what toggleAttachment() expects back.
  struct Row {
    SupportAttachmentKind kind;
    const char* title[2];
    const char* line[2];
  };
  static const Row rows[] = {
      {SupportAttachmentKind::screenshot,
       {"Screenshot", "Скриншот"},
       {"Screen, error or system window", "Экран, ошибка или системное окно"}},
      {SupportAttachmentKind::screenRecording,
       {"Screen recording", "Запись экрана"},
       {"Short clip of the problem", "Короткая запись проблемы"}},
      {SupportAttachmentKind::paymentReceipt,
       {"Payment receipt", "Квитанция об оплате"},
       {"Payment confirmation. Hide the full card number and CVV.",
        "Подтверждение оплаты. Скройте полный номер карты и CVV."}},
      {SupportAttachmentKind::orderConfirmation,
       {"Order confirmation", "Подтверждение заказа"},
       {"Order number or confirmation screen, no links",
        "Номер заказа или экран подтверждения, без ссылок"}},
  };
  QVariantList list;
  for (const auto& row : rows) {
    list << QVariantMap{{QStringLiteral("kind"), wireName(row.kind)},
                        {QStringLiteral("title"), txt(row.title[0], row.title[1])},
                        {QStringLiteral("line"), txt(row.line[0], row.line[1])}};
  }
  return list;
}

void DiagnosticsScreenModel::clearDraftError() {
  // Returning early avoids a draftChanged signal when there is nothing to clear.
  if (draftError_.isEmpty()) return;
  draftError_.clear();
  emit draftChanged();
}

void DiagnosticsScreenModel::setIssueType(int index) {
  // This bound is what lets collect() index kIssueTypes without a check of its own.
  if (index < 0 || index >= static_cast<int>(std::size(kIssueTypes))) return;
  issueType_ = index;
  draftError_.clear();
  emit draftChanged();
}

void DiagnosticsScreenModel::setContactMethod(int index) {
  // -1 is allowed and means no contact. It also wipes the typed text, while a switch between two
  // methods keeps it, so an address typed under Email is still there under Telegram.
  if (index < -1 || index >= static_cast<int>(std::size(kContactMethods))) return;
  contactMethod_ = index;
  if (index == -1) contactText_.clear();
  draftError_.clear();
  emit draftChanged();
}

void DiagnosticsScreenModel::setContactText(const QString& text) {
  // Stopping on equal text breaks the circle in which a bound field writes back the value that
  // draftChanged has just given it.
  if (text == contactText_) return;
  contactText_ = text;
  if (!draftError_.isEmpty()) draftError_.clear();
  emit draftChanged();
}

void DiagnosticsScreenModel::setMessageText(const QString& text) {
  if (text == messageText_) return;
  messageText_ = text;
  // An error belongs to the draft as it was last checked, so an edit removes it; the next
  // collect() checks again.
  if (!draftError_.isEmpty()) draftError_.clear();
  emit draftChanged();
}

void DiagnosticsScreenModel::toggleAttachment(const QString& kind) {
  bool known = false;
  // Names outside the table are refused here, because collect() would match them to no kind and
  // lose them silently.
  for (const auto k : kAttachmentKinds) known = known || wireName(k) == kind;
  if (!known) return;
  if (attachments_.contains(kind)) {
    attachments_.removeAll(kind);
  } else {
    attachments_ << kind;
  }
  draftError_.clear();
  emit draftChanged();
}

// Checks the draft and starts the report. Inputs are built first and the view model is called
// last, so a draft refused by a validation exception starts nothing and shows its reason instead.
// While an export runs, another press is ignored.
void DiagnosticsScreenModel::collect() {
  if (state_ && state_->isExporting) return;
  try {
    std::optional<SupportContactInput> contact;
    const QString contactValue = contactText_.trimmed();
    // A chosen method with a blank field counts as no contact, not as an error. The index is
    // tested here too, since -1 must not reach the table.
    if (contactMethod_ >= 0 && !contactValue.isEmpty()) {
      switch (kContactMethods[contactMethod_]) {
        case SupportContactMethod::email:
          contact = SupportContactInput::email(contactValue);
          break;
        case SupportContactMethod::telegram:
          contact = SupportContactInput::telegram(contactValue);
          break;
        case SupportContactMethod::phone:
          contact = SupportContactInput::phone(contactValue);
          break;
        case SupportContactMethod::other:
          contact = SupportContactInput::other(contactValue);
          break;
      }
    }
    // Each run of line breaks and tabs becomes one space, so the description is a single line: "No
    // sites\r\n\topen" turns into "No sites open". The expression is static so that it is compiled
    // once.
    static const QRegularExpression breaks(QStringLiteral("[\\r\\n\\t]+"));
    QString description = messageText_;
    description.replace(breaks, QStringLiteral(" "));
    description = description.trimmed();
    std::optional<SupportMessageInput> message;
    // Text that is blank after trimming leaves the message unset, so a request can be collected
    // without a description.
    if (!description.isEmpty()) message.emplace(description);
    product_truth::ClientStatusTuple tuple;
    // Only the diagnostics condition is set; the other parts of the tuple keep their defaults, so
    // the presentation sent along does not describe the present tunnel state.
    tuple.diagnostics = product_truth::ClientDiagnosticsCondition::needed;
    QList<SupportManualAttachment> attachments;
    for (const QString& kind : attachments_) {
      for (const auto k : kAttachmentKinds) {
        if (wireName(k) == kind) attachments << SupportManualAttachment{k};
      }
    }
    SupportPacketIntake intake(kIssueTypes[issueType_], std::move(message), std::move(contact),
                               product_truth::resolveClientStatusPresentation(tuple), attachments);
    // The task is started and not awaited. Its progress and errors come back as new states through
    // the subscription made in the constructor. The same holds for the actions that follow.
    if (auto vm = actions()) detach(vm->assembleBundle(std::move(intake)));
  } catch (const SupportPacketValidationException& e) {
    draftError_ = draftErrorText(e.code(), russian_);
    emit draftChanged();
  }
}

void DiagnosticsScreenModel::upload() {
  if (auto vm = actions()) detach(vm->uploadBundle());
}

void DiagnosticsScreenModel::deleteUpload() {
  if (auto vm = actions()) detach(vm->deleteUploadedBundle());
}

void DiagnosticsScreenModel::runNetworkCheck() {
  if (auto vm = actions()) detach(vm->runNetworkCheck());
}

void DiagnosticsScreenModel::applyStableMode() {
  if (auto vm = actions()) detach(vm->applyRecommendedStableMode());
}

void DiagnosticsScreenModel::repair() {
  if (auto vm = actions()) detach(vm->repairLocalConnectionState());
}

void DiagnosticsScreenModel::refreshSystemStatus() {
  // The counter goes up before the view model is asked for, so the page hears of a refresh even if
  // no view model is available.
  ++refreshCount_;
  emit refreshCountChanged();
  if (auto vm = actions()) detach(vm->refreshSystemStatus());
}

void DiagnosticsScreenModel::firstFrameShown() {
  refreshSystemStatus();
}

namespace {

// A free coroutine with its arguments taken by value: they live in the coroutine's frame, so it
// may outlast both openServices() and the model. A member coroutine would keep a bare this across
// the wait.
QCoro::Task<void> openServicesConsole(std::shared_ptr<vpn::ProcessRunner> runner,
                                      std::shared_ptr<bool> alive,
                                      std::function<void()> onRefused) {
  bool opened = false;
  try {
    const vpn::WindowsServiceSettingsBridge bridge(std::move(runner));
    opened = co_await bridge.openServices();
  } catch (...) {
    opened = false;
  }
  // The flag is read after the wait, because the screen may have been closed meanwhile. An
  // exception and a plain refusal arrive here alike as false.
  if (!opened && *alive && onRefused) onRefused();
}

}  // namespace

void DiagnosticsScreenModel::openServices() {
  std::shared_ptr<vpn::ProcessRunner> runner;
  try {
    runner = container().read(vpn::processRunnerProvider);
  } catch (...) {
    runner = nullptr;
  }
  // The handler tests its own QPointer besides the alive flag, so it can be called without relying
  // on the caller's check.
  QPointer<DiagnosticsScreenModel> self = this;
  auto refused = [self] {
    if (self) {
      self->notice(self->txt("Couldn’t open Windows Services", "Не удалось открыть службы Windows"),
                   2000);
    }
  };
  detach(openServicesConsole(std::move(runner), alive_, std::move(refused)));
}

void DiagnosticsScreenModel::notice(const QString& text, int milliseconds) {
  try {
    container()
        .read(platform::transientMessengerProvider)
        ->show(text, std::chrono::milliseconds(milliseconds));
  } catch (...) {
    // A window without a place for notices shows none.
  }
}

void DiagnosticsScreenModel::openLink(const QString& url) {
  platform::FirstPartyLinkPorts ports;
  // The launcher is read first: if only the clipboard fails, the launcher is kept, but if the
  // launcher fails, the clipboard is not read and both stay unset.
  try {
    ports.launcher = container().read(platform::urlLauncherProvider);
    ports.clipboard = container().read(platform::clipboardProvider);
  } catch (...) {
    // Without the platform's ports nothing opens and nothing is copied.
  }
  // These callbacks capture copies of the flag and the language, not the model, so they can still
  // be answered after it is destroyed.
  const auto alive = alive_;
  ports.attached = [alive] { return *alive; };
  const bool russian = russian_;
  ports.russian = [russian] { return russian; };
  QPointer<DiagnosticsScreenModel> self = this;
  ports.showTransientMessage = [self](const QString& text, std::chrono::milliseconds duration) {
    if (self) self->notice(text, static_cast<int>(duration.count()));
  };
  ports.logTag = QStringLiteral("[DIAGNOSTICS] ");
  ports.copyWhenRefused = true;
  platform::openFirstPartyRecoveryUrl(url, ports);
}

// A missing clipboard and an exception both give false. True means that setText() returned, not
// that the clipboard was read back and compared.
bool DiagnosticsScreenModel::copySucceeded(const QString& text) {
  try {
    auto clipboard = container().read(platform::clipboardProvider);
    if (!clipboard) return false;
    clipboard->setText(text);
    return true;
  } catch (...) {
    return false;
  }
}

void DiagnosticsScreenModel::copyText(const QString& text, const QString& done,
                                      const QString& refused) {
  notice(copySucceeded(text) ? done : refused, 2000);
}

void DiagnosticsScreenModel::copyReport() {
  // The text comes from the view, so what is copied is what the screen was given. If the view has
  // no such key, the text is empty.
  copyText(view_.value(QStringLiteral("reportJson")).toString(),
           txt("Report copied to the clipboard", "Отчёт скопирован в буфер обмена"),
           txt("The clipboard is unavailable. Copy the report manually.",
               "Буфер обмена недоступен. Скопируйте отчёт вручную."));
}

void DiagnosticsScreenModel::copyRequest() {
  copyText(view_.value(QStringLiteral("packetJson")).toString(),
           txt("Report copied to the clipboard", "Отчёт скопирован в буфер обмена"),
           txt("The clipboard is unavailable. Copy the report manually.",
               "Буфер обмена недоступен. Скопируйте отчёт вручную."));
}

void DiagnosticsScreenModel::copyFilePath() {
  copyText(view_.value(QStringLiteral("filePath")).toString(),
           txt("File path copied", "Путь к файлу скопирован"),
           txt("The clipboard is unavailable. Copy the path manually.",
               "Буфер обмена недоступен. Скопируйте путь вручную."));
}

void DiagnosticsScreenModel::contactSupport() {
  // The support packet is preferred, and the plain report stands in when no packet was made.
  const QString text = view_.value(QStringLiteral("hasPacket")).toBool()
                           ? view_.value(QStringLiteral("packetJson")).toString()
                           : view_.value(QStringLiteral("reportJson")).toString();
  // Copying comes before opening the chat, and a failure stops here: the person would otherwise
  // reach support with nothing to paste.
  if (!copySucceeded(text)) {
    notice(txt("The clipboard is unavailable. Copy the report manually.",
               "Буфер обмена недоступен. Скопируйте отчёт вручную."),
           2000);
    return;
  }
  platform::FirstPartyLinkPorts ports;
  try {
    ports.launcher = container().read(platform::urlLauncherProvider);
  } catch (...) {
    // Nothing opens without a launcher.
  }
  // Unlike openLink(), no clipboard is handed over in these ports. The report just copied is
  // waiting to be pasted, and a copied link would replace it.
  ports.logTag = QStringLiteral("[DIAGNOSTICS] ");
  const bool opened = platform::launchFirstPartyRecoveryUrl(supportUrl_, ports);
  // The report is already on the clipboard in both cases, so the notice changes only in how the
  // person gets to support. It stays for 3 seconds, longer than the plain copy notices.
  notice(opened ? txt("Report copied. Paste it into the support chat.",
                      "Отчёт скопирован. Вставьте его в чат поддержки.")
                : txt("Report copied. Open support manually.",
                      "Отчёт скопирован. Откройте поддержку вручную."),
         3000);
}

// A section that was never toggled reads as closed. The prefix keeps the stored keys apart by
// purpose: "logs" is kept as "diagnostics.disclosure.logs".
bool DiagnosticsScreenModel::isExpanded(const QString& key) const {
  return expanded_.value(QStringLiteral("diagnostics.disclosure.") + key, false).toBool();
}

void DiagnosticsScreenModel::setExpanded(const QString& key, bool expanded) {
  // The value is stored without a signal, so bindings are not told; the page has to read it again
  // when it builds the section.
  expanded_[QStringLiteral("diagnostics.disclosure.") + key] = expanded;
}

double DiagnosticsScreenModel::rawScroll(const QString& name) const {
  // An unknown name gives 0.0, the top of the text, so a raw view opened for the first time needs
  // no special case.
  return scrolls_.value(QStringLiteral("diagnostics.raw.") + name, 0.0).toDouble();
}

void DiagnosticsScreenModel::setRawScroll(const QString& name, double y) {
  scrolls_[QStringLiteral("diagnostics.raw.") + name] = y;
}

}  // namespace qm::client::diagnostics
