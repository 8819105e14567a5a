// The window's scene graph: software where the adapter rasterises on the
// processor, the platform's own elsewhere, and whatever the environment names
// above both.

#include <gtest/gtest.h>

#include "client/host/renderer_choice.hpp"

namespace qm::host {
namespace {

TEST(RendererChoiceTest, SoftwareOnlyWhereTheAdapterDrawsOnTheProcessor) {
  struct Case {
    const char* named;
    std::optional<GraphicsAdapter> adapter;
    SceneRenderer expected;
  };
  const GraphicsAdapter processor{QStringLiteral("llvmpipe (256 bits)"),
                                  QStringLiteral("Example Graphics")};
  const GraphicsAdapter card{QStringLiteral("Example Card 9000 (DRM 3.49)"),
                             QStringLiteral("Example Graphics")};
  const Case cases[] = {
      {"", processor, SceneRenderer::software},
      {"", GraphicsAdapter{QStringLiteral("Software Rasterizer"), {}}, SceneRenderer::software},
      {"", GraphicsAdapter{QStringLiteral("softpipe"), QStringLiteral("Example Graphics")},
       SceneRenderer::software},
      {"", card, SceneRenderer::platformDefault},
      {"", std::nullopt, SceneRenderer::platformDefault},
      // What the environment names wins, either way.
      {"rhi", processor, SceneRenderer::platformDefault},
      {"software", card, SceneRenderer::platformDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.named) + " / " +
                 (c.adapter ? c.adapter->renderer.toStdString() : std::string("none")));
    const RendererChoice choice = chooseSceneRenderer(QString::fromLatin1(c.named), c.adapter);
    EXPECT_EQ(choice.renderer, c.expected);
    EXPECT_FALSE(choice.reason.isEmpty());
  }
}

}  // namespace
}  // namespace qm::host
