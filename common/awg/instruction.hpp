#pragma once
// The rule of an AmneziaWG special junk packet instruction ("I1" to "I5"),
// shared by the service, which refuses a configuration that breaks it, and
// the client's import, which refuses such a profile before it is saved.
//
// After trimming, an empty text means no packet. Otherwise it holds at most
// 4096 bytes, no control characters, and is a contiguous sequence of tags:
// "<b 0x..>" (static bytes, an even number of hex digits, at most 1000
// bytes), "<r N>", "<rc N>", "<rd N>" (random bytes, N from 0 to 1000) and
// "<t>" (a 4-byte timestamp); all tags together make at most 1280 bytes.

#include <string_view>

#include "common/error/error.hpp"

namespace qm::awg {

// `name` ("i1" ...) names the instruction in the error.
Status validateInstruction(std::string_view name, std::string_view raw);

}  // namespace qm::awg
