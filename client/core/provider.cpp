#include "client/core/provider.hpp"

#include <algorithm>

namespace qm::client {

struct ProviderContainer::Element {
  const ProviderBase* provider = nullptr;
  bool creating = false;
  std::shared_ptr<void> value;
  std::exception_ptr error;
  struct Edge {
    const ProviderBase* provider;
    bool watched;
  };
  std::vector<Edge> dependencies;
  std::vector<std::function<void()>> disposers;
};

ProviderContainer::ProviderContainer(std::vector<ProviderOverride> overrides)
    : overrides_(std::move(overrides)), alive_(std::make_shared<bool>(true)) {}

ProviderContainer::~ProviderContainer() {
  dispose();
}

void ProviderContainer::checkAlive() const {
  if (!*alive_) throw ProviderStateException(QStringLiteral("The provider container was disposed"));
}

ProviderContainer& Ref::container() const {
  if (!alive_ || !*alive_) {
    throw ProviderStateException(QStringLiteral("The provider container was disposed"));
  }
  return *container_;
}

void Ref::onDispose(std::function<void()> callback) const {
  container().addDisposer(owner_, std::move(callback));
}

void ProviderContainer::addDisposer(const ProviderBase* owner, std::function<void()> callback) {
  for (auto& element : elements_) {
    if (element->provider == owner) {
      element->disposers.push_back(std::move(callback));
      return;
    }
  }
}

const void* ProviderContainer::readErased(const ProviderBase& provider,
                                          const ProviderBase* dependent, bool watch, MakeFn make) {
  checkAlive();
  if (dependent) {
    for (auto& element : elements_) {
      if (element->provider != dependent) continue;
      auto it = std::find_if(element->dependencies.begin(), element->dependencies.end(),
                             [&](const Element::Edge& e) { return e.provider == &provider; });
      if (it == element->dependencies.end()) {
        element->dependencies.push_back({&provider, watch});
      } else {
        it->watched = it->watched || watch;
      }
      break;
    }
  }

  auto found = std::find_if(elements_.begin(), elements_.end(),
                            [&](const auto& e) { return e->provider == &provider; });
  Element* element = nullptr;
  if (found == elements_.end()) {
    elements_.push_back(std::make_unique<Element>());
    element = elements_.back().get();
    element->provider = &provider;
    element->creating = true;
    const void* create = nullptr;
    for (const auto& o : overrides_) {
      if (o.provider() == &provider) create = o.create_.get();
    }
    try {
      element->value = make(provider, create, Ref(this, &provider, alive_));
    } catch (...) {
      element->error = std::current_exception();
    }
    element->creating = false;
  } else {
    element = found->get();
    if (element->creating) {
      throw ProviderStateException(provider.name() +
                                   QStringLiteral(" depends on itself while being created"));
    }
  }
  if (element->error) std::rethrow_exception(element->error);
  return element->value.get();
}

std::vector<const ProviderBase*> ProviderContainer::dependenciesOf(
    const ProviderBase& provider) const {
  std::vector<const ProviderBase*> out;
  for (const auto& element : elements_) {
    if (element->provider != &provider) continue;
    for (const auto& edge : element->dependencies) out.push_back(edge.provider);
  }
  return out;
}

std::vector<const ProviderBase*> ProviderContainer::dependentsOf(
    const ProviderBase& provider) const {
  std::vector<const ProviderBase*> out;
  for (const auto& element : elements_) {
    for (const auto& edge : element->dependencies) {
      if (edge.provider == &provider) out.push_back(element->provider);
    }
  }
  return out;
}

bool ProviderContainer::watches(const ProviderBase& dependent,
                                const ProviderBase& dependency) const {
  for (const auto& element : elements_) {
    if (element->provider != &dependent) continue;
    for (const auto& edge : element->dependencies) {
      if (edge.provider == &dependency) return edge.watched;
    }
  }
  return false;
}

bool ProviderContainer::isCreated(const ProviderBase& provider) const {
  return std::any_of(elements_.begin(), elements_.end(),
                     [&](const auto& e) { return e->provider == &provider; });
}

void ProviderContainer::dispose() {
  if (!*alive_) return;
  *alive_ = false;
  // Newest first: a value is disposed before the values it was made from.
  while (!elements_.empty()) {
    auto element = std::move(elements_.back());
    elements_.pop_back();
    for (auto& callback : element->disposers) callback();
    element.reset();
  }
}

}  // namespace qm::client
