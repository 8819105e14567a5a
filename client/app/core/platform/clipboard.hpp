#pragma once
// The system clipboard's text.

#include <QString>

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
class SystemClipboard final : public Clipboard {
 public:
  std::optional<QString> text() override;
  void setText(const QString& text) override;
};

extern const Provider<std::shared_ptr<Clipboard>> clipboardProvider;

}  // namespace qm::client::platform
