/*
 * Holds back the device's reads and adapter events until release() or Close() sets configured_,
 * then passes them to the adapter. Write, MTU, Name and BatchSize pass straight through at any
 * time, so they also work during configuration.
 */
#include "service/netguard/configuration_tun.hpp"

#include "common/context/context.hpp"

namespace qm::netguard {

configurationTUN::configurationTUN(std::shared_ptr<platform::TunDevice> adapter)
    : adapter_(std::move(adapter)) {}

Result<std::size_t> configurationTUN::Read(std::vector<std::string>& bufs,
                                           std::vector<std::size_t>& sizes, std::size_t offset) {
  // The exchange makes exactly one Read the first, even with several readers.
  const bool wasRead = firstRead_.exchange(true);
  if (!wasRead) readEntered_.set();
  (void)configured_.wait(Context::background());
  if (closed_.load()) return fail(platform::errTunFileAlreadyClosed());
  if (!wasRead) return std::size_t{0};
  return adapter_->Read(bufs, sizes, offset);
}

Result<std::size_t> configurationTUN::Write(const std::vector<std::string>& bufs,
                                            std::size_t offset) {
  return adapter_->Write(bufs, offset);
}

Result<std::uint32_t> configurationTUN::NextEvent(const Context& ctx) {
  if (auto s = configured_.wait(ctx); !s) return fail(s.error());
  if (closed_.load()) return fail(platform::errTunFileAlreadyClosed());
  return adapter_->NextEvent(ctx);
}

Result<int> configurationTUN::MTU() {
  return adapter_->MTU();
}
Result<std::string> configurationTUN::Name() {
  return adapter_->Name();
}
std::size_t configurationTUN::BatchSize() {
  return adapter_->BatchSize();
}

Status configurationTUN::Close() {
  std::call_once(closeOnce_, [this] {
    // Set before the gate opens, so a Read or NextEvent woken by Close returns the closed error
    // without touching the adapter.
    closed_.store(true);
    release();
    closeErr_ = adapter_->Close();
  });
  return closeErr_;
}

void configurationTUN::release() {
  configured_.set();
}

}  // namespace qm::netguard
