/*
 * Builds provider values on first read, caches them and rebuilds them when something they watch
 * changes. Each provider used has one element holding its value or error, its listeners and the
 * edges to the providers it read. Reads made through a Ref record those edges; invalidation
 * follows the watched ones, tears down everything affected and rebuilds at once only what has
 * listeners. Refs, subscriptions and retry timers share the container's alive flag, and each build
 * has its own mounted flag, so a late call can tell that its container or build is gone.
 */
#include "client/core/provider.hpp"

#include "client/core/scheduler.hpp"

#include <algorithm>

namespace qm::client {

// The container's record of one provider. It outlives single builds: a teardown clears the value,
// edges and hooks but keeps the listeners, so they carry over to the next build.
struct ProviderContainer::Element {
  const ProviderBase* provider = nullptr;
  // Also true after a failed build, whose error is then kept and rethrown by reads instead of
  // building again.
  bool built = false;
  // Set while the provider's build runs; a read that meets it has found a cycle.
  bool creating = false;
  std::shared_ptr<void> value;
  std::exception_ptr error;
  std::shared_ptr<bool> mounted;  // of the current build
  struct Edge {
    const ProviderBase* provider;
    // A watched edge passes invalidation on to the reader; a plain read is recorded but passes
    // nothing on.
    bool watched;
  };
  std::vector<Edge> dependencies;
  std::vector<std::function<void()>> disposers;
  std::map<std::uint64_t, ErasedListener> listeners;
  std::vector<std::function<void()>> cancelHooks;  // of the current build
  std::vector<std::function<void()>> resumeHooks;
  bool paused = false;  // the last listener closed since the build
  int retryCount = 0;
  TimerHandle retryTimer;
};

namespace {
QString disposedText() {
  return QStringLiteral("The provider container was disposed");
}
}  // namespace

// The alive flag is shared with Refs and subscriptions, which test it before they touch the
// container pointer.
ProviderContainer::ProviderContainer(std::vector<ProviderOverride> overrides,
                                     ProviderContainerOptions options)
    : overrides_(std::move(overrides)),
      options_(std::move(options)),
      alive_(std::make_shared<bool>(true)) {}

ProviderContainer::~ProviderContainer() {
  dispose();
}

void ProviderContainer::checkAlive() const {
  if (!*alive_) throw StateError(disposedText());
}

ProviderContainer& Ref::container() const {
  if (!alive_ || !*alive_) throw StateError(disposedText());
  return *container_;
}

// False once the container is disposed or this build torn down. A rebuild gets a new flag, so a
// Ref kept from an earlier build stays unmounted.
bool Ref::mounted() const {
  return alive_ && *alive_ && mounted_ && *mounted_;
}

void Ref::onDispose(std::function<void()> callback) const {
  container().addDisposer(owner_, std::move(callback));
}

void Ref::onCancel(std::function<void()> callback) const {
  container().addListenerHook(owner_, false, std::move(callback));
}

void Ref::onResume(std::function<void()> callback) const {
  container().addListenerHook(owner_, true, std::move(callback));
}

// Reports a value that changed, or failed, without a rebuild. Reports from a build already torn
// down are dropped, so late asynchronous results cannot disturb the build that replaced it.
void notifyProviderChanged(const Ref& ref, std::shared_ptr<const void> previous,
                           std::exception_ptr error) {
  if (!ref.mounted()) return;
  ref.container_->changed(*ref.owner_, std::move(previous), std::move(error));
}

// Drops the alive flag at the end, so a second close does nothing; a close after the container's
// disposal does nothing either.
void ProviderSubscription::close() {
  if (alive_ && *alive_ && container_) container_->removeListener(provider_, id_);
  alive_.reset();
}

ProviderContainer::Element* ProviderContainer::find(const ProviderBase& provider) const {
  for (const auto& element : elements_) {
    if (element->provider == &provider) return element.get();
  }
  return nullptr;
}

// A callback for a provider that has no element is dropped silently.
void ProviderContainer::addDisposer(const ProviderBase* owner, std::function<void()> callback) {
  if (auto* element = find(*owner)) element->disposers.push_back(std::move(callback));
}

void ProviderContainer::addListenerHook(const ProviderBase* owner, bool resume,
                                        std::function<void()> callback) {
  if (auto* element = find(*owner)) {
    (resume ? element->resumeHooks : element->cancelHooks).push_back(std::move(callback));
  }
}

void ProviderContainer::build(Element& element) {
  const ProviderBase& provider = *element.provider;
  element.creating = true;
  // Refs of this build share this flag, and tearDown clears it through the element.
  element.mounted = std::make_shared<bool>(true);
  const void* body = nullptr;
  // Overrides are matched by the provider's address, not its name; the body stays null when none
  // applies.
  for (const auto& o : overrides_) {
    if (o.provider() == &provider) body = o.body();  // the later override wins
  }
  try {
    element.value = provider.build(Ref(this, &provider, alive_, element.mounted), body);
    element.error = nullptr;
  } catch (...) {
    // Value and error exclude each other: a failed build keeps no value, and a successful one
    // clears the error.
    element.value.reset();
    element.error = std::current_exception();
  }
  element.creating = false;
  element.built = true;
  if (element.error) {
    for (const auto& observer : options_.observers)
      observer->providerDidFail(provider, element.error);
    scheduleRetry(element, element.error);
  } else {
    for (const auto& observer : options_.observers) observer->didAddProvider(provider);
  }
}

// Ends the current build. Unmounting comes first, so changes reported from the dispose callbacks
// are ignored, and the value is released only after the callbacks, which may still use it.
void ProviderContainer::tearDown(Element& element) {
  if (!element.built) return;
  if (element.mounted) *element.mounted = false;
  element.retryTimer.cancel();
  // Moved out before running, so a callback that registers another disposer does not alter the
  // list being walked.
  auto disposers = std::move(element.disposers);
  element.disposers.clear();
  element.cancelHooks.clear();
  element.resumeHooks.clear();
  element.paused = false;
  // The next build records its own edges, which may differ if it reads other providers.
  element.dependencies.clear();
  element.built = false;
  for (auto& callback : disposers) callback();
  element.value.reset();
  element.error = nullptr;
  for (const auto& observer : options_.observers) observer->didDisposeProvider(*element.provider);
}

// The one path by which values are read and built. The dependent is the provider doing the
// reading, or null for a read from outside, which leaves no edge.
const void* ProviderContainer::readErased(const ProviderBase& provider,
                                          const ProviderBase* dependent, bool watch) {
  checkAlive();
  if (dependent) {
    // The edge is recorded before the build, so it exists even when the dependency fails and the
    // dependent can still be reached once that one is invalidated.
    if (auto* owner = find(*dependent)) {
      auto it = std::find_if(owner->dependencies.begin(), owner->dependencies.end(),
                             [&](const Element::Edge& e) { return e.provider == &provider; });
      if (it == owner->dependencies.end()) {
        owner->dependencies.push_back({&provider, watch});
      } else {
        // Each pair has one edge, and watching sticks: a read followed by a watch, or the reverse,
        // leaves it watched.
        it->watched = it->watched || watch;
      }
    }
  }

  Element* element = find(provider);
  if (!element) {
    // Elements are held by pointer because building one may add others; the vector can then move
    // its storage without invalidating the element in use.
    elements_.push_back(std::make_unique<Element>());
    element = elements_.back().get();
    element->provider = &provider;
  } else if (element->creating) {
    throw StateError(provider.name() + QStringLiteral(" depends on itself while being created"));
  }
  if (!element->built) build(*element);
  if (element->error) std::rethrow_exception(element->error);
  return element->value.get();
}

// Gives access to the stored value without ever building it; a provider not yet built, torn down
// or failed throws instead.
void* ProviderContainer::storedOf(const ProviderBase& provider) {
  checkAlive();
  Element* element = find(provider);
  if (!element || !element->built || element->error) {
    throw StateError(provider.name() + QStringLiteral(" is not made"));
  }
  return element->value.get();
}

// Builds the provider if needed, then registers the listener. Ids only grow and key an ordered
// map, so listeners are called in the order they were added.
ProviderSubscription ProviderContainer::listenErased(const ProviderBase& provider,
                                                     ErasedListener listener,
                                                     bool fireImmediately) {
  checkAlive();
  const void* current = nullptr;
  try {
    current = readErased(provider, nullptr, false);
  } catch (...) {
    // A failed provider is still listened to: an invalidation may mend it.
  }
  Element* element = find(provider);
  const auto id = nextListenerId_++;
  element->listeners.emplace(id, listener);
  // Resume hooks run only when a listener returns to a build whose last one had left; the first
  // listener of a build does not trigger them.
  if (element->paused && element->built) {
    element->paused = false;
    // Copies: a hook may add or close listeners.
    auto hooks = element->resumeHooks;
    for (auto& hook : hooks) hook();
    // Looked up again because the hooks may have changed the container.
    element = find(provider);
  }
  // There is no earlier value, so the listener gets null as the previous one. A failed provider
  // has no current value and skips this call.
  if (fireImmediately && current) {
    auto seen = provider.observe(element->value);
    listener(nullptr, seen.get());
  }
  return ProviderSubscription(this, &provider, id, alive_);
}

// Cancel hooks run once, when the last listener leaves. The value stays built, so a later listener
// finds it without a rebuild.
void ProviderContainer::removeListener(const ProviderBase* provider, std::uint64_t id) {
  auto* element = find(*provider);
  if (!element || element->listeners.erase(id) == 0) return;
  if (!element->listeners.empty() || !element->built || element->paused) return;
  element->paused = true;
  // Copied because a hook may register further hooks or invalidate the provider, which clears the
  // list.
  auto hooks = element->cancelHooks;
  for (auto& hook : hooks) hook();
}

// Does nothing for a provider in error. The observed value is held in next for the whole round, so
// the pointer handed out stays valid even if a listener causes a teardown.
void ProviderContainer::notifyListeners(Element& element, const void* previous) {
  if (element.listeners.empty() || !element.built || element.error) return;
  auto next = element.provider->observe(element.value);
  // Copies: a listener may add or close listeners while it runs.
  std::vector<ErasedListener> listeners;
  for (const auto& [_, listener] : element.listeners) listeners.push_back(listener);
  for (auto& listener : listeners) listener(previous, next.get());
}

// Handles a change made inside a live build: the provider itself is not rebuilt, only its watchers
// are invalidated. On an error the stored value is left as it is.
void ProviderContainer::changed(const ProviderBase& provider, std::shared_ptr<const void> previous,
                                std::exception_ptr error) {
  if (!*alive_) return;
  Element* element = find(provider);
  if (!element) return;
  if (error) {
    for (const auto& observer : options_.observers) observer->providerDidFail(provider, error);
    scheduleRetry(*element, error);
  } else {
    // A good value ends a run of failures, so the next failure counts from 0 again.
    element->retryCount = 0;
    for (const auto& observer : options_.observers) observer->didUpdateProvider(provider);
  }
  notifyListeners(*element, previous.get());
  // A change makes every watcher stale.
  std::vector<const ProviderBase*> watchers;
  for (const auto& other : elements_) {
    if (!other->built) continue;
    for (const auto& edge : other->dependencies) {
      if (edge.provider == &provider && edge.watched) watchers.push_back(other->provider);
    }
  }
  for (const auto* watcher : watchers) invalidate(*watcher);
}

// Asks the retry option for a delay and gives up when it returns none. It receives the count
// before the increment, so a first failure passes 0.
void ProviderContainer::scheduleRetry(Element& element, std::exception_ptr error) {
  if (!options_.retry) return;
  const auto delay = options_.retry(element.retryCount, error);
  if (!delay) return;
  ++element.retryCount;
  Scheduler& scheduler = options_.scheduler ? *options_.scheduler : Scheduler::system();
  const ProviderBase* provider = element.provider;
  // Held weakly so that a timer firing after the container is gone returns before it touches this.
  std::weak_ptr<bool> alive = alive_;
  element.retryTimer = scheduler.singleShot(*delay, [this, provider, alive] {
    auto live = alive.lock();
    if (!live || !*live) return;
    const int retries = find(*provider) ? find(*provider)->retryCount : 0;
    invalidate(*provider);
    if (auto* element = find(*provider)) {
      element->retryCount = retries;
      if (!element->built) readErased(*provider, nullptr, false);
    }
  });
}

// Does nothing for a provider that is not built, since its next read builds it afresh anyway.
void ProviderContainer::invalidate(const ProviderBase& provider) {
  checkAlive();
  Element* root = find(provider);
  if (!root || !root->built) return;
  // The provider and, through watch edges, everything made from it; each once,
  // in the order the change reaches them.
  std::vector<Element*> affected{root};
  // The list grows while it is walked: if B watches A and C watches B, invalidating A yields A,
  // then B, then C. The membership test above the edge loop keeps each element single and ends the
  // walk on shared watchers.
  for (std::size_t i = 0; i < affected.size(); ++i) {
    for (const auto& other : elements_) {
      if (!other->built) continue;
      if (std::find(affected.begin(), affected.end(), other.get()) != affected.end()) continue;
      for (const auto& edge : other->dependencies) {
        if (edge.provider == affected[i]->provider && edge.watched) {
          affected.push_back(other.get());
          break;
        }
      }
    }
  }
  std::vector<std::shared_ptr<const void>> previous;
  for (auto* element : affected) {
    // Taken before the teardown releases the value, so listeners can be given the old one; a
    // failed build has none to give.
    previous.push_back(element->error ? nullptr : element->provider->observe(element->value));
    element->retryCount = 0;
    tearDown(*element);
  }
  // Starts only after the whole set is torn down, so no rebuild can read a stale value from it.
  // Elements without listeners wait for their next read.
  for (std::size_t i = 0; i < affected.size(); ++i) {
    Element* element = affected[i];
    if (element->listeners.empty() || element->built) continue;
    build(*element);
    notifyListeners(*element, previous[i].get());
  }
}

std::vector<const ProviderBase*> ProviderContainer::dependenciesOf(
    const ProviderBase& provider) const {
  std::vector<const ProviderBase*> out;
  if (auto* element = find(provider)) {
    for (const auto& edge : element->dependencies) out.push_back(edge.provider);
  }
  return out;
}

// Includes plain reads as well as watches; torn-down elements have no edges and do not appear.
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
  if (auto* element = find(dependent)) {
    for (const auto& edge : element->dependencies) {
      if (edge.provider == &dependency) return edge.watched;
    }
  }
  return false;
}

// True for a failed build as well, because that also counts as built.
bool ProviderContainer::isCreated(const ProviderBase& provider) const {
  auto* element = find(provider);
  return element && element->built;
}

void ProviderContainer::dispose() {
  if (!*alive_) return;
  // Newest first: a value is disposed before the values it was made from.
  // Callbacks still see a live container; reads after this throw.
  while (!elements_.empty()) {
    // Taken out of the list before its callbacks run, so they cannot find it again. If a callback
    // reads a provider and so adds an element, the loop picks that one up too.
    auto element = std::move(elements_.back());
    elements_.pop_back();
    tearDown(*element);
  }
  *alive_ = false;
}

}  // namespace qm::client
