/*
 * Holds the state and backend calls behind the list, add and configuration sheets. A coroutine
 * takes a token and repository, copies the shared open flag, awaits the backend, and touches the
 * model again only if the flag is still up; it then stores the outcome and emits changed, or
 * finished after a successful issue. The invokable methods called by the views start these
 * coroutines without waiting for them. Adding chains the models together: the add sheet returns an
 * issued configuration, the list reloads, and the configuration sheet opens on it.
 */
#include "client/app/features/private_servers/presentation/native_configs_sheet_models.hpp"

#include <QQuickItem>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/features/onboarding/presentation/tv_pairing_panel_model.hpp"
#include "client/app/features/private_servers/data/native_config_repository.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::private_servers {

namespace {

QString pick(bool russian, const char* english, const char* ru) {
  return QString::fromUtf8(russian ? ru : english);
}

}  // namespace

QString nativeConfigDefaultName(NativeConfigProtocol protocol, bool russian) {
  return protocol == NativeConfigProtocol::awg ? pick(russian, "Home router", "Роутер дома")
                                               : pick(russian, "TV", "Телевизор");
}

// The first test is deliberately loose: "native_config_quota" followed by anything matches, as
// does "limit_reached" anywhere in the message. The traffic limit message must match exactly. An
// absent message becomes an empty string, matches neither test and ends in the general text.
QString nativeConfigIssueErrorText(const std::optional<QString>& backendMessage, bool russian) {
  const QString message = backendMessage.value_or(QString());
  if (message.startsWith(QLatin1String("native_config_quota")) ||
      message.contains(QLatin1String("limit_reached"))) {
    return pick(russian, "No free device slots on your plan", "Свободных мест в тарифе нет");
  }
  if (message == QLatin1String("native_config_traffic_limited_subscription")) {
    return pick(russian, "Not available on plans with a traffic limit",
                "Недоступно на тарифе с лимитом трафика");
  }
  return pick(russian, "Something went wrong. Try again", "Не получилось. Попробуйте ещё раз");
}

// ---------------------------------------------------------------------------

NativeConfigSheetModelBase::NativeConfigSheetModelBase(NativeConfigsSheetInputs inputs,
                                                       QObject* parent)
    : QObject(parent), inputs_(std::move(inputs)) {}

// Coroutines hold their own reference to this flag, so they can still read it after the model
// itself is gone.
NativeConfigSheetModelBase::~NativeConfigSheetModelBase() {
  *open_ = false;
}

QString NativeConfigSheetModelBase::text(const char* english, const char* russian) const {
  return pick(inputs_.russian, english, russian);
}

// A callback that was not supplied counts as being signed out; callers then return before making a
// call.
std::optional<QString> NativeConfigSheetModelBase::token() const {
  return inputs_.accessToken ? inputs_.accessToken() : std::nullopt;
}

std::shared_ptr<NativeConfigRepository> NativeConfigSheetModelBase::repository() const {
  return inputs_.repository ? inputs_.repository() : nullptr;
}

// ---------------------------------------------------------------------------

QVariantMap NativeConfigsListModel::texts() const {
  return {
      {QStringLiteral("title"), text("Router & TV", "Роутер и ТВ")},
      {QStringLiteral("tryAgain"), text("Try again", "Повторить")},
      {QStringLiteral("empty"), text("Each router or TV uses one device slot",
                                     "Каждый роутер или телевизор занимает одно место в тарифе")},
      {QStringLiteral("preparing"), text("Preparing…", "Готовится…")},
      {QStringLiteral("remove"), text("Remove", "Отключить")},
      {QStringLiteral("cancel"), text("Cancel", "Отмена")},
      {QStringLiteral("add"), text("Add", "Добавить")},
  };
}

QString NativeConfigsListModel::removeTitle(const QString& label) const {
  return inputs_.russian ? QStringLiteral("Отключить «") + label + QStringLiteral("»?")
                         : QStringLiteral("Remove “") + label + QStringLiteral("”?");
}

