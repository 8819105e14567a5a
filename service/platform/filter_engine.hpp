// The Windows Filtering Platform management interface as the kill switch
// uses it: engine sessions; providers, sublayers and filters added and
// deleted one by one by key; enumeration of every filter of the machine; and
// application identities of executable paths.
//
// makeSimulatedFilterEngine is the stand-in of this machine. Its store,
// "<sim>/wfp/store.json", is read and rewritten whole for every call while
// the engine lock "<sim>/wfp/engine.lock" is held, which a session waits for
// at most its transaction wait time. Objects outlive the sessions and
// processes that added them, except those of a dynamic session, which go
// when it closes; a simulated reboot (the counter "<sim>/wfp/boot_count")
// keeps only persistent objects. Input is checked as the engine checks it,
// with the engine's FWP_E numbers.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace qm::platform {

// A GUID with the fields of the Windows structure.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  // Sixteen bytes in Windows byte order (Data1..Data3 little-endian).
  static Guid fromBytes(std::string_view sixteenBytes);
  // The registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", any case.
  static Result<Guid> parse(std::string_view text);
  // The registry form in upper case.
  std::string toString() const;
  bool isNull() const { return *this == Guid{}; }

  friend auto operator<=>(const Guid&, const Guid&) = default;
};

// A new random GUID (CoCreateGuid).
Result<Guid> newGuid();

// The layers and condition fields the kill switch uses.
namespace wfp {
inline constexpr Guid kLayerAleAuthConnectV4{
    0xC38D57D1, 0x05A7, 0x4C33, {0x90, 0x4F, 0x7F, 0xBC, 0xEE, 0xE6, 0x0E, 0x82}};
inline constexpr Guid kLayerAleAuthConnectV6{
    0x4A72393B, 0x319F, 0x44BC, {0x84, 0xC3, 0xBA, 0x54, 0xDC, 0xB3, 0xB6, 0xB4}};
inline constexpr Guid kLayerAleAuthRecvAcceptV4{
    0xE1CD9FE7, 0xF4B5, 0x4273, {0x96, 0xC0, 0x59, 0x2E, 0x48, 0x7B, 0x86, 0x50}};
inline constexpr Guid kLayerAleAuthRecvAcceptV6{
    0xA3B42C97, 0x9F04, 0x4672, {0xB8, 0x7E, 0xCE, 0xE9, 0xC4, 0x83, 0x25, 0x7F}};
inline constexpr Guid kLayerOutboundIppacketV4{
    0x1E5C9FAE, 0x8A84, 0x4135, {0xA3, 0x31, 0x95, 0x0B, 0x54, 0x22, 0x9E, 0xCD}};
inline constexpr Guid kLayerOutboundIppacketV6{
    0xA3B3AB6B, 0x3564, 0x488C, {0x91, 0x17, 0xF3, 0x4E, 0x82, 0x14, 0x27, 0x63}};

inline constexpr Guid kConditionAleAppId{
    0xD78E1E87, 0x8644, 0x4EA5, {0x94, 0x37, 0xD8, 0x09, 0xEC, 0xEF, 0xC9, 0x71}};
inline constexpr Guid kConditionFlags{
    0x632CE23B, 0x5167, 0x435C, {0x86, 0xD7, 0xE9, 0x03, 0x68, 0x4A, 0xA8, 0x0C}};
inline constexpr Guid kConditionIpProtocol{
    0x3971EF2B, 0x623E, 0x4F9A, {0x8C, 0xB1, 0x6E, 0x79, 0xB8, 0x06, 0xB9, 0xA7}};
inline constexpr Guid kConditionIpLocalAddress{
    0xD9EE00DE, 0xC1EF, 0x4617, {0xBF, 0xE3, 0xFF, 0xD8, 0xF5, 0xA0, 0x89, 0x57}};
inline constexpr Guid kConditionIpRemoteAddress{
    0xB235AE9A, 0x1D64, 0x49B8, {0xA4, 0x4C, 0x5F, 0xF3, 0xD9, 0x09, 0x50, 0x45}};
inline constexpr Guid kConditionIpRemotePort{
    0xC35A604D, 0xD22B, 0x4E1A, {0x91, 0xB4, 0x68, 0xF6, 0x74, 0xEE, 0x67, 0x4B}};
inline constexpr Guid kConditionInterfaceIndex{
    0x667FD755, 0xD695, 0x434A, {0x8A, 0xF5, 0xD3, 0x83, 0x5A, 0x12, 0x59, 0xBC}};
inline constexpr Guid kConditionArrivalInterfaceIndex{
    0xCC088DB3, 0x1792, 0x4A71, {0xB0, 0xF9, 0x03, 0x7D, 0x21, 0xCD, 0x82, 0x8B}};
inline constexpr Guid kConditionNexthopInterfaceIndex{
    0x138E6888, 0x7AB8, 0x4D65, {0x9E, 0xE8, 0x05, 0x91, 0xBC, 0xF6, 0xA4, 0x94}};
inline constexpr Guid kConditionIpLocalInterface{
    0x4CD62A49, 0x59C3, 0x4969, {0xB7, 0xF3, 0xBD, 0xA5, 0xD3, 0x28, 0x90, 0xA4}};
inline constexpr Guid kConditionIpArrivalInterface{
    0x618A9B6D, 0x386B, 0x4136, {0xAD, 0x6E, 0xB5, 0x15, 0x87, 0xCF, 0xB1, 0xCD}};
inline constexpr Guid kConditionIpNexthopInterface{
    0x93AE8F5B, 0x7F6F, 0x4719, {0x98, 0xC8, 0x14, 0xE9, 0x74, 0x29, 0xEF, 0x04}};

inline constexpr std::uint32_t kConditionFlagIsLoopback = 0x1;

// Object flags.
inline constexpr std::uint32_t kFlagPersistent = 0x1;
inline constexpr std::uint32_t kFlagBoottime = 0x2;
inline constexpr std::uint32_t kFilterFlagDisabled = 0x20;
}  // namespace wfp

