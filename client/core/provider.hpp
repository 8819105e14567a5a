#pragma once
// The provider container: the client module's one store of long-lived state.
//
// A provider is a named recipe for one value. The container makes each value
// lazily, on the first read, and keeps it until it is invalidated or the
// container is disposed. Three kinds exist:
// - Provider<T>: a plain value made synchronously;
// - AsyncProvider<T>: a value made by a task; readers see AsyncValue<T>
//   (loading, data or error) and may await future();
// - StreamProvider<T>: the latest value of a broadcast stream, as AsyncValue<T>.
// Families (ProviderFamily, AsyncProviderFamily) give one provider per key;
// equal keys share one provider and so one value.
//
// While a value is made, its Ref records which providers it read or watched.
// invalidate() throws a value away and, following watch edges, the values of
// every provider that watched it; they are made again on the next read, at
// once when someone listens. A settled async value or a new stream value is a
// change too: its watchers are invalidated and its listeners hear (previous,
// next). Read edges are not followed: a reader keeps what it read.
//
// Overrides replace a provider's body (overrideWith) or value
// (overrideWithValue) and are fixed when the container is made; for one
// provider the later override wins. A body that throws leaves its provider
// failed until it is invalidated, unless the container's retry policy asks
// for a new attempt after a delay. Observers hear every creation, update,
// disposal and failure with the provider's name.
//
// Providers are compared by address; declare them once, at namespace scope:
//   inline const qm::client::Provider<int> answerProvider{
//       "answerProvider", [](qm::client::Ref) { return 42; }};

#include "client/core/async.hpp"
#include "client/core/errors.hpp"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace qm::client {

class ProviderContainer;
class ProviderBase;
class Scheduler;

// The state of a value made asynchronously: loading, data or error.
template <typename T>
class AsyncValue {
 public:
  static AsyncValue loading() { return AsyncValue{}; }
  static AsyncValue data(T value) {
    AsyncValue v;
    v.state_.template emplace<1>(std::move(value));
    return v;
  }
  static AsyncValue error(std::exception_ptr error) {
    AsyncValue v;
    v.state_.template emplace<2>(std::move(error));
    return v;
  }

  bool isLoading() const { return state_.index() == 0; }
  bool hasValue() const { return state_.index() == 1; }
  bool hasError() const { return state_.index() == 2; }

  // The value; rethrows the error, or throws StateError while loading.
  const T& value() const {
    if (hasError()) std::rethrow_exception(std::get<2>(state_));
    if (isLoading()) throw StateError(QStringLiteral("AsyncValue is still loading"));
    return std::get<1>(state_);
  }
  const T* valueOrNull() const { return hasValue() ? &std::get<1>(state_) : nullptr; }
  std::exception_ptr error() const { return hasError() ? std::get<2>(state_) : nullptr; }

 private:
  std::variant<std::monostate, T, std::exception_ptr> state_;
};

// What a provider's body gets: reads of other providers (recorded as
// dependency edges), dispose callbacks and the mounted test. Cheap to copy; a
// Ref used after its container was disposed throws StateError.
class Ref {
 public:
  template <typename P>
  decltype(auto) read(const P& provider) const;
  // Like read, and this provider is made again when `provider` changes.
  template <typename P>
  decltype(auto) watch(const P& provider) const;
  // Runs when this value is thrown away (invalidation or container disposal).
  void onDispose(std::function<void()> callback) const;
  // Run when the value's last listener closed, and when a listener comes
  // again after that; work that only listeners need pauses in between.
  void onCancel(std::function<void()> callback) const;
  void onResume(std::function<void()> callback) const;
  // False once this value was thrown away: work that resumes after a wait
  // checks it and drops its result.
  bool mounted() const;
  // The container, for work that outlives the body (listen, invalidate, setState).
  ProviderContainer& container() const;

 private:
  friend class ProviderContainer;
  friend void notifyProviderChanged(const Ref&, std::shared_ptr<const void>, std::exception_ptr);
  Ref(ProviderContainer* container, const ProviderBase* owner, std::shared_ptr<bool> alive,
      std::shared_ptr<bool> mounted)
      : container_(container),
        owner_(owner),
        alive_(std::move(alive)),
        mounted_(std::move(mounted)) {}

  ProviderContainer* container_;
  const ProviderBase* owner_;
  std::shared_ptr<bool> alive_;
  std::shared_ptr<bool> mounted_;
};

class ProviderBase {
 public:
  explicit ProviderBase(QString name) : name_(std::move(name)) {}
  ProviderBase(const ProviderBase&) = delete;
  ProviderBase& operator=(const ProviderBase&) = delete;
  virtual ~ProviderBase() = default;
  const QString& name() const { return name_; }

