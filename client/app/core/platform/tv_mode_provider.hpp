#pragma once
// Whether this is the TV-mode build: the build setting QM_CLIENT_TV_MODE,
// trimmed and lower-cased, is "1", "true", "yes" or "on". It is empty in this
// build, so the flag is false.

#include <QString>

#include "client/core/provider.hpp"

namespace qm::client::platform {

// The reading of one setting text.
bool tvModeFromSetting(const QString& setting);

extern const Provider<bool> tvModeProvider;

}  // namespace qm::client::platform