enum class WfpMatch : std::uint8_t { Equal, FlagsAnySet, NotEqual };

enum class WfpDataType : std::uint8_t {
  Uint8,
  Uint16,
  Uint32,       // also an IPv4 address in host order
  Uint64,       // also an interface LUID
  ByteArray16,  // an IPv6 address
  ByteBlob,     // an application identity
  V4AddrMask,   // IPv4 address and mask
  V6AddrMask,   // IPv6 address and prefix length
};

struct WfpValue {
  WfpDataType type = WfpDataType::Uint32;
  // The number of the unsigned types, the IPv4 address of V4AddrMask, the
  // prefix length of V6AddrMask.
  std::uint64_t number = 0;
  // The IPv4 mask of V4AddrMask.
  std::uint32_t mask = 0;
  // The bytes of ByteArray16, ByteBlob and the address of V6AddrMask.
  std::string bytes;

  bool operator==(const WfpValue&) const = default;
};

struct WfpCondition {
  Guid field;
  WfpMatch match = WfpMatch::Equal;
  WfpValue value;

  bool operator==(const WfpCondition&) const = default;
};

enum class WfpAction : std::uint32_t { Block = 0x1001, Permit = 0x1002 };

struct WfpProvider {
  Guid key;
  std::string name;
  std::string description;
  std::uint32_t flags = 0;
};

struct WfpSublayer {
  Guid key;
  std::string name;
  std::string description;
  std::uint32_t flags = 0;
  std::optional<Guid> providerKey;
  std::uint16_t weight = 0;
};

struct WfpFilter {
  Guid key;
  std::string name;
  std::string description;
  std::uint32_t flags = 0;
  std::optional<Guid> providerKey;
  Guid layerKey;
  Guid sublayerKey;
  std::uint64_t weight = 0;
  std::vector<WfpCondition> conditions;
  WfpAction action = WfpAction::Block;
  // Given by the engine when the filter is added.
  std::uint64_t filterId = 0;

  bool enabled() const { return (flags & wfp::kFilterFlagDisabled) == 0; }
};

struct FilterEngineSessionOptions {
  std::string displayName;
  std::string description;
  // Objects added in a dynamic session go when the session closes.
  bool dynamic = false;
  // How long each call waits for the engine's transaction lock.
  std::chrono::milliseconds txnWaitTimeout{5000};
};

// One open engine session; closing it (destruction) ends the session.
class FilterEngineSession {
 public:
  virtual ~FilterEngineSession() = default;
  virtual Status AddProvider(const WfpProvider& provider) = 0;
  virtual Status DeleteProviderByKey(const Guid& key) = 0;
  virtual Status AddSublayer(const WfpSublayer& sublayer) = 0;
  virtual Status DeleteSublayerByKey(const Guid& key) = 0;
  // The filter's id.
  virtual Result<std::uint64_t> AddFilter(const WfpFilter& filter) = 0;
  virtual Status DeleteFilterByKey(const Guid& key) = 0;
  // Every filter of the machine, in the engine's order.
  virtual Result<std::vector<WfpFilter>> EnumFilters() = 0;
};

class FilterEngine {
 public:
  virtual ~FilterEngine() = default;
  virtual Result<std::unique_ptr<FilterEngineSession>> Open(
      const FilterEngineSessionOptions& options) = 0;
  // The application identity of an executable (FwpmGetAppIdFromFileName0);
  // ERROR_FILE_NOT_FOUND (2) when the file does not exist.
  virtual Result<std::string> AppIdFromFileName(std::string_view path) = 0;
};

// The stand-in: the UTF-16LE bytes of the lower-cased path serve as the
// application identity.
std::shared_ptr<FilterEngine> makeSimulatedFilterEngine(std::filesystem::path simDir);

// Test and stand-in hooks over the same simulated store.
class SimulatedFilterEngineControl {
 public:
  explicit SimulatedFilterEngineControl(std::filesystem::path simDir);

  // A reboot: the next access keeps only persistent objects.
  Status reboot();
  // The next `count` calls of the operation fail with the number, after
  // `skip` calls that succeed. Operations: "Open", "AddProvider",
  // "DeleteProvider", "AddSublayer", "DeleteSublayer", "AddFilter",
  // "DeleteFilter", "EnumFilters".
  Status failCalls(std::string_view operation, std::uint32_t code, std::uint32_t count,
                   std::uint32_t skip = 0);
  // Places a filter as another party would, unchecked (its key and id are
  // kept when set, else given).
  Status plantFilter(WfpFilter filter);

  Result<std::vector<WfpFilter>> filters() const;
  Result<std::vector<WfpProvider>> providers() const;
  Result<std::vector<WfpSublayer>> sublayers() const;

  // Called after every call that changed the store, once the engine lock is
  // released (this process only); for tests that watch an apply.
  void setObserver(std::function<void(std::string_view operation)> observer);

 private:
  std::filesystem::path dir_;
};

}  // namespace qm::platform
