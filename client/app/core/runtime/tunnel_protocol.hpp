// The tunnel protocol a runtime bundle names in its "protocol" key.
#pragma once

#include <cstddef>

#include <QString>
#include <QStringView>

#include "common/error/error.hpp"

namespace qm::client::runtime {

class TunnelProtocol {
 public:
  enum Value { xrayReality, amneziawg };

  constexpr TunnelProtocol(Value v) noexcept : v_(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const noexcept { return v_; }

  // Exact, case-sensitive match of "xray.reality" or "amneziawg"; anything
  // else fails with "Unknown tunnel protocol".
  static qm::Result<TunnelProtocol> fromWire(QStringView wire);
  QString wireName() const;
  // "TunnelProtocol." followed by the value name.
  QString toString() const;
  std::size_t hash() const noexcept { return static_cast<std::size_t>(v_); }

 private:
  Value v_;
};

}  // namespace qm::client::runtime