// The result is empty while loading, after a failed first load and for an account without
// configurations. The view has to tell these apart by loaded and loadFailed.
QVariantList NativeConfigsListModel::rows() const {
  QVariantList list;
  if (!configs_) return list;
  for (const NativeConfig& c : *configs_) {
    // A listed configuration whose status is anything but active is shown as preparing; whether it
    // can be opened or removed is decided separately by the configuration itself.
    list.append(QVariantMap{
        {QStringLiteral("slotRef"), c.slotRef},
        {QStringLiteral("label"), c.label},
        {QStringLiteral("router"), c.protocol == NativeConfigProtocol::awg},
        {QStringLiteral("preparing"), c.status != NativeConfigStatus::active},
        {QStringLiteral("canOpen"), c.canOpen()},
        {QStringLiteral("canRemove"), c.canRemove()},
    });
  }
  return list;
}

// Returns a copy, so a caller can keep it across an await even if a reload replaces the list
// meanwhile.
std::optional<NativeConfig> NativeConfigsListModel::find(const QString& slotRef) const {
  if (!configs_) return std::nullopt;
  for (const NativeConfig& c : *configs_) {
    if (c.slotRef == slotRef) return c;
  }
  return std::nullopt;
}

// Replaces the list only when the call succeeds. A failed reload keeps the rows of the last good
// load and just raises loadFailed_. Without a token or repository the state is left as it was and
// no signal is sent.
QCoro::Task<void> NativeConfigsListModel::load() {
  const std::optional<QString> accessToken = token();
  const auto repo = repository();
  if (!accessToken || !repo) co_return;
  // The flag is copied into the coroutine because the model may be destroyed during the await; no
  // member may be touched after it until this copy has been checked.
  const auto open = open_;
  std::optional<QList<NativeConfig>> listed;
  // Whatever is thrown leaves listed empty, which is how failure is recognised below.
  try {
    listed = co_await repo->list(*accessToken);
  } catch (...) {
  }
  if (!*open) co_return;
  if (listed) {
    QList<NativeConfig> shown;
    for (const NativeConfig& c : *listed) {
      if (c.listed()) shown.append(c);
    }
    configs_ = std::move(shown);
    loadFailed_ = false;
  } else {
    loadFailed_ = true;
  }
  emit changed();
}

// The reference is taken by value because the coroutine goes on after the caller's string may have
// gone.
QCoro::Task<void> NativeConfigsListModel::removeConfig(QString slotRef) {
  const std::optional<QString> accessToken = token();
  const auto repo = repository();
  if (!accessToken || !repo) co_return;
  const auto open = open_;
  bool failed = false;
  try {
    co_await repo->revoke(*accessToken, slotRef);
  } catch (...) {
    failed = true;
  }
  if (!*open) co_return;
  // The failure is reported only after the open check, since both the callback and the language
  // live in the model.
  if (failed && inputs_.showMessage) {
    inputs_.showMessage(
        text("Something went wrong. Try again", "Не получилось. Попробуйте ещё раз"));
  }
  // Reloading after a failure too brings the rows back in line with what the backend now reports.
  co_await load();
}

QCoro::Task<void> NativeConfigsListModel::addConfig(QQuickItem* context) {
  // Nothing can be added until a first load has succeeded.
  if (!configs_ || !inputs_.showAddSheet) co_return;
  const auto open = open_;
  std::optional<NativeConfig> issued;
  try {
    issued = co_await inputs_.showAddSheet(context);
  } catch (...) {
  }
  // An exception from the add sheet is handled like a dismissal: nothing was returned, so nothing
  // is reloaded or opened.
  if (!*open || !issued) co_return;
  // The list is refreshed first, so the new row is already there behind the configuration sheet.
  // If the reload fails, the sheet still opens, because it uses the configuration the add sheet
  // returned and not the list.
  co_await load();
  // The list sheet may have been closed during the reload, so the flag is tested a second time.
  if (!*open || !inputs_.showConfigSheet) co_return;
  co_await inputs_.showConfigSheet(context, *issued);
}

QCoro::Task<void> NativeConfigsListModel::openConfig(QQuickItem* context, QString slotRef) {
  const std::optional<NativeConfig> config = find(slotRef);
  // The reference is looked up in the current list, so a row that has vanished or can no longer be
  // opened does nothing.
  if (!config || !config->canOpen() || !inputs_.showConfigSheet) co_return;
  co_await inputs_.showConfigSheet(context, *config);
}

// Works only after a failed first load. Clearing the failure before the signal puts the view back
// into its loading state, and also makes a second tap return early while the new load runs.
void NativeConfigsListModel::retry() {
  if (loaded() || !loadFailed_) return;
  loadFailed_ = false;
  emit changed();
  detach(load());
}

