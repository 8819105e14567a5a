#pragma once
// The system clipboard's text.

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "client/core/provider.hpp"

namespace qm::client::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The text on the clipboard, or none when it holds no text.
  virtual std::optional<QString> text() = 0;
  virtual void setText(const QString& text) = 0;
};

// The application's clipboard (needs a running QGuiApplication).
//
// On X11 the text is not kept here: each read is a request to the program
// that owns the clipboard, answered by that program in its own time, and a
// person's paste must be the text on the clipboard now, never an answer
// that belongs to the text before. The text is therefore asked for again
// until two answers in a row agree (three asks at most; the last answer
// wins).
class SystemClipboard final : public Clipboard {
 public:
  // One answer of the clipboard's owner; none when it holds no text.
  using Ask = std::function<std::optional<QString>()>;
  // Asks the application's clipboard.
  SystemClipboard();
  explicit SystemClipboard(Ask ask) : ask_(std::move(ask)) {}

  std::optional<QString> text() override;
  void setText(const QString& text) override;

 private:
  Ask ask_;
};

extern const Provider<std::shared_ptr<Clipboard>> clipboardProvider;

}  // namespace qm::client::platform
