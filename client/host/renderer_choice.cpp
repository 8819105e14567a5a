/*
 * Decides which scene graph Qt Quick draws with and applies it. The environment is read first, the
 * OpenGL adapter is probed only if no backend is named there, and chooseSceneRenderer turns both
 * into a choice with its reason.
 */
#include "client/host/renderer_choice.hpp"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <array>

namespace qm::host {

// Matches any mark as a case-insensitive part of either name, so a renderer called "Mesa LLVMpipe"
// counts.
bool drawsOnProcessor(const GraphicsAdapter& adapter) {
  // The names the common processor-only rasterisers report.
  static const std::array<QString, 4> marks = {QStringLiteral("llvmpipe"),
                                               QStringLiteral("softpipe"), QStringLiteral("swrast"),
                                               QStringLiteral("software")};
  for (const QString& mark : marks) {
    if (adapter.renderer.contains(mark, Qt::CaseInsensitive) ||
        adapter.vendor.contains(mark, Qt::CaseInsensitive))
      return true;
  }
  return false;
}

RendererChoice chooseSceneRenderer(const QString& namedBackend,
                                   const std::optional<GraphicsAdapter>& adapter) {
  if (!namedBackend.isEmpty())
    return {SceneRenderer::platformDefault,
            QStringLiteral("the scene graph the environment names (%1)").arg(namedBackend)};
  if (!adapter)
    return {SceneRenderer::platformDefault,
            QStringLiteral("the platform's default scene graph (no OpenGL adapter to ask)")};
  if (drawsOnProcessor(*adapter))
    return {SceneRenderer::software,
            QStringLiteral("the software scene graph (the graphics adapter \"%1\" draws on the "
                           "processor)")
                .arg(adapter->renderer)};
  return {SceneRenderer::platformDefault,
          QStringLiteral("the platform's default scene graph (graphics adapter \"%1\")")
              .arg(adapter->renderer)};
}

std::optional<GraphicsAdapter> probeGraphicsAdapter() {
  QOffscreenSurface surface;
  surface.create();
  if (!surface.isValid()) return std::nullopt;
  QOpenGLContext context;
  // glGetString answers only while a context is current, so the strings are read between
  // makeCurrent and doneCurrent.
  if (!context.create() || !context.makeCurrent(&surface)) return std::nullopt;
  QOpenGLFunctions* gl = context.functions();
  const auto text = [gl](GLenum name) {
    const GLubyte* value = gl->glGetString(name);
    return value ? QString::fromLatin1(reinterpret_cast<const char*>(value)) : QString();
  };
  GraphicsAdapter adapter{text(GL_RENDERER), text(GL_VENDOR)};
  context.doneCurrent();
  // A null string was turned into an empty one above; with both empty there is nothing to judge
  // the adapter by.
  if (adapter.renderer.isEmpty() && adapter.vendor.isEmpty()) return std::nullopt;
  return adapter;
}

RendererChoice applySceneRendererChoice() {
  const QString named = qEnvironmentVariable("QT_QUICK_BACKEND");
  // A named backend settles the choice, so the cost of creating a context is spared.
  const RendererChoice choice =
      chooseSceneRenderer(named, named.isEmpty() ? probeGraphicsAdapter() : std::nullopt);
  // The default is left unset, so Qt's own selection, including a backend named in the
  // environment, still applies.
  if (choice.renderer == SceneRenderer::software)
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  return choice;
}

}  // namespace qm::host