// The permission is checked against the present list and not the row the view drew, which may be
// older.
void NativeConfigsListModel::remove(const QString& slotRef) {
  const std::optional<NativeConfig> config = find(slotRef);
  if (config && config->canRemove()) detach(removeConfig(slotRef));
}

void NativeConfigsListModel::add(QQuickItem* context) {
  detach(addConfig(context));
}

void NativeConfigsListModel::open(QQuickItem* context, const QString& slotRef) {
  detach(openConfig(context, slotRef));
}

// ---------------------------------------------------------------------------

NativeConfigAddModel::NativeConfigAddModel(NativeConfigsSheetInputs inputs, QObject* parent)
    : NativeConfigSheetModelBase(std::move(inputs), parent) {
  // This key serves the first request; runCreate replaces it only when a later request differs.
  idempotencyKey_ = inputs_.newIdempotencyKey ? inputs_.newIdempotencyKey() : QString();
}

QVariantMap NativeConfigAddModel::texts() const {
  return {
      {QStringLiteral("router"), text("Router", "Роутер")},
      {QStringLiteral("tv"), text("TV & boxes", "ТВ и приставки")},
      {QStringLiteral("name"), text("Name", "Название")},
      {QStringLiteral("create"), text("Create", "Создать")},
  };
}

void NativeConfigAddModel::setProtocol(NativeConfigProtocol protocol) {
  if (protocol_ == protocol) return;
  protocol_ = protocol;
  emit changed();
}

// A name other than these two leaves the protocol as it is and sends no signal.
void NativeConfigAddModel::setProtocolName(const QString& wireName) {
  if (wireName == QLatin1String("awg")) setProtocol(NativeConfigProtocol::awg);
  if (wireName == QLatin1String("vless")) setProtocol(NativeConfigProtocol::vless);
}

void NativeConfigAddModel::setName(const QString& name) {
  if (name_ == name) return;
  name_ = name;
  emit changed();
}

// Issues one configuration at a time. busy_ goes up before the first await, so a second tap
// returns at once. On failure it comes down again with an error text, and the person can retry
// from the same sheet.
QCoro::Task<void> NativeConfigAddModel::runCreate() {
  const std::optional<QString> accessToken = token();
  const auto repo = repository();
  if (!accessToken || !repo || busy_) co_return;
  busy_ = true;
  error_.reset();
  emit changed();
  QString label = name_.trimmed();
  if (label.isEmpty()) label = nativeConfigDefaultName(protocol_, inputs_.russian);
  // A retry of the same request keeps its key, so the backend issues it once;
  // any change is a new request.
  const QString fingerprint = protocolName() + QLatin1Char('|') + label;
  // On the first attempt there is no earlier request to compare with, so the key from the
  // constructor is used.
  if (lastRequest_ && *lastRequest_ != fingerprint && inputs_.newIdempotencyKey) {
    idempotencyKey_ = inputs_.newIdempotencyKey();
  }
  lastRequest_ = fingerprint;
  const auto open = open_;
  std::optional<NativeConfig> issued;
  std::optional<QString> failure;
  try {
    issued = co_await repo->issue(*accessToken, idempotencyKey_, label, protocol_);
  } catch (const network::ControlPlaneException& e) {
    std::optional<QString> message;
    // Only a text "message" in a JSON body is passed on; otherwise message stays empty and the
    // general error text is chosen.
    if (const auto body = e.jsonBody()) {
      const auto it = body->find("message");
      if (it != body->end() && it->is_string()) {
        message = QString::fromStdString(it->get<std::string>());
      }
    }
    failure = nativeConfigIssueErrorText(message, inputs_.russian);
  } catch (...) {
    failure = nativeConfigIssueErrorText(std::nullopt, inputs_.russian);
  }
  if (!*open) co_return;
  if (issued) {
    // Busy until the sheet is gone.
    result_ = std::move(issued);
    // The result is stored before the signal, so a handler that closes the sheet can already rely
    // on it.
    emit finished();
    co_return;
  }
  busy_ = false;
  error_ = failure;
  emit changed();
}

void NativeConfigAddModel::create() {
  detach(runCreate());
}

// ---------------------------------------------------------------------------

NativeConfigQrModel::NativeConfigQrModel(NativeConfigsSheetInputs inputs, NativeConfig config,
                                         QObject* parent)
    : NativeConfigSheetModelBase(std::move(inputs), parent), config_(std::move(config)) {}

