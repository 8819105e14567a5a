#pragma once
// Where the connect road finds the routing asset repository.
#include "client/app/features/catalog/data/routing_asset_repository.hpp"
