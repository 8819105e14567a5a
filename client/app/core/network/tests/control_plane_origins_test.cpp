#include "client/app/core/network/control_plane_origins.hpp"

#include <gtest/gtest.h>

namespace qm::client::network {
namespace {
TEST(Placeholder, Builds) {}
}  // namespace
}  // namespace qm::client::network