 protected:
  friend class ProviderContainer;
  // Makes the stored value; `body` is an override's body or null.
  virtual std::shared_ptr<void> build(const Ref& ref, const void* body) const = 0;
  // A copy of what listeners see of a stored value.
  virtual std::shared_ptr<const void> observe(const std::shared_ptr<void>& stored) const = 0;

 private:
  QString name_;
};

// One replacement body, made by a provider's overrideWith/overrideWithValue.
class ProviderOverride {
 public:
  ProviderOverride(const ProviderBase* provider, std::shared_ptr<const void> body)
      : provider_(provider), body_(std::move(body)) {}
  const ProviderBase* provider() const { return provider_; }
  const void* body() const { return body_.get(); }

 private:
  const ProviderBase* provider_;
  std::shared_ptr<const void> body_;  // the provider's Create function
};

// Hears the container's events. Every hook has an empty default.
class ProviderObserver {
 public:
  virtual ~ProviderObserver() = default;
  virtual void didAddProvider(const ProviderBase&) {}
  virtual void didUpdateProvider(const ProviderBase&) {}
  virtual void didDisposeProvider(const ProviderBase&) {}
  virtual void providerDidFail(const ProviderBase&, std::exception_ptr) {}
};

// Given the number of earlier retries of a failed provider and its error, the
// delay before the next attempt, or none for no retry.
using RetryPolicy =
    std::function<std::optional<std::chrono::milliseconds>(int retryCount, std::exception_ptr)>;

struct ProviderContainerOptions {
  std::vector<std::shared_ptr<ProviderObserver>> observers;
  RetryPolicy retry;               // empty: a failed provider is never retried
  Scheduler* scheduler = nullptr;  // for retry delays; null: the system scheduler
};

namespace detail {
template <typename T>
struct AsyncState {
  AsyncValue<T> value = AsyncValue<T>::loading();
  SharedResult<T> result;
  typename BroadcastStream<T>::Subscription subscription;
};
}  // namespace detail

template <typename T>
class Provider : public ProviderBase {
 public:
  using Value = T;
  using Observed = T;
  using Result = T;
  using Create = std::function<T(Ref)>;

  Provider(QString name, Create create)
      : ProviderBase(std::move(name)), create_(std::move(create)) {}

  ProviderOverride overrideWith(Create create) const {
    return ProviderOverride(this, std::make_shared<const Create>(std::move(create)));
  }
  ProviderOverride overrideWithValue(T value) const {
    return overrideWith([value = std::move(value)](Ref) { return value; });
  }

  static const T& fromStored(const void* stored) { return *static_cast<const T*>(stored); }

 protected:
  std::shared_ptr<void> build(const Ref& ref, const void* body) const override {
    const auto& fn = body ? *static_cast<const Create*>(body) : create_;
    return std::make_shared<T>(fn(ref));
  }
  std::shared_ptr<const void> observe(const std::shared_ptr<void>& stored) const override {
    return stored;  // plain values never change in place
  }

 private:
  Create create_;
};

// Reports a settled async value or a new stream value to the container.
void notifyProviderChanged(const Ref& ref, std::shared_ptr<const void> previous,
                           std::exception_ptr error);

// A provider whose value is made by a task; reading it gives AsyncValue<T>.
template <typename T>
class AsyncProvider : public ProviderBase {
 public:
  using Value = T;
  using Observed = AsyncValue<T>;
  using Result = QCoro::Task<T>;
  using Create = std::function<QCoro::Task<T>(Ref)>;

  AsyncProvider(QString name, Create create)
      : ProviderBase(std::move(name)), create_(std::move(create)) {}

  ProviderOverride overrideWith(Create create) const {
    return ProviderOverride(this, std::make_shared<const Create>(std::move(create)));
  }
  ProviderOverride overrideWithValue(T value) const {
    return overrideWith([value = std::move(value)](Ref) -> QCoro::Task<T> { co_return value; });
  }

  static AsyncValue<T> fromStored(const void* stored) {
    return static_cast<const detail::AsyncState<T>*>(stored)->value;
  }

 protected:
  std::shared_ptr<void> build(const Ref& ref, const void* body) const override {
    const auto& fn = body ? *static_cast<const Create*>(body) : create_;
    auto state = std::make_shared<detail::AsyncState<T>>();
    // A body that throws before its first suspension fails like one that
    // throws later: the provider is made, in the error state.
    std::optional<QCoro::Task<T>> task;
    try {
      task.emplace(fn(ref));
    } catch (...) {
      state->value = AsyncValue<T>::error(std::current_exception());
      state->result.setException(std::current_exception());
      return state;
    }
    state->result = SharedResult<T>::fromTask(track(state, ref, std::move(*task)));
    return state;
  }
  std::shared_ptr<const void> observe(const std::shared_ptr<void>& stored) const override {
    return std::make_shared<const AsyncValue<T>>(
        static_cast<const detail::AsyncState<T>*>(stored.get())->value);
  }

