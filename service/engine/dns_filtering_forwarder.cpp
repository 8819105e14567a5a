/*
 * Builds a DNS filtering forwarder from a block description and a SOCKS inlet and presents it
 * through the supervisor's interface. Construction goes from validation to the resolvers to the
 * forwarder itself, and the first failure is returned.
 */
#include "service/engine/dns_filtering_forwarder.hpp"

#include "service/runtime/dns_filtering.hpp"

namespace qm::engine {
namespace {

class Wrapped final : public DNSFilteringForwarder {
 public:
  explicit Wrapped(std::shared_ptr<dnsforwarder::Forwarder> f) : f_(std::move(f)) {}
  std::int64_t LocalPort() const override { return f_->Port(); }
  void ScheduleHealthCheck(const Context& ctx) override { f_->ScheduleHealthCheck(ctx); }
  std::int64_t BlockedResponses() const override { return f_->ShieldBlockedResponses(); }
  bool Degraded() const override { return f_->Degraded(); }
  void Close() override { f_->Close(); }

 private:
  std::shared_ptr<dnsforwarder::Forwarder> f_;
};

}  // namespace

Result<std::shared_ptr<DNSFilteringForwarder>> newDNSFilteringForwarder(
    const desktopruntime::DNSFiltering& block, const compiler::SOCKSEndpoint& inlet,
    const dnsforwarder::HTTPSTestTransport* test) {
  if (auto ok = block.Validate(); !ok) return fail(ok.error());
  auto resolvers =
      dnsforwarder::buildResolvers(block, {inlet.Port, inlet.Username, inlet.Password}, test);
  if (!resolvers) return fail(resolvers.error());
  // create returns with the socket bound and the threads running, so LocalPort is known at once.
  // With countShield on, block signals are counted in answers from the first resolver group.
  auto f = dnsforwarder::Forwarder::create(std::move(*resolvers),
                                           dnsforwarder::ForwarderOptions{.countShield = true});
  if (!f) return fail(f.error());
  return std::shared_ptr<DNSFilteringForwarder>(std::make_shared<Wrapped>(std::move(*f)));
}

DNSFilteringForwarderFactory dnsFilteringForwarderFactory(
    std::optional<dnsforwarder::HTTPSTestTransport> test) {
  // The closure owns the transport, and the pointer passed below leads into that copy; it is read
  // only while the resolvers are built.
  return [test = std::move(test)](const desktopruntime::DNSFiltering& block,
                                  const compiler::SOCKSEndpoint& inlet) {
    return newDNSFilteringForwarder(block, inlet, test ? &*test : nullptr);
  };
}

}  // namespace qm::engine
