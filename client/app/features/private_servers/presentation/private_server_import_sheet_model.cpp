/*
 * Drives the import of a person's own server configuration in two steps, reading and review.
 * Pasting and choosing a file both supply a source to one read routine, which awaits the text,
 * parses it and records a parsed profile, a specific error or a general read failure. Title,
 * labels, routes and DNS are derived from the parsed profile, so setting or clearing it moves the
 * sheet between the steps. Saving validates the name and leaves a renamed profile as the result
 * for the code that opened the sheet.
 */
#include "client/app/features/private_servers/presentation/private_server_import_sheet_model.hpp"

#include <QFileInfo>
#include <QPointer>
#include <QQuickItem>
#include <QRegularExpression>

#include "client/app/core/platform/file_picker.hpp"
#include "client/core/errors.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::private_servers {
namespace {

QString pick(bool russian, const char* english, const char* russianText) {
  return QString::fromUtf8(russian ? russianText : english);
}

}  // namespace

// Strips one ending, whatever its case: "office.conf" and "office.CONF" give "office", while
// "office.conf.txt" gives "office.conf". If what remains is not a valid server name, no suggestion
// is made.
std::optional<QString> suggestedNameForFile(const QString& fileName) {
  static const QRegularExpression ending(QStringLiteral("\\.(conf|txt)$"),
                                         QRegularExpression::CaseInsensitiveOption);
  QString name = fileName;
  name.remove(ending);
  if (!isValidPrivateServerName(name)) return std::nullopt;
  return name;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new error that lacks a text here.
QString privateServerImportErrorText(PrivateServerImportError error, bool russian) {
  switch (error) {
    case PrivateServerImportError::tooLarge:
      return pick(russian, "The configuration is too large. Choose a file smaller than 64 KB.",
                  "Конфигурация слишком большая. Выберите файл размером менее 64 КБ.");
    case PrivateServerImportError::unsupportedDirective:
      return pick(russian,
                  "The configuration contains unsupported or duplicate settings. Shell commands "
                  "and automatic setup scripts cannot be imported.",
                  "В конфигурации есть неподдерживаемые или повторяющиеся параметры. Команды "
                  "оболочки и скрипты настройки импортировать нельзя.");
    case PrivateServerImportError::multiplePeers:
      return pick(russian,
                  "This configuration contains multiple peers. Import a configuration with one "
                  "server.",
                  "В конфигурации несколько пиров. Импортируйте конфигурацию с одним сервером.");
    case PrivateServerImportError::unsupportedTransport:
      return pick(russian,
                  "Only VLESS with Reality over TCP is supported for this link. Other transports "
                  "cannot be imported.",
                  "Для этой ссылки поддерживается только VLESS с Reality через TCP. Другие "
                  "транспорты импортировать нельзя.");
    case PrivateServerImportError::unsupportedProtocol:
      return pick(russian, "Choose a WireGuard or AmneziaWG .conf file, or a VLESS Reality link.",
                  "Выберите файл .conf для WireGuard или AmneziaWG либо ссылку VLESS Reality.");
    case PrivateServerImportError::unsupportedAmneziaVersion:
      return pick(russian,
                  "This AmneziaWG configuration uses an unsupported version or is missing "
                  "required settings. Request a complete AmneziaWG 3.1 configuration.",
                  "Эта конфигурация AmneziaWG использует неподдерживаемую версию или не содержит "
                  "обязательных параметров. Запросите полную конфигурацию AmneziaWG 3.1.");
    case PrivateServerImportError::unprotectedDns:
      return pick(russian,
                  "The configured DNS server is outside the VPN routes. Ask your administrator to "
                  "include it in AllowedIPs, or provide a configuration using system DNS.",
                  "Указанный DNS-сервер не входит в маршруты VPN. Попросите администратора "
                  "включить его в AllowedIPs или предоставить конфигурацию с системным DNS.");
    // These three share the general text after the switch, which also serves as the fallback for a
    // value outside the enumeration.
    case PrivateServerImportError::invalidFormat:
    case PrivateServerImportError::invalidField:
    case PrivateServerImportError::missingField:
      break;
  }
  return pick(russian,
              "This configuration is incomplete or invalid. Ask the server administrator for a "
              "new configuration.",
              "Конфигурация неполная или некорректная. Запросите новую у администратора сервера.");
}

PrivateServerImportSheetModel::PrivateServerImportSheetModel(PrivateServerImportSheetInputs inputs,
                                                             QObject* parent)
    : QObject(parent), inputs_(std::move(inputs)) {}

// A read still waiting holds its own reference to this flag and stops when it sees it lowered.
PrivateServerImportSheetModel::~PrivateServerImportSheetModel() {
  *alive_ = false;
}

QString PrivateServerImportSheetModel::text(const char* english, const char* russian) const {
  return pick(inputs_.russian, english, russian);
}

// Ends in one of four ways: a parsed profile, a specific import error, a general failure, or
// nothing when the source returns none because the person cancelled. In the last three an earlier
// profile stays, as parsed_ is assigned only after parsing succeeds. The source is taken by value
// so that what it captured lives as long as the coroutine.
QCoro::Task<void> PrivateServerImportSheetModel::read(
    std::function<QCoro::Task<std::optional<ImportSource>>()> source) {
  auto alive = alive_;
  reading_ = true;
  // Old errors are cleared at the start, so cancelling the file chooser leaves the sheet without a
  // message.
  error_.reset();
  readFailed_ = false;
  emit changed();
  std::optional<ImportSource> input;
  std::optional<PrivateServerImportError> error;
  bool failed = false;
  // The source is called inside the block, so an exception thrown while it starts is handled like
  // one that arrives through the await.
  try {
    input = co_await source();
  } catch (const PrivateServerImportException& e) {
    error = e.error();
  } catch (...) {
    failed = true;
  }
  // The model may have been destroyed while the file chooser was open. Parsing comes after this
  // check because the parser belongs to the model's inputs.
  if (!*alive) co_return;
  if (input) {
    try {
      parsed_ = inputs_.parser.parse(input->text, input->suggestedName);
      // The name field starts from the parsed profile's name, replacing whatever was typed for an
      // earlier configuration.
      name_ = parsed_->name;
      nameInvalid_ = false;
    } catch (const PrivateServerImportException& e) {
      error = e.error();
    } catch (...) {
      failed = true;
    }
  }
  // At most one of the two is set, because parsing runs only when the source threw nothing.
  // Errors, profile and the end of reading are announced by a single signal, so the view does not
  // see a finished read without its outcome.
  error_ = error;
  readFailed_ = failed;
  reading_ = false;
  emit changed();
}

namespace {

QCoro::Task<std::optional<ImportSource>> pasteSource(std::optional<QString> text) {
  // This is not an import error, so read reports it with its general failure text. An absent text
  // and an empty one are treated alike.
  if (!text || text->isEmpty()) throw FormatException(QStringLiteral("Empty clipboard"));
  co_return ImportSource{*text, std::nullopt};
}

// The callback and context are copied into the coroutine, as the closure that supplied them need
// not last through the await. The guarded pointer turns null if the item is destroyed, where a
// plain one would dangle.
QCoro::Task<std::optional<ImportSource>> fileSource(
    std::function<QCoro::Task<std::optional<QString>>(QQuickItem*)> choose,
    QPointer<QQuickItem> context) {
  // A missing chooser has the same effect as cancelling: no input and no error.
  if (!choose) co_return std::nullopt;
  const std::optional<QString> path = co_await choose(context.data());
  if (!path) co_return std::nullopt;
  QString text;
  try {
    // The size limit is passed to the reader and only its own exception is translated, which gives
    // the person the text about size. Other reading errors pass through to read and become the
    // general failure.
    text = platform::readTextFileStrict(*path, kPrivateServerImportMaxBytes);
  } catch (const platform::FileTooLargeException&) {
    throw PrivateServerImportException(PrivateServerImportError::tooLarge);
  }
  // Only the last part of the path is used, so "configs/office.conf" suggests "office".
  co_return ImportSource{text, suggestedNameForFile(QFileInfo(*path).fileName())};
}

}  // namespace

// The closure captures a copy of the callback and not the model. The clipboard is read only when
// read invokes the closure, inside its error handling.
QCoro::Task<void> PrivateServerImportSheetModel::readPaste() {
  return read([clipboard = inputs_.clipboardText] {
    return pasteSource(clipboard ? clipboard() : std::nullopt);
  });
}

// The item is wrapped in a guarded pointer here, before anything can suspend.
QCoro::Task<void> PrivateServerImportSheetModel::readFile(QQuickItem* context) {
  return read([choose = inputs_.chooseFile, target = QPointer<QQuickItem>(context)] {
    return fileSource(choose, target);
  });
}

void PrivateServerImportSheetModel::paste() {
  // The guard against overlapping reads is in the two invokable methods; readPaste and readFile
  // start a read regardless, so a direct caller must check for itself.
  if (!reading_) detach(readPaste());
}

void PrivateServerImportSheetModel::chooseFile(QQuickItem* context) {
  if (!reading_) detach(readFile(context));
}

// Returns to the first step. The typed name goes too, since it belonged to the dropped profile.
void PrivateServerImportSheetModel::chooseAnother() {
  parsed_.reset();
  name_.clear();
  nameInvalid_ = false;
  emit changed();
}

// Returns true only when a result is ready, and the sheet is then expected to close with true so
// that its opener picks the result up. Nothing is stored or connected here. A failure keeps the
// profile, so the person can correct the name and save again.
bool PrivateServerImportSheetModel::save() {
  if (!parsed_) return false;
  if (!isValidPrivateServerName(name_)) {
    nameInvalid_ = true;
    emit changed();
    return false;
  }
  // Renaming can still refuse a name that passed the check above; both cases are shown as the same
  // name error.
  try {
    result_ = parsed_->renamed(name_);
  } catch (const PrivateServerImportException&) {
    nameInvalid_ = true;
    emit changed();
    return false;
  }
  return true;
}

// The invalid mark is not lifted by typing; a successful read or choosing another configuration
// clears it.
void PrivateServerImportSheetModel::setName(const QString& name) {
  if (name_ == name) return;
  name_ = name;
  emit changed();
}

QString PrivateServerImportSheetModel::title() const {
  return parsed_ ? text("Review server", "Проверьте сервер")
                 : text("Add your server", "Добавить свой сервер");
}

QString PrivateServerImportSheetModel::errorText() const {
  // A general failure is tested first because it has no error value to translate.
  if (readFailed_) {
    return text(
        "Could not read the configuration. Choose the file or copy the configuration again.",
        "Не удалось прочитать конфигурацию. Выберите файл или скопируйте конфигурацию заново.");
  }
  if (error_) return privateServerImportErrorText(*error_, inputs_.russian);
  return {};
}

QString PrivateServerImportSheetModel::protocolLabel() const {
  // The protocol can be absent even with a profile, and the label is then empty.
  const auto protocol = parsed_ ? parsed_->protocol() : std::nullopt;
  return protocol ? privateServerProtocolLabel(*protocol) : QString();
}

QString PrivateServerImportSheetModel::endpointLabel() const {
  return parsed_ ? parsed_->endpointLabel() : QString();
}

// A VLESS Reality profile gets a fixed sentence instead of a route list; for other protocols the
// allowed ranges are joined with commas in the order the profile gives them.
QString PrivateServerImportSheetModel::routesText() const {
  if (!parsed_) return {};
  if (parsed_->protocol() == PrivateServerProtocol::vlessReality) {
    return text("Internet traffic through this server", "Интернет-трафик через этот сервер");
  }
  return parsed_->allowedIps().join(QStringLiteral(", "));
}

QString PrivateServerImportSheetModel::dnsText() const {
  if (!parsed_) return {};
  const QStringList dns = parsed_->dns();
  // An empty list means the configuration names no DNS server, which is shown as the system's own.
  return dns.isEmpty() ? text("System DNS", "Системный DNS") : dns.join(QStringLiteral(", "));
}

// Must agree with routesText: the note speaks of listed routes, so it is left out where no list is
// shown.
bool PrivateServerImportSheetModel::showRoutesNote() const {
  return parsed_ && parsed_->protocol() != PrivateServerProtocol::vlessReality;
}

// The keys are the same in both languages and only the values follow the language, so a renamed
// key must be renamed in the view as well.
QVariantMap PrivateServerImportSheetModel::texts() const {
  return {
      {QStringLiteral("intro"),
       text("Import a WireGuard or AmneziaWG configuration, or a VLESS Reality link provided by "
            "your server administrator.",
            "Импортируйте конфигурацию WireGuard или AmneziaWG либо ссылку VLESS Reality от "
            "администратора вашего сервера.")},
      {QStringLiteral("chooseFile"),
       text("Choose configuration file", "Выбрать файл конфигурации")},
      {QStringLiteral("paste"), text("Paste configuration", "Вставить конфигурацию")},
      {QStringLiteral("serverName"), text("Server name", "Название сервера")},
      {QStringLiteral("nameError"),
       text("Enter a name of up to 80 characters.", "Введите название длиной до 80 символов.")},
      {QStringLiteral("nameHiddenError"),
       text("Remove the hidden or control characters (shown as \uFFFD) from the name.",
            "Уберите из названия скрытые и управляющие символы (показаны как \uFFFD).")},
      {QStringLiteral("protocol"), text("Protocol", "Протокол")},
      {QStringLiteral("serverAddress"), text("Server address", "Адрес сервера")},
      {QStringLiteral("routes"), text("Routes from configuration", "Маршруты из конфигурации")},
      {QStringLiteral("dns"), text("DNS from configuration", "DNS из конфигурации")},
      {QStringLiteral("routesNote"),
       text("Only the listed routes use this VPN. A server address does not guarantee a fixed "
            "public IP.",
            "Через этот VPN идут только перечисленные маршруты. Адрес сервера не гарантирует "
            "постоянный публичный IP.")},
      {QStringLiteral("keysNote"),
       text("Keys are stored securely on this device. Saving does not connect.",
            "Ключи надёжно хранятся на этом устройстве. Сохранение не подключает к серверу.")},
      {QStringLiteral("save"), text("Save", "Сохранить")},
      {QStringLiteral("chooseAnother"),
       text("Choose another configuration", "Выбрать другую конфигурацию")},
      {QStringLiteral("cancel"), text("Cancel", "Отмена")},
  };
}

}  // namespace qm::client::private_servers
