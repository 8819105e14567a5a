#pragma once
// Which scene graph draws the window. Qt Quick's default one redraws the
// whole window on every frame through the graphics adapter; where that
// adapter is a rasteriser running on the processor (a virtual machine, a
// remote desktop, a display without a graphics card) every frame then costs
// a full window of pixels in software. Qt Quick's software scene graph
// repaints only what changed, so there the window takes it instead; with a
// real graphics adapter the default stays.

#include <QString>

#include <optional>

namespace qm::host {

// What the graphics adapter calls itself.
struct GraphicsAdapter {
  QString renderer;
  QString vendor;
};

// True when the adapter rasterises on the processor.
bool drawsOnProcessor(const GraphicsAdapter& adapter);

enum class SceneRenderer { platformDefault, software };

struct RendererChoice {
  SceneRenderer renderer = SceneRenderer::platformDefault;
  // Why, for the client's log.
  QString reason;
};

// The choice given the scene graph the environment names (QT_QUICK_BACKEND,
// which always wins; empty when none) and the adapter (none when it could
// not be asked).
RendererChoice chooseSceneRenderer(const QString& namedBackend,
                                   const std::optional<GraphicsAdapter>& adapter);

// Asks the platform's OpenGL for its adapter; none when the platform has no
// OpenGL or no context can be made. Needs the QGuiApplication.
std::optional<GraphicsAdapter> probeGraphicsAdapter();

// Chooses for this process and applies the choice; call once, after the
// QGuiApplication and before the first Qt Quick window.
RendererChoice applySceneRendererChoice();

}  // namespace qm::host