QVariantMap NativeConfigQrModel::texts() const {
  return {
      {QStringLiteral("scan"), text("Scan with the device's camera or copy",
                                    "Отсканируйте камерой устройства или скопируйте")},
      {QStringLiteral("copy"), text("Copy", "Скопировать")},
  };
}

// Stores the text or marks the failure; either one ends loading, which is defined as having
// neither.
QCoro::Task<void> NativeConfigQrModel::fetch() {
  const std::optional<QString> accessToken = token();
  const auto repo = repository();
  if (!accessToken || !repo) co_return;
  const auto open = open_;
  std::optional<QString> text;
  try {
    text = co_await repo->download(*accessToken, config_.slotRef);
  } catch (...) {
  }
  if (!*open) co_return;
  if (text) {
    payload_ = std::move(text);
  } else {
    fetchFailed_ = true;
  }
  emit changed();
}

// Does nothing once the text is there or while a download is running, as fetchFailed_ is then
// false. Clearing it first therefore also stops a second tap from starting another download.
void NativeConfigQrModel::refresh() {
  if (payload_ || !fetchFailed_) return;
  fetchFailed_ = false;
  emit changed();
  detach(fetch());
}

// Until the text has arrived only the standard target is offered; afterwards the exporter decides
// from the text itself.
QList<RouterExportTarget> NativeConfigQrModel::targets() const {
  if (!payload_) return {RouterExportTarget::standardConf};
  return RouterConfigExporter::supportedTargets(*payload_);
}

// target_ may name something the current text does not support, so readers of the selection go
// through this fallback and not through the field.
RouterExportTarget NativeConfigQrModel::effectiveTarget() const {
  return targets().contains(target_) ? target_ : RouterExportTarget::standardConf;
}

// A name that is not among the offered targets is ignored, and choosing the current target again
// sends no signal.
void NativeConfigQrModel::choose(const QString& targetName) {
  for (RouterExportTarget t : targets()) {
    if (routerExportTargetName(t) == targetName && t != target_) {
      target_ = t;
      emit changed();
    }
  }
}

QVariantList NativeConfigQrModel::chips() const {
  QVariantList list;
  if (!payload_ || config_.protocol != NativeConfigProtocol::awg) return list;
  const QList<RouterExportTarget> all = targets();
  // A single target leaves nothing to choose, so no chips are shown.
  if (all.size() < 2) return list;
  const RouterExportTarget selected = effectiveTarget();
  for (RouterExportTarget t : all) {
    list.append(QVariantMap{{QStringLiteral("name"), routerExportTargetName(t)},
                            {QStringLiteral("label"), routerExportTargetLabel(t)},
                            {QStringLiteral("selected"), t == selected}});
  }
  return list;
}

// A vless text is copied exactly as downloaded; an awg text is converted for the selected target.
// The canCopy property runs this whole method, conversion included, each time it is read.
std::optional<QString> NativeConfigQrModel::textToCopy() const {
  if (!payload_) return std::nullopt;
  if (config_.protocol != NativeConfigProtocol::awg) return payload_;
  try {
    return RouterConfigExporter::exportConfig(*payload_, effectiveTarget());
  } catch (const ClientException&) {
    // The targets came from the same text, so this does not happen; the
    // text itself is always a valid copy.
    return payload_;
  }
}

// The text is carried inside the image URL, so it is percent-encoded: line breaks, slashes, "?"
// and "#" would otherwise change how the URL is parsed. For instance "[Interface]" becomes
// "%5BInterface%5D". The selected target plays no part, so choosing a chip leaves the code
// unchanged.
QString NativeConfigQrModel::qrSource() const {
  if (!payload_) return QString();
  return QStringLiteral("image://") + QString::fromLatin1(onboarding::kTvPairingQrProviderId) +
         QStringLiteral("/L/") + QString::fromLatin1(QUrl::toPercentEncoding(*payload_));
}

void NativeConfigQrModel::copy() {
  const std::optional<QString> text = textToCopy();
  if (!text || !inputs_.copyText) return;
  inputs_.copyText(*text);
  // The qualified call is needed because the local variable text hides the method of that name.
  if (isOpen() && inputs_.showMessage) inputs_.showMessage(this->text("Copied", "Скопировано"));
}

}  // namespace qm::client::private_servers