 private:
  // Mirrors the task's outcome into the AsyncValue while this build is current.
  static QCoro::Task<T> track(std::weak_ptr<detail::AsyncState<T>> weak, Ref ref,
                              QCoro::Task<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(co_await task);
    } catch (...) {
      error = std::current_exception();
    }
    auto state = weak.lock();
    if (state && ref.mounted()) {
      auto previous = std::make_shared<const AsyncValue<T>>(state->value);
      state->value = error ? AsyncValue<T>::error(error) : AsyncValue<T>::data(*value);
      notifyProviderChanged(ref, std::move(previous), error);
    }
    if (error) std::rethrow_exception(error);
    co_return std::move(*value);
  }

  Create create_;
};

// A provider holding the latest value of a broadcast stream; reading it gives
// AsyncValue<T>, loading until the first value; future() gives the first value.
template <typename T>
class StreamProvider : public ProviderBase {
 public:
  using Value = T;
  using Observed = AsyncValue<T>;
  using Result = BroadcastStream<T>;
  using Create = std::function<BroadcastStream<T>(Ref)>;

  StreamProvider(QString name, Create create)
      : ProviderBase(std::move(name)), create_(std::move(create)) {}

  ProviderOverride overrideWith(Create create) const {
    return ProviderOverride(this, std::make_shared<const Create>(std::move(create)));
  }

  static AsyncValue<T> fromStored(const void* stored) {
    return static_cast<const detail::AsyncState<T>*>(stored)->value;
  }

 protected:
  std::shared_ptr<void> build(const Ref& ref, const void* body) const override {
    const auto& fn = body ? *static_cast<const Create*>(body) : create_;
    auto state = std::make_shared<detail::AsyncState<T>>();
    BroadcastStream<T> stream = fn(ref);
    std::weak_ptr<detail::AsyncState<T>> weak = state;
    state->subscription = stream.listen([weak, ref](const T& value) {
      auto state = weak.lock();
      if (!state || !ref.mounted()) return;
      auto previous = std::make_shared<const AsyncValue<T>>(state->value);
      state->value = AsyncValue<T>::data(value);
      state->result.setValue(value);
      notifyProviderChanged(ref, std::move(previous), nullptr);
    });
    ref.onDispose([weak] {
      if (auto state = weak.lock()) state->subscription.cancel();
    });
    return state;
  }
  std::shared_ptr<const void> observe(const std::shared_ptr<void>& stored) const override {
    return std::make_shared<const AsyncValue<T>>(
        static_cast<const detail::AsyncState<T>*>(stored.get())->value);
  }

 private:
  Create create_;
};

// One provider per key: family(key) gives the same provider for equal keys
// (Key needs operator<). Members share the family's name.
template <typename P, typename Key>
class Family {
 public:
  using Body = std::function<typename P::Result(Ref, const Key&)>;

  Family(QString name, Body body) : name_(std::move(name)), body_(std::move(body)) {}
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  const P& operator()(const Key& key) const {
    auto it = members_.find(key);
    if (it == members_.end()) {
      auto member = std::make_unique<P>(
          name_, [body = body_, key](Ref ref) { return body(std::move(ref), key); });
      it = members_.emplace(key, std::move(member)).first;
    }
    return *it->second;
  }
  const QString& name() const { return name_; }

 private:
  QString name_;
  Body body_;
  mutable std::map<Key, std::unique_ptr<P>> members_;
};

template <typename T, typename Key>
using ProviderFamily = Family<Provider<T>, Key>;
template <typename T, typename Key>
using AsyncProviderFamily = Family<AsyncProvider<T>, Key>;

// A listener's registration; close() stops it. Dropping it does not.
class ProviderSubscription {
 public:
  ProviderSubscription() = default;
  void close();
  // Open, and its container not disposed.
  bool active() const { return alive_ && *alive_; }

 private:
  friend class ProviderContainer;
  ProviderSubscription(ProviderContainer* container, const ProviderBase* provider, std::uint64_t id,
                       std::shared_ptr<bool> alive)
      : container_(container), provider_(provider), id_(id), alive_(std::move(alive)) {}
  ProviderContainer* container_ = nullptr;
  const ProviderBase* provider_ = nullptr;
  std::uint64_t id_ = 0;
  std::shared_ptr<bool> alive_;
};

class ProviderContainer {
 public:
  explicit ProviderContainer(std::vector<ProviderOverride> overrides = {},
                             ProviderContainerOptions options = {});
  ~ProviderContainer();
  ProviderContainer(const ProviderContainer&) = delete;
  ProviderContainer& operator=(const ProviderContainer&) = delete;

  // The provider's value (a plain value, or the AsyncValue of an async or
  // stream provider), made on first read. Rethrows a failed body's error.
  template <typename P>
  decltype(auto) read(const P& provider) {
    return P::fromStored(readErased(provider, nullptr, false));
  }

  // Waits for an async provider's value (a stream provider's first value).
  template <typename P>
  QCoro::Task<typename P::Value> future(const P& provider) {
    auto result = static_cast<const detail::AsyncState<typename P::Value>*>(
                      readErased(provider, nullptr, false))
                      ->result;
    co_return co_await result.get();
  }

  // Calls `listener(previous, next)` on every change of the provider's value
  // (previous is null when the value was made anew and none was seen before);
  // with fireImmediately, once at once with a null previous. Starts the
  // provider when it is not made yet.
  template <typename P>
  ProviderSubscription listen(
      const P& provider,
      std::function<void(const typename P::Observed*, const typename P::Observed&)> listener,
      bool fireImmediately = false) {
    using O = typename P::Observed;
    return listenErased(
        provider,
        [listener = std::move(listener)](const void* previous, const void* next) {
          listener(static_cast<const O*>(previous), *static_cast<const O*>(next));
        },
        fireImmediately);
  }

  // Replaces an async provider's state (an async notifier publishing a new
  // value); listeners and watchers hear it as a change. The provider must be made.
  template <typename T>
  void setState(const AsyncProvider<T>& provider, AsyncValue<T> value) {
    auto* state = static_cast<detail::AsyncState<T>*>(storedOf(provider));
    auto previous = std::make_shared<const AsyncValue<T>>(state->value);
    state->value = std::move(value);
    if (state->value.hasValue()) state->result.setValue(*state->value.valueOrNull());
    changed(provider, std::move(previous), state->value.error());
  }

  // Throws the provider's value away, and with it the values of every
  // provider that watched it (transitively). Listened ones are made again at
  // once; the rest on their next read. Nothing happens for a provider not made.
  void invalidate(const ProviderBase& provider);

  // Providers that `provider`'s body read or watched, in first-read order.
  std::vector<const ProviderBase*> dependenciesOf(const ProviderBase& provider) const;
  // Providers whose bodies read or watched `provider`.
  std::vector<const ProviderBase*> dependentsOf(const ProviderBase& provider) const;
  // Whether `dependent` watched (rather than only read) `dependency`.
  bool watches(const ProviderBase& dependent, const ProviderBase& dependency) const;
  bool isCreated(const ProviderBase& provider) const;

  // Disposes every value, newest first; reads afterwards throw. Idempotent.
  void dispose();

 private:
  friend class Ref;
  friend class ProviderSubscription;
  friend void notifyProviderChanged(const Ref&, std::shared_ptr<const void>, std::exception_ptr);
  struct Element;
  using ErasedListener = std::function<void(const void*, const void*)>;

  // Finds or makes the element of `provider`, records the edge from
  // `dependent` (when given), and returns the stored value or rethrows.
  const void* readErased(const ProviderBase& provider, const ProviderBase* dependent, bool watch);
  void* storedOf(const ProviderBase& provider);
  ProviderSubscription listenErased(const ProviderBase& provider, ErasedListener listener,
                                    bool fireImmediately);
  void removeListener(const ProviderBase* provider, std::uint64_t id);
  void changed(const ProviderBase& provider, std::shared_ptr<const void> previous,
               std::exception_ptr error);
  void build(Element& element);
  void tearDown(Element& element);
  void scheduleRetry(Element& element, std::exception_ptr error);
  void notifyListeners(Element& element, const void* previous);
  Element* find(const ProviderBase& provider) const;
  void addDisposer(const ProviderBase* owner, std::function<void()> callback);
  void addListenerHook(const ProviderBase* owner, bool resume, std::function<void()> callback);
  void checkAlive() const;

  std::vector<ProviderOverride> overrides_;
  ProviderContainerOptions options_;
  std::vector<std::unique_ptr<Element>> elements_;  // in creation order
  std::shared_ptr<bool> alive_;
  std::uint64_t nextListenerId_ = 0;
};

template <typename P>
decltype(auto) Ref::read(const P& provider) const {
  return P::fromStored(container().readErased(provider, owner_, false));
}

template <typename P>
decltype(auto) Ref::watch(const P& provider) const {
  return P::fromStored(container().readErased(provider, owner_, true));
}

}  // namespace qm::client
